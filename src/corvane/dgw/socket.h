// The DGW socket: the account's realtime channel to Meta.
//
// One websocket to the platform's DGW endpoint carries numbered streams. A
// one-off stream is a request and its single answer (DoOneOffStream); a
// persistent stream stays open, every payload the client sends on it is
// acknowledged individually, and the server pushes data frames on it until
// either side ends it (EstablishStream, PersistentStream::SendData).
//
// Connect dials and then runs the connection on the calling thread until it
// ends, returning the error that ended it (none after Disconnect). While it
// runs there are four tasks: the reader, which dispatches frames in arrival
// order; the frame handler, which hands data frames and stream ends to their
// streams one at a time from a queue of 64 (a full queue stalls the reader,
// pushing back on the server); a ping every 10 s; and a pong watchdog that
// gives up after 30 s without a ping or pong from the server. The first
// fatal error of a connection (FatalErrorFunc) stores the error, stops the
// tasks and drops the websocket; every stream is then closed. The socket never
// reconnects by itself. A server close with a status code is returned as the
// close error itself (CloseStatus() reads it, 4003 meaning a permanent
// refusal). One socket serves any number of connections in turn: after a
// Disconnect, Rearm lets the next Connect dial again.
//
// Frame handlers, OnConnect and the connection's writes run under a context
// derived from the one given to Connect: it carries that context's values
// (logger, client) and ends with the connection. A write whose context ends
// before it goes out is never sent.
//
// Thread-safety: all public operations are safe from any thread. Frame
// handlers and close callbacks run on the frame-handler task, one at a time
// across all streams; a handler that blocks stalls every stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "core/sync.h"
#include "corvane/dgw/frame.h"
#include "corvane/dgw/ws_conn.h"
#include "corvane/httpclient/websocket_dial.h"

namespace corvane::dgw {

// Sentinels, compared with core::Is.
const core::Error& ErrSocketNotOpen();          // "dgw: socket is not open"
const core::Error& ErrSocketAlreadyOpen();      // "dgw: socket is already open"
const core::Error& ErrFailedToDialSocket();     // "dgw: failed to dial socket"
const core::Error& ErrExhaustedStreamIDs();     // "dgw: exhausted stream IDs"
const core::Error& ErrAckTimedOut();            // "dgw: ack timed out"
const core::Error& ErrStreamClosedBeforeAck();  // "dgw: stream closed before ack"
const core::Error& ErrStreamAlreadyClosed();    // "dgw: stream already closed"
const core::Error& ErrDataReceiveTimedOut();    // "dgw: oneoffstream: data receive timed out"
const core::Error& ErrPongTimeout();            // "dgw: pong timeout"
const core::Error& ErrNoResponseStatusCode();   // "no response status code"
const core::Error& ErrDataUnexpectedlyNil();    // "dgw: data is unexpectedly nil"

// Ends the current connection with the given error; only the first call of a
// connection has an effect.
using FatalErrorFunc = std::function<void(const core::Error&)>;
// Receives the payload of every data frame of a persistent stream.
using FrameHandler = std::function<core::Error(const core::Context&, const ByteSlice& payload)>;

using Dialer = std::function<core::Result<std::shared_ptr<WsConnection>>(
    const core::Context&, const std::string& url, const Headers& headers,
    const httpclient::WebsocketDialSettings& settings)>;

// The protocol's timings; tests shorten them.
struct SocketTimings {
  core::Duration ping_interval = std::chrono::seconds(10);
  core::Duration pong_timeout = std::chrono::seconds(30);
  // Waits for establish answers, acks and one-off answers.
  core::Duration stream_wait = std::chrono::seconds(5);
  core::Duration write_timeout = std::chrono::seconds(20);
  core::Duration disconnect_wait = std::chrono::seconds(5);
  // How long Disconnect's close handshake may take (its frame waiting
  // behind a write under way, then the peer's answer) before the
  // connection is dropped.
  core::Duration close_write_timeout = std::chrono::seconds(1);
};

struct SocketOptions {
  // Value of the cookie header, read at each dial.
  std::function<std::string()> GetCookies;
  // Runs once per connection after its tasks have started; an error ends
  // the connection.
  std::function<core::Error(const core::Context&, const FatalErrorFunc&)> OnConnect;
  std::string Origin;
  // Endpoint without query (wss://...).
  std::string WSURL;
  // Proxy, TLS, user agent and time limit of the dial, read at each dial
  // (so that a proxy changed between connections is used by the next one);
  // default settings when empty.
  std::function<httpclient::WebsocketDialSettings()> GetDialOpts;
  core::Logger Log;
  // Selects the authentication type "1:0" (true) or "6:0".
  bool Facebook = false;
  // Adds a fresh x-dgw-loggingid to every dial.
  bool LoggingID = false;
  std::string AppStreamGroup;
  std::string AppID;
  std::string UserID;
  // A fresh random UUID when empty at construction.
  std::string DeviceID;

