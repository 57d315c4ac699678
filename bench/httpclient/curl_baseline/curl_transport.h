// The libcurl + OpenSSL transport the HTTP layer used before its own HTTPS
// client, kept unchanged (in its own namespace) as the benchmark's baseline.
// It must never share a process with BoringSSL: both export the same symbol
// names, so this folder builds a program of its own that links OpenSSL.
//
// Transport: one HTTP exchange over libcurl, looking like desktop Chrome.
//
// Each exchange runs on the calling thread. TLS uses the Chrome-like profile
// (tls_profile.h) through curl's SSL_CTX callback and ALPN "h2,http/1.1"
// (HTTP/2 when the server agrees) unless HTTP/1.1 is forced. Redirects are
// never followed here; the caller sees the 3xx response and its target.
//
// Bounds: the caller's deadline (the overall request timeout), the
// response-header timeout (from the start of the exchange until the status
// line and headers have arrived), the connect timeout, and the body size
// (HTTPSettings::max_response_bytes). The context cancels an exchange at
// once (the transfer loop wakes up when the context ends).
//
// Connections are kept alive for reuse in a small pool of curl handles, so
// sequential requests share TLS connections; concurrent requests each take
// their own handle.
//
// The proxy URL may carry user information; it is handed to curl only and
// never logged.
//
// Thread-safety: RoundTrip may be called from any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "corvane/types/headers.h"

namespace corvane::curlbaseline {

struct HTTPSettings {
  core::Duration dial_timeout{};  // 0: 30 s
  // Proxy URL (http://, https://, socks5://, socks5h://); "" for none.
  std::string proxy_addr;
  core::Duration timeout{};                  // overall, per logical request
  core::Duration tls_handshake_timeout{};    // added to the dial bound
  core::Duration response_header_timeout{};  // 0: none
  core::Duration idle_conn_timeout{};        // 0: curl's default
  bool force_http1 = false;
  // TLS configuration: trust anchors in PEM replacing the system store
  // (tests use the test CA); empty uses the system store.
  std::string root_ca_pem;
  size_t max_response_bytes = 64 * 1024 * 1024;
};

struct Request {
  std::string method = "GET";
  std::string url;
  types::Headers headers;
  std::string body;
};

struct Response {
  int StatusCode = 0;
  std::string Proto;  // "HTTP/1.1", "HTTP/2.0"
  types::Headers Header;
  std::string URL;  // the URL of the request this response answers
};

struct Exchange {
  Response response;
  std::string body;
  std::string redirect_url;  // absolute Location target of a 3xx, else ""
  // Set when the headers arrived but reading the body failed.
  core::Error body_err;
};

// "timeout awaiting response headers"
const core::Error& ErrResponseHeaderTimeout();
// "request timed out"
const core::Error& ErrClientTimeout();

class Transport {
 public:
  explicit Transport(HTTPSettings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const HTTPSettings& Settings() const { return settings_; }

  // One exchange, bounded by `deadline` and the header timeout. An error
  // means no usable response (the context's error when it ended).
  core::Result<Exchange> RoundTrip(const core::Context& ctx, const Request& req, core::TimePoint deadline);

  // Drops pooled idle handles and their connections.
  void CloseIdleConnections();

 private:
  struct Handle;
  std::unique_ptr<Handle> takeHandle();
  void giveBack(std::unique_ptr<Handle> h);

  const HTTPSettings settings_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace corvane::curlbaseline
