// Fuzzes the DGW socket's read-side dispatch.
//
// The input is a list of websocket messages, each as [flags|len_hi, len_lo,
// bytes...] (top bit of the first byte: text message), played into a live
// Socket through an in-memory connection that answers establish frames and
// acks like a server. Streams 0 and 1 are persistent streams under test;
// stream 2 carries a marker the harness sends after the input, so it knows
// when the socket has handled every frame before it.
//
// A connection costs four threads, so one is set up and kept across inputs
// while it stays as the set-up left it (no stream ended, no fatal error);
// otherwise it is closed, which plays the close path, and the next input
// gets a fresh one. Frame decoding alone is fuzzed by dgw_frame_fuzz.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/sync.h"
#include "corvane/dgw/frame.h"
#include "corvane/dgw/socket.h"

namespace {

using namespace corvane;
using core::Error;

class NullSink : public core::LogSink {
 public:
  void Write(std::string_view) override {}
};

// An in-memory websocket: writes are parsed and answered, reads come from an
// inbox.
class FuzzConn : public dgw::WsConnection {
 public:
  core::Result<dgw::WsMessage> Read() override {
    auto m = inbox_.Pop();
    if (!m) return Error::New("fuzz: connection closed");
    if (m->close) return Error::WithPayload("websocket: close 1000", dgw::CloseError{1000, ""});
    return m->msg;
  }
  void WriteAsync(dgw::WsMessage msg, const core::Context& ctx, core::TimePoint, WriteDone done) override {
    if (Error e = ctx.Err()) {
      if (done) done(e);
      return;
    }
    dgw::ByteSlice rest = msg.data;
    while (!rest.empty()) {
      auto f = dgw::DecodeFrame(rest);
      if (!f.ok()) break;
      if (auto* e = std::get_if<dgw::EstablishStreamFrame>(&*f)) {
        dgw::EstablishStreamFrame answer(e->stream_id, dgw::ByteSlice::FromString("{\"code\":200}"));
        push(answer);
      } else if (auto* d = std::get_if<dgw::DataFrame>(&*f); d && d->requires_ack) {
        dgw::AckFrame ack(d->stream_id, d->ack_id);
        push(ack);
      }
    }
    if (done) done(Error());
  }
  void Close(uint16_t, std::string) override { (void)inbox_.TryPush(Item{{}, true}); }
  void Abort(std::function<void(Error)>) override { inbox_.Close(); }

  void Feed(dgw::WsMessage m) { (void)inbox_.TryPush(Item{std::move(m), false}); }
  void FeedClose() { (void)inbox_.TryPush(Item{{}, true}); }

 private:
  struct Item {
    dgw::WsMessage msg;
    bool close = false;
  };
  void push(const dgw::Frame& f) {
    const dgw::Frame* frames[] = {&f};
    Feed(dgw::WsMessage{true, dgw::ByteSlice::FromVector(dgw::MarshalBatch(frames))});
  }
  core::BoundedQueue<Item> inbox_{4096};
};

std::vector<dgw::WsMessage> split(const uint8_t* data, size_t size) {
  std::vector<dgw::WsMessage> out;
  size_t i = 0;
  while (i + 2 <= size && out.size() < 64) {
    bool text = data[i] & 0x80;
    size_t len = (static_cast<size_t>(data[i] & 0x7F) << 8) | data[i + 1];
    i += 2;
    if (len > size - i) len = size - i;
    out.push_back(dgw::WsMessage{!text, dgw::ByteSlice::FromVector(std::vector<uint8_t>(data + i, data + i + len))});
    i += len;
  }
  return out;
}


// One live connection with its streams.
class Harness {
 public:
  Harness() {
    dgw::SocketOptions o;
    o.WSURL = "wss://127.0.0.1:1/ws";
    o.Log = core::Logger(std::make_shared<NullSink>(), core::LogLevel::kTrace);
    o.Timings.ping_interval = std::chrono::hours(1);
    o.Timings.pong_timeout = std::chrono::hours(1);
    o.Dial = [conn = conn_](const core::Context&, const std::string&, const dgw::Headers&,
                            const corvane::httpclient::WebsocketDialSettings&)
        -> core::Result<std::shared_ptr<dgw::WsConnection>> { return std::shared_ptr<dgw::WsConnection>(conn); };
    o.OnConnect = [this](const core::Context& ctx, const dgw::FatalErrorFunc&) -> Error {
      auto on_close = [this] { setBroken(); };
      for (int i = 0; i < 2; ++i) {
        auto handler = [](const core::Context&, const dgw::ByteSlice& p) {
          return (!p.empty() && p[0] == 'E') ? Error::New("handler refused") : Error();
        };
        auto s = socket_->EstablishStream(ctx, dgw::ByteSlice::FromString("{}"), std::nullopt, "fuzz", handler,
                                          on_close);
        if (!s.ok()) return s.error();
        streams_.push_back(*s);
      }
      auto marker = [this](const core::Context&, const dgw::ByteSlice& p) {
        uint64_t n = 0;
        if (p.size() == sizeof n) {
          std::memcpy(&n, p.data(), sizeof n);
          std::lock_guard lk(mu_);
          if (n == expected_) {
            seen_ = n;
            cv_.notify_all();
          }
        }
        return Error();
      };
      auto m = socket_->EstablishStream(ctx, dgw::ByteSlice::FromString("{}"), std::nullopt, "marker", marker,
                                        on_close);
      if (!m.ok()) return m.error();
      streams_.push_back(*m);
      std::lock_guard lk(mu_);
      ready_ = true;
      cv_.notify_all();
      return Error();
    };
    socket_ = dgw::NewSocket(std::move(o));
    runner_ = std::thread([this] {
      (void)socket_->Connect(core::Context::Background());
      setBroken();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_ || broken_; });
  }