  SocketTimings Timings;
  // Bound on one received websocket message. The protocol sets none (a
  // message may carry many frames of up to 16 MiB each); this keeps a broken
  // or hostile peer from exhausting memory. 0 removes the bound.
  uint64_t MaxMessageSize = uint64_t{256} << 20;
  // How the websocket is opened; DialWebsocket when empty.
  Dialer Dial;
};

struct ConnState;
class Socket;

// What every stream implements; called by the socket only.
class Stream {
 public:
  virtual ~Stream() = default;
  // Ends the stream; `run_callback` says whether a persistent stream's close
  // callback runs.
  virtual void close(bool run_callback) = 0;
  // An ack frame arrived; answers whether it matched a waiting payload.
  virtual bool receiveAck(uint16_t ack_id) = 0;
  // The server's establish-stream answer arrived.
  virtual void receiveEstablish(const EstablishStreamFrame& frame);
  // A data frame for this stream, on the frame-handler task.
  virtual core::Error receiveFrame(const core::Context& ctx, const DataFrame& frame) = 0;

  StreamID ID() const { return id_; }

 protected:
  Stream(core::Logger log, std::shared_ptr<ConnState> conn, StreamID id);
  // Waits up to the stream wait for `ev`: no error, the context's error, or
  // `timeout_error`.
  core::Error waitFor(const core::Context& ctx, const core::Event& ev, const core::Error& timeout_error) const;
  core::Error establishErr() const;
  void setEstablishErr(core::Error e);
  // Queues frames as one message without waiting; failures go to `done`.
  void writeAsync(std::vector<const Frame*> frames, std::function<void(core::Error)> done) const;
  core::Error write(const core::Context& ctx, std::initializer_list<const Frame*> frames) const;

  core::Logger log_;
  std::shared_ptr<ConnState> conn_;
  StreamID id_;
  core::Event established_;

 private:
  mutable std::mutex err_mu_;
  core::Error establish_err_;
};

// A stream that stays open: payloads are acknowledged one by one, and the
// server's data frames go to the frame handler.
class PersistentStream final : public Stream {
 public:
  // Sends `payload` and waits (up to 5 s) for its acknowledgement.
  core::Error SendData(const core::Context& ctx, ByteSlice payload);

  // --- called by the socket ---
  PersistentStream(core::Logger log, std::shared_ptr<ConnState> conn, StreamID id, FrameHandler handler,
                   std::function<void()> on_close);
  core::Error establish(const core::Context& ctx, ByteSlice params, std::optional<ByteSlice> initial);
  void close(bool run_callback) override;
  bool receiveAck(uint16_t ack_id) override;
  core::Error receiveFrame(const core::Context& ctx, const DataFrame& frame) override;

  // Sets the next ack id (tests of the wrap-around).
  void SetNextAckIDForTest(uint16_t id);

 private:
  using AckQueue = std::shared_ptr<core::SingleSlotQueue<bool>>;
  struct PendingAck {
    uint16_t id = 0;
    AckQueue queue;
  };
  PendingAck addAck();
  void cancelAck(const PendingAck& p);
  core::Error waitAck(const core::Context& ctx, const PendingAck& p, const core::Error& closed_error,
                      const core::Error& timeout_error);

  std::mutex lock_;
  core::Event closed_;
  std::atomic<bool> closed_flag_{false};
  uint16_t next_ack_id_ = 0;                  // guarded by lock_
  std::map<uint16_t, AckQueue> pending_acks_;  // guarded by lock_
  std::function<void()> on_close_;
  FrameHandler frame_handler_;
};

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  explicit Socket(SocketOptions opts);
  ~Socket();

