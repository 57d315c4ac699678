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
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "core/context.h"
#include "core/error.h"
#include "corvane/httpclient/tls_profile.h"
#include "corvane/httpclient/tls_session_cache.h"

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
  // Trust anchors in PEM replacing the system store, exactly as the HTTPS
  // transport's root_ca_pem (tests point this at their test CA); empty uses
  // the system store.
  std::string root_ca_pem;
  bool verify_peer = true;
  // Where the dial's TLS sessions are kept for the next dial to the same
  // origin (tls_session_cache.h); none: every dial is a full handshake.
  std::shared_ptr<TlsSessionCache> sessions;

  // Applies the Chrome-like profile with this record's ALPN list and the
  // trust of ConfigureTrust (tls_profile.h) to `ctx`: the target's context
  // and an https proxy's alike.
  core::Error ConfigureSslCtx(SSL_CTX* ctx) const;
  // The per-connection half of the profile (ECH GREASE; ALPS only when
  // `alps` is set), for each connection before its handshake.
  core::Error ConfigureSsl(SSL* ssl) const;
  // For the target's connection to host:port before its handshake: the
  // per-connection half of the profile, and the session kept from an
  // earlier dial to the origin offered for resumption.
  core::Error PrepareTarget(SSL* ssl, const std::string& host, uint16_t port) const;
};

// scheme://host[:port] of a proxy URL, without user information or path;
// "" when the text does not parse. Safe to log.
std::string RedactProxyURL(const std::string& proxy_url);

}  // namespace corvane::httpclient
