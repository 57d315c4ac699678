#include "corvane/httpclient/websocket_dial.h"

#include "corvane/tunnel/proxy_url.h"

namespace corvane::httpclient {

core::Error WebsocketDialSettings::ConfigureSslCtx(SSL_CTX* ctx) const {
  CORVANE_RETURN_IF_ERROR(ApplyChromeTlsProfile(ctx, alpn));
  if (sessions) TlsSessionCache::Attach(ctx);
  return ConfigureTrust(ctx, root_ca_pem, verify_peer);
}

core::Error WebsocketDialSettings::ConfigureSsl(SSL* ssl) const {
  return ApplyTlsProfile(ssl, ChromeProfile(), alps ? alpn : std::vector<std::string>{});
}

core::Error WebsocketDialSettings::PrepareTarget(SSL* ssl, const std::string& host, uint16_t port) const {
  CORVANE_RETURN_IF_ERROR(ConfigureSsl(ssl));
  if (!sessions) return core::Error();
  return sessions->Prepare(ssl, TlsSessionKey(host, port, TrustScope(root_ca_pem, verify_peer), alpn));
}

std::string RedactProxyURL(const std::string& proxy_url) { return tunnel::RedactProxyURL(proxy_url); }

}  // namespace corvane::httpclient
