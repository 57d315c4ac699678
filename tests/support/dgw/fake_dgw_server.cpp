/*
 * Plays the server end of a TLS websocket so that tests can watch a client and answer it. An
 * accept thread polls the loopback listener and upgrades each socket, either itself or, when web
 * pages share the port, on a thread per socket. The upgraded connection starts its own reader
 * thread, which answers frames by the script and queues them for the test. Connections reach the
 * test through one of two queues, chosen by the request path. Shutdown runs in the same direction:
 * acceptor first, then the upgrade threads, then the connections.
 */
#include "support/dgw/fake_dgw_server.h"

// GCC 12 misreads the optional<variant> moves inside BoundedQueue::Pop.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace corvane::testsupport {

using core::Error;
using core::Result;

namespace {

Error sendBytes(dgw::WsConnection& ws, std::vector<uint8_t> bytes, bool binary) {
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
  Error e = ws.Write(ctx, dgw::WsMessage{binary, dgw::ByteSlice::FromVector(std::move(bytes))});
  cancel();
  return e;
}

// Used by the reader thread, which must not block on a client that is slow to read: the batch is
// queued with a five second deadline and no completion callback.
void sendAsync(dgw::WsConnection& ws, std::initializer_list<const dgw::Frame*> frames) {
  ws.WriteAsync(dgw::WsMessage{true, dgw::ByteSlice::FromVector(dgw::MarshalBatch(
                                         std::span<const dgw::Frame* const>(frames.begin(), frames.size())))},
                core::Context::Background(), core::SteadyClock::now() + std::chrono::seconds(5), nullptr);
}

}  // namespace

FakeDgwConn::FakeDgwConn(dgw::AcceptedWebsocket accepted, FakeDgwScript script)
    : ws_(std::move(accepted.conn)), request_(std::move(accepted.request)), script_(std::move(script)) {
  // Set before the thread starts, because the reader's first step waits on this event without a
  // timeout.
  reading_.Set();
  reader_ = std::thread([this] { readLoop(); });
}

FakeDgwConn::~FakeDgwConn() {
  // Both calls are needed before the join: Abort ends a pending Read, and ResumeReading wakes a
  // reader parked by PauseReadingAfter, whose wait has no deadline.
  ws_->Abort();
  ResumeReading();
  if (reader_.joinable()) reader_.join();
}

FakeDgwScript FakeDgwConn::script() const {
  std::lock_guard lk(mu_);
  return script_;
}

void FakeDgwConn::SetScript(FakeDgwScript s) {
  std::lock_guard lk(mu_);
  script_ = std::move(s);
}

void FakeDgwConn::PauseReadingAfter(int messages) {
  std::lock_guard lk(read_mu_);
  reads_left_ = messages;
  if (messages == 0) reading_.Reset();
}

void FakeDgwConn::ResumeReading() {
  std::lock_guard lk(read_mu_);
  reads_left_ = -1;
  reading_.Set();
}

