// The websocket connection under the DGW socket.
//
// WsConnection is the small surface the socket needs: read whole messages
// with their type, write whole messages with a deadline, close with a status
// code, drop the connection at once, and learn a peer's close status. The
// real one runs Boost.Beast over TLS (OpenSSL) on one I/O thread per
// connection (DialWebsocket); tests and fuzzers may supply their own.
//
// Writes are queued and go out one whole message at a time in queue order,
// so concurrent writers never interleave frames of different messages.
//
// Thread-safety: Read() from one thread at a time; every other operation from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "corvane/dgw/byte_slice.h"
#include "corvane/httpclient/websocket_dial.h"

namespace corvane::dgw {

// Payload of the error a read returns after the peer's close frame.
struct CloseError {
  uint16_t code = 0;
  std::string reason;
};

// The close status carried by `err` (anywhere in its chain), if any.
std::optional<uint16_t> CloseStatus(const core::Error& err);

// Payload of a dial error when the server answered the upgrade with an HTTP
// status other than 101.
struct HandshakeStatus {
  int status = 0;
};

struct WsMessage {
  bool binary = true;
  ByteSlice data;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class WsConnection {
 public:
  using WriteDone = std::function<void(core::Error)>;

  virtual ~WsConnection() = default;

  // Blocks for the next whole message. After the peer's close frame the error
  // carries CloseError; after Abort or a network failure, a plain error.
  virtual core::Result<WsMessage> Read() = 0;

  // Queues one whole message. `done` (may be empty) runs on the connection's
  // thread with the outcome: a message still unwritten at `deadline` fails
  // with core::DeadlineExceeded(), and one caught mid-write by its deadline
  // aborts the connection (the peer could not make sense of the rest).
  virtual void WriteAsync(WsMessage msg, core::TimePoint deadline, WriteDone done) = 0;

  // Queues a close frame with `code` and `reason` after the pending writes.
  // The peer's answer ends Read().
  virtual void Close(uint16_t code, std::string reason) = 0;

  // Drops the connection without a close handshake; pending and later reads
  // and writes fail. `on_error`, when given, learns of a failure to close
  // other than "already closed".
  virtual void Abort(std::function<void(core::Error)> on_error = nullptr) = 0;

  // Writes `msg` and waits for the outcome until `ctx` ends; the message's
  // deadline is the context's deadline. When the context ends first its
  // error is returned and the message still goes out whole (or not at all).
  core::Error Write(const core::Context& ctx, WsMessage msg);
};

// Opens a TLS websocket to `url` (wss://host[:port]/path?query) with the
// given request headers, through the proxy of `settings` when one is set
// (http:// with CONNECT, or socks5://), bounded by `settings.timeout` and by
// `ctx`. A refused upgrade carries HandshakeStatus. A received message larger
// than `max_message_size` (0: no limit) fails the read.
core::Result<std::shared_ptr<WsConnection>> DialWebsocket(const core::Context& ctx, const std::string& url,
                                                          const Headers& headers,
                                                          const httpclient::WebsocketDialSettings& settings,
                                                          uint64_t max_message_size = 0);

// The upgrade request a server accepted: target and headers as received.
struct UpgradeRequest {
  std::string target;
  Headers headers;
  // The value of the first header named `name` (case-insensitive), or "".
  std::string Get(std::string_view name) const;
};

struct AcceptedWebsocket {
  std::shared_ptr<WsConnection> conn;
  UpgradeRequest request;
};

// Server side, for loopback test servers: takes over the connected TCP socket
// `fd`, runs the TLS handshake with `ssl_ctx` (not owned; referenced) and
// accepts the websocket upgrade, within `timeout`. When `refuse_status` is
// non-zero the upgrade is answered with that HTTP status instead and an
// error is returned.
core::Result<AcceptedWebsocket> AcceptWebsocket(int fd, SSL_CTX* ssl_ctx, core::Duration timeout,
                                                int refuse_status = 0);

}  // namespace corvane::dgw
