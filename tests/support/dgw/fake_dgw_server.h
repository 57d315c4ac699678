// A fake DGW server for tests: TLS websocket on 127.0.0.1 (test CA) that
// speaks the DGW frame protocol.
//
// Each accepted connection (FakeDgwConn) reads the client's messages on a
// thread of its own, answers what its script says it should answer (pongs to
// pings, {"code":N} to establish frames, acks to data frames that ask for
// one) and queues every other frame the client sent, in order, for the test
// to inspect with NextFrame(). Tests send frames, raw bytes or text messages
// and close the connection with any status code.
//
//   testsupport::FakeDgwServer server;
//   auto socket = dgw::NewSocket(opts_with(server.URL(), server.DialSettings()));
//   std::thread t([&] { err = socket->Connect(ctx); });
//   auto conn = server.Accept();
//   conn->Send({&data_frame});
//
// Thread-safety: all operations are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/sync.h"
#include "corvane/dgw/frame.h"
#include "corvane/dgw/ws_accept.h"
#include "corvane/dgw/ws_conn.h"
#include "corvane/httpclient/websocket_dial.h"
#include "support/test_ca.h"

namespace corvane::testsupport {

struct FakeDgwScript {
  // Answer every ping with a pong (pings are then counted, not queued).
  bool auto_pong = true;
  // Answer establish frames with {"code":N}; nullopt leaves them unanswered.
  std::optional<int> establish_code = 200;
  // When set, the establish answer's parameters verbatim (overrides the code).
  std::optional<std::string> establish_params;
  // Acknowledge data frames that require an ack.
  bool auto_ack = true;
  // Refuse the websocket upgrade with this HTTP status (0: accept).
  int refuse_status = 0;
  // Receive buffer of accepted connections in bytes (0: the system's,
  // which grows to tens of MiB on loopback); small, it makes a peer that
  // stops reading back the client's writes up after a known amount.
  int receive_buffer = 0;
  // When set, plain HTTP requests on the port are answered by it (so one
  // port serves web pages and the websocket).
  dgw::PlainHttpHandler plain_http;
  // The largest plain HTTP request body taken.
  uint64_t plain_max_body = 16 << 20;
  // Nothing is decoded or answered: each binary message is queued whole as
  // an UnsupportedFrame, for a peer that reads frames with its own decoder.
  bool raw_messages = false;
  // In raw mode, a text message is queued as an empty message and counted
  // (TextMessages), for a peer that must refuse text.
  bool mark_text = false;
};

class FakeDgwConn {
 public:
  FakeDgwConn(dgw::AcceptedWebsocket accepted, FakeDgwScript script);
  ~FakeDgwConn();

  const dgw::UpgradeRequest& Request() const { return request_; }

  // The next frame the client sent (answered ones included), in order.
  core::Result<dgw::AnyFrame> NextFrame(core::Duration timeout = std::chrono::seconds(5));
  // Skips frames until one of type F arrives.
  template <typename F>
  core::Result<F> Next(core::Duration timeout = std::chrono::seconds(5)) {
    auto deadline = core::SteadyClock::now() + timeout;
    while (true) {
      auto left = deadline - core::SteadyClock::now();
      if (left <= core::Duration::zero()) return core::Error::New("fake dgw: timed out waiting for frame");
      auto f = NextFrame(left);
      if (!f.ok()) return f.error();
      if (auto* p = std::get_if<F>(&*f)) return *p;
    }
  }

  // The frames as one binary message.
  core::Error Send(std::initializer_list<const dgw::Frame*> frames);
  core::Error SendRaw(std::vector<uint8_t> bytes);
  // Queues the bytes as one binary message behind earlier writes, without
  // waiting for them to go out.
  void SendRawAsync(std::vector<uint8_t> bytes);
  core::Error SendText(std::string text);
  // A close frame with `code`; the client answers and the connection ends.
  void Close(uint16_t code, std::string reason = "");
  // Drops the TCP connection.
  void Abort();
  // Waits until the client's side has ended; the status of the client's
  // close frame (0 without one), or nullopt on timeout.
  std::optional<uint16_t> WaitClosed(core::Duration timeout = std::chrono::seconds(5));
  // True once the client's side has ended.
  bool Ended() const { return closed_.IsSet(); }

  // Reads exactly `messages` more of the client's messages (one the reader
  // is already waiting for included), then stops reading, so that the
  // client's writes back up once the TCP buffers are full; ResumeReading
  // goes on again.
  void PauseReadingAfter(int messages);
  void ResumeReading();

  int PingsReceived() const { return pings_; }
  // Text messages received (counted with mark_text).
  int TextMessages() const { return texts_; }
  void SetScript(FakeDgwScript s);

 private:
  void readLoop();
  FakeDgwScript script() const;

  std::shared_ptr<dgw::WsConnection> ws_;
  dgw::UpgradeRequest request_;
  mutable std::mutex mu_;
  FakeDgwScript script_;  // guarded by mu_
  core::BoundedQueue<dgw::AnyFrame> frames_{1 << 16};
  std::atomic<int> pings_{0};
  std::atomic<int> texts_{0};
  core::Event closed_;
  std::mutex read_mu_;
  core::Event reading_;  // set while reads_left_ != 0
  int reads_left_ = -1;  // guarded by read_mu_; -1: no limit
  std::atomic<int> close_code_{0};
  std::thread reader_;
};

class FakeDgwServer {
 public:
  // Listens on 127.0.0.1:`port` (0: an ephemeral port); aborts when it
  // cannot, since nothing can run without it.
  explicit FakeDgwServer(FakeDgwScript script = {}, uint16_t port = 0);
  ~FakeDgwServer();

  // wss://127.0.0.1:<port>/ws/lightspeed
  std::string URL() const;
  uint16_t Port() const { return port_; }
  // Dial settings that trust the test CA.
  httpclient::WebsocketDialSettings DialSettings() const;

  // The next accepted connection, or null after `timeout`.
  std::shared_ptr<FakeDgwConn> Accept(core::Duration timeout = std::chrono::seconds(5));
  // Upgrades whose target path is `path` go to a queue of their own
  // (AcceptAt), with the raw-message script that marks text, so that a
  // second websocket endpoint can share the port.
  void ServeSeparately(std::string path);
  std::shared_ptr<FakeDgwConn> AcceptAt(const std::string& path, core::Duration timeout);
  // Upgrade attempts seen so far (refused ones included).
  int Dials() const { return dials_; }
  // Script of connections accepted from now on.
  void SetScript(FakeDgwScript s);

 private:
  void acceptLoop();

  void serveConnection(int fd, FakeDgwScript sc);

  SslCtxPtr ssl_ctx_;
  core::Context life_;
  core::CancelFunc end_life_;
  // Threads serving web connections; each marks itself done when its
  // connection ends, and the acceptor joins finished ones as it goes, so a
  // long-running server keeps only live ones.
  struct Handshake {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Handshake> handshakes_;  // guarded by mu_
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> dials_{0};
  mutable std::mutex mu_;
  FakeDgwScript script_;                             // guarded by mu_
  std::vector<std::shared_ptr<FakeDgwConn>> conns_;  // guarded by mu_
  core::BoundedQueue<std::shared_ptr<FakeDgwConn>> accepted_{64};
  std::string side_path_;  // guarded by mu_
  core::BoundedQueue<std::shared_ptr<FakeDgwConn>> side_accepted_{64};
  std::thread acceptor_;
};

}  // namespace corvane::testsupport