  // Dials and runs the connection until it ends (see the file comment).
  core::Error Connect(const core::Context& ctx);
  // Ends the connection for good: BeginDisconnect, then waits (up to 5 s)
  // until the connection has ended. Called on one of the connection's own
  // threads (from OnConnect or a frame handler) it does not wait, since the
  // connection cannot end before the caller returns. Later Connect calls
  // return at once without error and without dialing, until Rearm.
  void Disconnect();
  // The first half of Disconnect, which never blocks: marks the socket
  // stopping, sends a close frame with status 1000 and an empty reason
  // (close_write_timeout bounds the frame and the peer's answer) and stops
  // the connection's tasks.
  void BeginDisconnect();
  // True on the thread running Connect and on the connection's tasks.
  bool OnOwnThread() const;
  // Set by Disconnect until Rearm.
  bool Stopping() const { return stopping_; }
  // Undoes Disconnect: the next Connect dials again. The owner calls it when
  // it starts connecting anew after a Disconnect (a new connection loop).
  void Rearm();

  // Opens a stream, sends `payload` with the establish frame and returns the
  // server's answer. With `no_response` the payload asks for no ack and no
  // answer is awaited (the result is then empty).
  core::Result<ByteSlice> DoOneOffStream(const core::Context& ctx, ByteSlice payload, bool no_response);

  // Opens a persistent stream with the establish parameters `params` (JSON
  // text, may be empty) and, when given, a first payload in the same
  // message. `name` only labels log lines. A stream that cannot be opened
  // ends the whole connection.
  core::Result<std::shared_ptr<PersistentStream>> EstablishStream(const core::Context& ctx, ByteSlice params,
                                                                  std::optional<ByteSlice> initial,
                                                                  const std::string& name, FrameHandler handler,
                                                                  std::function<void()> on_close);

  // True while a connection is live.
  bool IsConnected() const;

  // The dial request of the next connection.
  std::string GetConnURL() const;
  Headers GetConnHeaders() const;

  // The ids the client fills after loading its page.
  void SetIDs(std::string app_id, std::string user_id, std::string device_id);
  std::string UserID() const;

  // Test hooks.
  void SetNextStreamIDForTest(uint64_t v) { next_stream_id_ = v; }
  size_t StreamCountForTest() const;

 private:
  friend struct SocketInternals;
  core::Error readLoop(const core::Context& ctx, const std::shared_ptr<ConnState>& cs);
  void readTask(const std::shared_ptr<ConnState>& cs);
  void frameHandlerTask(const std::shared_ptr<ConnState>& cs);
  void pongTask(const std::shared_ptr<ConnState>& cs);
  void pingTask(const std::shared_ptr<ConnState>& cs);
  void handleMessage(const std::shared_ptr<ConnState>& cs, const ByteSlice& msg);
  void dispatch(const std::shared_ptr<ConnState>& cs, AnyFrame& frame, uint8_t first_byte);

  std::shared_ptr<ConnState> currentConn() const;
  httpclient::WebsocketDialSettings dialOpts() const;
  Headers connHeaders(const std::string& user_agent) const;
  core::Result<StreamID> claimNextStreamID();
  core::Error registerStream(const std::shared_ptr<Stream>& s);
  std::shared_ptr<Stream> findStream(StreamID id) const;
  std::shared_ptr<Stream> removeStream(StreamID id);
  void removeStreamIf(StreamID id, const Stream* s);
  void setErr(core::Error e);

  SocketOptions opts_;
  mutable std::mutex opts_mu_;  // guards the ids of opts_

  mutable std::mutex conn_mu_;
  std::shared_ptr<ConnState> conn_;  // guarded by conn_mu_
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};

  std::mutex err_mu_;
  core::Error err_;  // guarded by err_mu_

  std::atomic<uint64_t> next_stream_id_{0};
  mutable std::shared_mutex streams_mu_;
  std::map<StreamID, std::shared_ptr<Stream>> streams_;  // guarded by streams_mu_

  core::Event stopped_;
};

// A socket with `opts`; an empty DeviceID becomes a fresh random UUID.
std::shared_ptr<Socket> NewSocket(SocketOptions opts);

// Writes the frames back to back as one binary message, under a deadline of
// `timeout` (20 s) within `ctx`. The write error is returned unchanged.
core::Error writeFrames(const core::Context& ctx, WsConnection& conn, std::initializer_list<const Frame*> frames,
                        core::Duration timeout = std::chrono::seconds(20));

// A random (version 4) UUID in its text form.
std::string NewUUID();

}  // namespace corvane::dgw
