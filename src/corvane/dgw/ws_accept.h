// Server side of one loopback port that serves both web requests and the
// websocket, for local test servers and the simulator.
//
// Thread-safety: the handler runs on the connection's I/O thread; the call
// itself blocks its caller until the upgrade, the end or the time-out.
#pragma once

#include <functional>
#include <string>

#include "corvane/dgw/ws_conn.h"

namespace corvane::dgw {

// A plain HTTP request that arrived where an upgrade could have, and its
// answer. Header names keep the case they were sent in.
struct PlainHttpRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  std::string Get(std::string_view name) const;
};
struct PlainHttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // Test servers that must misbehave (lengths that lie, bodies cut short
  // or stalled): when set, these bytes go out as they are instead of a
  // response built from the members above, the connection then stays
  // silent for `hold` and closes.
  std::string raw;
  core::Duration hold{};
};
using PlainHttpHandler = std::function<PlainHttpResponse(const PlainHttpRequest&)>;

// Like AcceptWebsocket (ws_conn.h), for a server that serves web pages and the websocket on one
// port: requests that are not upgrades are answered by `plain` (HTTP/1.1,
// keep-alive) until an upgrade arrives, the client closes, or `timeout`
// passes or `ctx` ends; the request body is bounded at `max_body` bytes.
core::Result<AcceptedWebsocket> AcceptWebsocketOrHttp(const core::Context& ctx, int fd, SSL_CTX* ssl_ctx,
                                                      core::Duration timeout,
                                                      const PlainHttpHandler& plain, int refuse_status = 0,
                                                      uint64_t max_body = 16 << 20);

}  // namespace corvane::dgw