void FakeDgwConn::readLoop() {
  while (true) {
    (void)reading_.Wait(core::Context::Background());
    Result<dgw::WsMessage> m = ws_->Read();
    if (m.ok()) {
      // Counted before the message is handed on, so that a test that has
      // seen the last allowed message knows the reader has stopped.
      std::lock_guard lk(read_mu_);
      // With PauseReadingAfter(2) the first message takes the count to 1 and the second to 0,
      // which parks the loop at its next Wait. The unlimited value -1 fails the first test and is
      // never counted down.
      if (reads_left_ > 0 && --reads_left_ == 0) reading_.Reset();
    }
    if (!m.ok()) {
      // Stored before closed_ is set, so that WaitClosed, which reads it after the event, gets the
      // final status.
      close_code_ = dgw::CloseStatus(m.error()).value_or(0);
      closed_.Set();
      frames_.Close();
      return;
    }
    // Copied once per message: SetScript takes effect from the next message, and all frames of one
    // batch are handled under the same script.
    FakeDgwScript sc = script();
    if (!m->binary) {
      if (sc.raw_messages && sc.mark_text) {
        ++texts_;
        (void)frames_.TryPush(dgw::AnyFrame(dgw::UnsupportedFrame()));
      }
      continue;
    }
    if (sc.raw_messages) {
      dgw::UnsupportedFrame whole;
      whole.raw = m->data;
      (void)frames_.TryPush(dgw::AnyFrame(std::move(whole)));
      continue;
    }
    dgw::ByteSlice rest = m->data;
    while (!rest.empty()) {
      // A placeholder that one of the two branches below replaces.
      core::Result<dgw::AnyFrame> f = core::Error::New("");
      // Byte 0 is the type, bytes 1 and 2 the stream id with the low byte first (0x34 0x12 is
      // stream 0x1234), and three zero bytes follow when there are no parameters.
      if (rest.size() >= 6 && rest[0] == dgw::FrameTypeEstabStream && rest[3] == 0 && rest[4] == 0 && rest[5] == 0) {
        // Empty parameters may be sent but are not JSON, so the decoder
        // refuses them; take them as they are.
        f = dgw::AnyFrame(dgw::EstablishStreamFrame(static_cast<dgw::StreamID>(rest[1] | (rest[2] << 8)), {}));
        rest = rest.Tail(6);
      } else {
        f = dgw::DecodeFrame(rest);
      }
      // A frame that does not decode drops the rest of its message only; frames before it are
      // already queued and the connection goes on.
      if (!f.ok()) break;
      if (std::holds_alternative<dgw::PingFrame>(*f) && sc.auto_pong) {
        ++pings_;
        dgw::PongFrame pong;
        sendAsync(*ws_, {&pong});
        continue;
      }
      if (auto* est = std::get_if<dgw::EstablishStreamFrame>(&*f)) {
        std::optional<std::string> params = sc.establish_params;
        // The default code 200 gives {"code":200}; the doubled braces are fmt's escape for single
        // ones. With neither field set, no answer is sent.
        if (!params && sc.establish_code) params = fmt::format("{{\"code\":{}}}", *sc.establish_code);
        if (params) {
          // Handed to the writer before the frame is queued, so a test that has received the
          // establish frame can count on the answer being ahead of its own later sends.
          dgw::EstablishStreamFrame answer(est->stream_id, dgw::ByteSlice::FromString(*params));
          sendAsync(*ws_, {&answer});
        }
      }
      if (auto* data = std::get_if<dgw::DataFrame>(&*f); data && data->requires_ack && sc.auto_ack) {
        dgw::AckFrame ack(data->stream_id, data->ack_id);
        sendAsync(*ws_, {&ack});
      }
      (void)frames_.TryPush(std::move(*f));
    }
  }
}

Result<dgw::AnyFrame> FakeDgwConn::NextFrame(core::Duration timeout) {
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), timeout);
  auto r = frames_.Pop(ctx);
  cancel();
  if (!r.ok()) return Error::Wrap(r.error(), "fake dgw: no frame");
  return std::move(r).value();
}

Error FakeDgwConn::Send(std::initializer_list<const dgw::Frame*> frames) {
  return sendBytes(*ws_, dgw::MarshalBatch(std::span<const dgw::Frame* const>(frames.begin(), frames.size())), true);
}

Error FakeDgwConn::SendRaw(std::vector<uint8_t> bytes) { return sendBytes(*ws_, std::move(bytes), true); }

void FakeDgwConn::SendRawAsync(std::vector<uint8_t> bytes) {
  ws_->WriteAsync(dgw::WsMessage{true, dgw::ByteSlice::FromVector(std::move(bytes))}, core::Context::Background(),
                  core::SteadyClock::now() + std::chrono::seconds(5), nullptr);
}

Error FakeDgwConn::SendText(std::string text) {
  return sendBytes(*ws_, std::vector<uint8_t>(text.begin(), text.end()), false);
}

void FakeDgwConn::Close(uint16_t code, std::string reason) { ws_->Close(code, std::move(reason)); }

void FakeDgwConn::Abort() { ws_->Abort(); }

std::optional<uint16_t> FakeDgwConn::WaitClosed(core::Duration timeout) {
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), timeout);
  Error e = closed_.Wait(ctx);
  cancel();
  if (e) return std::nullopt;
  return static_cast<uint16_t>(close_code_.load());
}

FakeDgwServer::FakeDgwServer(FakeDgwScript script, uint16_t port)
    : ssl_ctx_(NewServerSslCtx({"http/1.1"})), script_(std::move(script)) {
  std::tie(life_, end_life_) = core::Context::WithCancel(core::Context::Background());
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  int one = 1;
  if (listen_fd_ >= 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    std::abort();  // a test server that cannot listen on loopback cannot run any test
  }
  // Port 0 lets the system choose, so the real port is read back from the bound socket.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeDgwServer::~FakeDgwServer() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  end_life_();
  std::vector<Handshake> handshakes;
  {
    std::lock_guard lk(mu_);
    handshakes.swap(handshakes_);
  }
  // Joined without mu_, which serveConnection takes to register its connection. Only after this
  // can conns_ no longer grow, so it is emptied afterwards.
  for (auto& h : handshakes) h.thread.join();
  std::vector<std::shared_ptr<FakeDgwConn>> conns;
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
  }
  // Aborted explicitly because a test may still hold a reference, which would keep the connection
  // open past the server.
  for (auto& c : conns) c->Abort();
}

