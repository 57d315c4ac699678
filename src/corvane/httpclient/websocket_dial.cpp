#include "corvane/httpclient/websocket_dial.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/url/parse.hpp>

namespace corvane::httpclient {

core::Error WebsocketDialSettings::ConfigureSslCtx(SSL_CTX* ctx) const {
  CORVANE_RETURN_IF_ERROR(ApplyChromeTlsProfile(ctx, alpn));
  SSL_CTX_set_verify(ctx, verify_peer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (!extra_ca_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(extra_ca_pem.data(), static_cast<int>(extra_ca_pem.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    BIO_free(bio);
    if (added == 0) return core::Error::New("websocket dial: no usable certificate in the extra trust anchors");
  }
  return core::Error();
}

std::string RedactProxyURL(const std::string& proxy_url) {
  auto u = boost::urls::parse_uri(proxy_url);
  if (!u) return "";
  std::string out(u->scheme());
  out += "://";
  out += u->encoded_host();
  if (u->has_port()) {
    out += ':';
    out += u->port();
  }
  return out;
}

}  // namespace corvane::httpclient
