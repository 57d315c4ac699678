// Settings for dialling the DGW websocket.
//
// The web client dials its websocket with a client of its own, separate from
// the regular HTTPS client: the upgrade needs HTTP/1.1, so the TLS
// ClientHello offers only "http/1.1" in ALPN and no ALPS (ALPS belongs to
// h2), with otherwise the same Chrome-like TLS settings as the regular
// client (tls_profile.h). The whole dial (TCP, proxy, TLS, upgrade) is
// bounded by `timeout`. The websocket library of the DGW socket reads these
// settings; HTTPClient::GetWebsocketDialer() hands out the current ones
// (they follow SetProxy).
//
// `proxy_url` may carry user information (user:password@); never log it —
// log RedactProxyURL(proxy_url) instead.
//
// Thread-safety: a plain value.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "core/context.h"
#include "core/error.h"
#include "corvane/httpclient/tls_profile.h"

namespace corvane::httpclient {

struct WebsocketDialSettings {
  std::vector<std::string> alpn{"http/1.1"};
  bool alps = false;
  core::Duration timeout = std::chrono::seconds(20);
  // "" for a direct connection; otherwise http://, https:// or socks5://
  // (socks5h:// too), as the profile configured it.
  std::string proxy_url;
  // The process's browser identity (useragent::UserAgent()).
  std::string user_agent;
  // Extra trust anchors in PEM (tests point this at their test CA); empty
  // uses the system store only.
  std::string extra_ca_pem;
  bool verify_peer = true;

  // Applies the Chrome-like profile with this record's ALPN list (and the
  // extra trust anchors, when set) to `ctx`.
  core::Error ConfigureSslCtx(SSL_CTX* ctx) const;
  // The per-connection half of the profile (ECH GREASE; ALPS only when
  // `alps` is set), for each connection before its handshake.
  core::Error ConfigureSsl(SSL* ssl) const;
};

// scheme://host[:port] of a proxy URL, without user information or path;
// "" when the text does not parse. Safe to log.
std::string RedactProxyURL(const std::string& proxy_url);

}  // namespace corvane::httpclient