std::string FakeDgwServer::URL() const { return fmt::format("wss://127.0.0.1:{}/ws/lightspeed", port_); }

httpclient::WebsocketDialSettings FakeDgwServer::DialSettings() const {
  httpclient::WebsocketDialSettings s;
  s.root_ca_pem = TestCA::Get().ca_cert_pem;
  s.user_agent = "Mozilla/5.0 (test) Chrome/120.0.0.0";
  s.timeout = std::chrono::seconds(10);
  return s;
}

void FakeDgwServer::SetScript(FakeDgwScript s) {
  std::lock_guard lk(mu_);
  script_ = std::move(s);
}

std::shared_ptr<FakeDgwConn> FakeDgwServer::Accept(core::Duration timeout) {
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), timeout);
  auto r = accepted_.Pop(ctx);
  cancel();
  return r.ok() ? *r : nullptr;
}

void FakeDgwServer::acceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long an idle acceptor takes to notice stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    FakeDgwScript sc;
    {
      std::lock_guard lk(mu_);
      sc = script_;
    }
    if (sc.receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sc.receive_buffer, sizeof sc.receive_buffer);
    if (!sc.plain_http) {
      // Without web pages the upgrade runs on the accept thread, so connections are queued in the
      // order they were accepted.
      serveConnection(fd, std::move(sc));
      continue;
    }
    // Web connections stay open between requests: each waits on a thread.
    std::vector<Handshake> finished;
    std::lock_guard lk(mu_);
    std::erase_if(handshakes_, [&](Handshake& h) {
      if (!*h.done) return false;
      finished.push_back(std::move(h));
      return true;
    });
    // Shared with the thread, since the Handshake holding it moves when the vector grows or is
    // pruned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    handshakes_.push_back({std::thread([this, fd, done, sc = std::move(sc)]() mutable {
                             serveConnection(fd, std::move(sc));
                             *done = true;
                           }),
                           done});
    for (auto& h : finished) h.thread.join();  // already past their last step
  }
}

void FakeDgwServer::serveConnection(int fd, FakeDgwScript sc) {
  if (!sc.plain_http) ++dials_;
  core::Result<dgw::AcceptedWebsocket> accepted =
      sc.plain_http ? dgw::AcceptWebsocketOrHttp(life_, fd, ssl_ctx_.get(), std::chrono::seconds(60), sc.plain_http,
                                                 sc.refuse_status, sc.plain_max_body)
                    : dgw::AcceptWebsocket(fd, ssl_ctx_.get(), std::chrono::seconds(10), sc.refuse_status);
  if (!accepted.ok()) return;
  // Here the count waits for a successful upgrade, so that connections that only fetch pages are
  // not taken for dials.
  if (sc.plain_http) ++dials_;
  const std::string target = accepted->request.target;
  bool side = false;
  {
    std::lock_guard lk(mu_);
    // The query is cut off first: "/a?x=1" matches "/a". Without a '?', find gives npos and substr
    // keeps the whole target.
    side = !side_path_.empty() && target.substr(0, target.find('?')) == side_path_;
  }
  if (side) {
    sc = FakeDgwScript();
    sc.raw_messages = true;
    sc.mark_text = true;
  }
  auto conn = std::make_shared<FakeDgwConn>(std::move(accepted).value(), sc);
  // Declared outside the locked block so that the last references go after mu_ is released;
  // destroying a connection joins its reader thread.
  std::vector<std::shared_ptr<FakeDgwConn>> ended;
  {
    std::lock_guard lk(mu_);
    // Ended connections are let go here rather than at the server's end,
    // so reconnect-heavy runs do not pile up reader threads.
    std::erase_if(conns_, [&](std::shared_ptr<FakeDgwConn>& c) {
      if (!c->Ended()) return false;
      ended.push_back(std::move(c));
      return true;
    });
    conns_.push_back(conn);
  }
  (void)(side ? side_accepted_ : accepted_).TryPush(conn);
}

void FakeDgwServer::ServeSeparately(std::string path) {
  std::lock_guard lk(mu_);
  side_path_ = std::move(path);
}

std::shared_ptr<FakeDgwConn> FakeDgwServer::AcceptAt(const std::string& path, core::Duration timeout) {
  {
    std::lock_guard lk(mu_);
    // A path not being served separately gives null at once, without waiting for the timeout.
    if (path != side_path_) return nullptr;
  }
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), timeout);
  auto r = side_accepted_.Pop(ctx);
  cancel();
  return r.ok() ? *r : nullptr;
}

}  // namespace corvane::testsupport
