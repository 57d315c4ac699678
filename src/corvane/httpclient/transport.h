// Transport: HTTP exchanges that look like desktop Chrome on the wire.
//
// TLS runs on BoringSSL with the browser profile (tls_profile.h): ALPN
// "h2,http/1.1" with ALPS for h2 (only "http/1.1" when HTTP/1.1 is forced),
// ECH GREASE, the server name for host names only, and the peer verified
// against the system's trust store, or against root_ca_pem alone when set,
// host name included. A later connection to an origin resumes the TLS
// session of an earlier one, as browsers do (tls_session_cache.h: per
// origin and trust configuration, TLS 1.3 tickets used once). When the
// server picks h2 the exchange runs on HTTP/2
// (h2_session.h: the profile's SETTINGS, window, pseudo-header order and
// priority); otherwise, and for plain http:// URLs, on HTTP/1.1. Request
// headers go out exactly as the caller built them, in its order, with
// nothing added but what the framing needs (Host and Content-Length on
// HTTP/1.1, the pseudo-headers and Content-Length on HTTP/2); a method or
// header name that is not a token, or a header value holding CR, LF or NUL,
// fails the exchange before anything is sent. Redirects are
// never followed here; the caller sees the 3xx response and its target.
// Bodies encoded gzip, deflate, br or zstd come back decoded.
//
// Proxies (http://, https://, socks5://, socks5h://) are reached through the
// shared tunnel (corvane/tunnel): every connection, https and http alike,
// is a CONNECT (or SOCKS5) tunnel to the origin. Proxy credentials are
// never logged nor put into error texts.
//
// Connections: one HTTP/2 connection per origin carries every concurrent
// request to it; idle HTTP/1.1 connections are kept (a few per origin) for
// reuse; idle ones of either kind close after idle_conn_timeout (90 s when
// 0). A connection the server closed or sent GOAWAY on takes no new request.
// A request goes out at most twice: once more on a fresh connection when
// the server refused it unprocessed (any method), or when a reused
// connection ended before any byte of an answer and the method is
// idempotent; a POST lost that way fails, as it may have been carried out.
// Concurrent requests to an origin whose protocol is not known yet wait
// for one shared dial.
//
// Bounds: dial_timeout (30 s when 0) plus tls_handshake_timeout for name
// lookup, TCP, proxy and TLS together; response_header_timeout (0: none)
// from the moment the request is written until its response headers
// (ErrResponseHeaderTimeout); the caller's deadline for the whole exchange,
// body included (ErrClientTimeout); the context ends an exchange at once
// (its error). The decoded body is bounded by max_response_bytes, and so is
// a compressed one on the wire; the response headers and trailers by
// 256 KiB, a chunk-size line by 4 KiB (h1_response.h); a Content-Encoding
// list by kMaxContentCodings (content_decoding.h).
//
// Threads: each Transport owns one event loop for every connection
// (caller_driven_loop.h). RoundTrip posts the exchange to it and runs the
// loop on the calling thread until the answer, a bound or the context's
// end, so a request costs no thread wake-ups; concurrent callers take
// turns, and a background thread serves the loop while no one calls.
//
// Thread-safety: RoundTrip and CloseIdleConnections may be called from any
// number of threads. Destroying the Transport ends its connections and
// joins its thread; no RoundTrip may be running then.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "corvane/types/headers.h"

namespace corvane::httpclient {

struct HTTPSettings {
  core::Duration dial_timeout{};  // 0: 30 s
  // Proxy URL (http://, https://, socks5://, socks5h://); "" for none.
  std::string proxy_addr;
  core::Duration timeout{};                  // overall, per logical request
  core::Duration tls_handshake_timeout{};    // added to the dial bound
  core::Duration response_header_timeout{};  // 0: none
  core::Duration idle_conn_timeout{};        // 0: 90 s
  bool force_http1 = false;
  // TLS configuration: trust anchors in PEM replacing the system store
  // (tests use the test CA); empty uses the system store.
  std::string root_ca_pem;
  size_t max_response_bytes = 64 * 1024 * 1024;
  // Origins whose TLS sessions are kept for resumption
  // (tls_session_cache.h); 0 turns resumption off.
  size_t tls_session_origins = 256;
};

struct Request {
  std::string method = "GET";
  std::string url;
  types::Headers headers;
  std::string body;
  // A bounded read, for callers that must never hold more than a fixed
  // size: at most body_limit + 1 bytes of the decoded body are kept, in a
  // buffer reserved once, and reading stops once that many arrived (the
  // connection or stream is dropped); so body.size() > *body_limit tells an
  // oversize. A Content-Length above body_limit on a body without content
  // coding ends the exchange right after the headers, with an empty body
  // and nothing read. Unset: the body is bounded by max_response_bytes and
  // a larger one fails.
  std::optional<size_t> body_limit;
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

// The Content-Length of a response whose body is not content-coded (so the
// declared length is the length the caller reads); nullopt when it has
// none, it is not a plain decimal number, or the body is coded.
std::optional<int64_t> DeclaredContentLength(const Response& response);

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

  // Closes idle connections; connections busy with requests take no new
  // ones and close when those are done.
  void CloseIdleConnections();

  struct Impl;

 private:
  const HTTPSettings settings_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::httpclient
