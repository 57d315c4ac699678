#include "corvane/httpclient/websocket_dial.h"

#include "corvane/tunnel/proxy_url.h"

namespace corvane::httpclient {

core::Error WebsocketDialSettings::ConfigureSslCtx(SSL_CTX* ctx) const {
  CORVANE_RETURN_IF_ERROR(ApplyChromeTlsProfile(ctx, alpn));
  SSL_CTX_set_verify(ctx, verify_peer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (!extra_ca_pem.empty()) {
    if (core::Error e = AddTrustAnchors(ctx, extra_ca_pem))
      return core::Error::New("websocket dial: no usable certificate in the extra trust anchors");
  }
  return core::Error();
}

core::Error WebsocketDialSettings::ConfigureSsl(SSL* ssl) const {
  return ApplyTlsProfile(ssl, ChromeProfile(), alps ? alpn : std::vector<std::string>{});
}

std::string RedactProxyURL(const std::string& proxy_url) { return tunnel::RedactProxyURL(proxy_url); }

}  // namespace corvane::httpclient