  ~Harness() {
    socket_->Disconnect();
    runner_.join();
  }

  bool Usable() {
    std::lock_guard lk(mu_);
    return ready_ && !broken_;
  }

  // Plays the messages, then waits until the marker behind them is handled
  // or the connection is no longer usable.
  void Play(const std::vector<dgw::WsMessage>& messages) {
    for (const auto& m : messages) conn_->Feed(m);
    uint64_t n;
    {
      std::lock_guard lk(mu_);
      n = ++expected_;
    }
    std::vector<uint8_t> payload(sizeof n);
    std::memcpy(payload.data(), &n, sizeof n);
    dgw::DataFrame marker(2, dgw::ByteSlice::FromVector(std::move(payload)), false, 0);
    const dgw::Frame* frames[] = {&marker};
    conn_->Feed(dgw::WsMessage{true, dgw::ByteSlice::FromVector(dgw::MarshalBatch(frames))});
    std::unique_lock lk(mu_);
    // A stall this long is a hang in the socket, not slowness.
    if (!cv_.wait_for(lk, std::chrono::seconds(60), [&] { return seen_ == n || broken_; })) __builtin_trap();
  }

 private:
  void setBroken() {
    std::lock_guard lk(mu_);
    broken_ = true;
    cv_.notify_all();
  }

  std::shared_ptr<FuzzConn> conn_ = std::make_shared<FuzzConn>();
  std::shared_ptr<dgw::Socket> socket_;
  std::vector<std::shared_ptr<dgw::PersistentStream>> streams_;
  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool broken_ = false;
  uint64_t expected_ = 0;
  uint64_t seen_ = 0;
};

}  // namespace

// The harness always dials through SocketOptions::Dial; the TLS transport is
// not part of this target.
core::Result<std::shared_ptr<dgw::WsConnection>> corvane::dgw::DialWebsocket(
    const core::Context&, const std::string&, const dgw::Headers&, const httpclient::WebsocketDialSettings&,
    uint64_t) {
  return core::Error::New("fuzz: no network");
}

// The socket's threads free an input's buffers after the input returns, so
// libFuzzer's per-input leak check (mallocs != frees) would fire on nearly
// every input and rescan the heap; leaks still show in the check at exit.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args(*argv, *argv + *argc);
  static char no_leak_check[] = "-detect_leaks=0";
  args.insert(args.begin() + 1, no_leak_check);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Left alive at exit on purpose: its threads must not outlive what exit
  // destroys under them.
  static Harness* harness = nullptr;
  if (harness != nullptr && !harness->Usable()) {
    delete harness;
    harness = nullptr;
  }
  if (harness == nullptr) harness = new Harness();
  harness->Play(split(data, size));
  return 0;
}
