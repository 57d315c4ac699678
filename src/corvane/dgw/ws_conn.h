// The websocket connection under the DGW socket.
//
// WsConnection is the small surface the socket needs: read whole messages
// with their type, write whole messages with a deadline, close with a status
// code, drop the connection at once, and learn a peer's close status. The
// real one runs Boost.Beast over TLS (BoringSSL) on one I/O thread per
// connection (DialWebsocket); tests and fuzzers may supply their own.
//
// Writes are queued and go out one whole message at a time in queue order,
// so concurrent writers never interleave frames of different messages.
//
// Thread-safety: Read() from one thread at a time; every other operation from
// any thread. The last reference may be dropped anywhere, the connection's
// own thread included (from inside a `done` callback, say): the connection
// then finishes its pending work and frees itself on that thread after its
// event loop has stopped.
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
  // thread with the outcome. A message whose turn has not come when `ctx`
  // ends or `deadline` passes is withdrawn and never sent: `done` gets the
  // context's error or core::DeadlineExceeded(). A message already being
  // written is finished whole; one caught mid-write by its deadline aborts
  // the connection (the peer could not make sense of the rest). `done`
  // always runs, at the latest when the connection is aborted.
  virtual void WriteAsync(WsMessage msg, const core::Context& ctx, core::TimePoint deadline, WriteDone done) = 0;

  // Queues a close frame with `code` and `reason` after the pending writes.
  // The peer's answer ends Read().
  virtual void Close(uint16_t code, std::string reason) = 0;

  // Drops the connection without a close handshake; pending and later reads
  // and writes fail. `on_error`, when given, learns of a failure to close
  // other than "already closed". While a frame of CloseAndAbort is on its
  // way, the drop waits for it (up to that call's deadline).
  virtual void Abort(std::function<void(core::Error)> on_error = nullptr) = 0;

  // Ends the connection politely within a bound: a close frame with `code`
  // and `reason` goes out right after the message being written (messages
  // still queued are withdrawn), our side of the transport is shut behind
  // it, and the connection is dropped once the peer has answered or left.
  // At `deadline` (a peer that stopped reading holds the frame back, or
  // never answers) the connection is dropped all the same. A connection
  // that cannot send a close frame on its own just drops.
  virtual void CloseAndAbort(uint16_t code, std::string reason, core::TimePoint deadline) {
    (void)code, (void)reason, (void)deadline;
    Abort();
  }

  // Writes `msg` under `ctx` (its deadline is the message's deadline) and
  // returns the outcome. When the context ends before the message's turn,
  // the message is withdrawn and the context's error returned; a message
  // already being written is waited for (its deadline bounds the wait), so
  // an error always means the peer did not get the message from this call,
  // except when the connection failed mid-write.
  core::Error Write(const core::Context& ctx, WsMessage msg);
};

// Opens a TLS websocket to `url` (wss://host[:port]/path?query) with the
// given request headers, through the proxy of `settings` when one is set
// (http:// with CONNECT; https:// with TLS to the proxy, then CONNECT and the
// TLS to the target inside it; socks5://), bounded by `settings.timeout` and by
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
