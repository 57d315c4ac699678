// Fuzzes the DGW frame decoder and the socket's read-side dispatch.
//
// The input is a list of websocket messages, each as [flags|len_hi, len_lo,
// bytes...] (top bit of the first byte: text message). Every message is first
// decoded frame by frame and re-encoded where the frame is well formed; then
// the whole list is played into a live Socket through an in-memory
// connection that answers establish frames and acks like a server, with two
// persistent streams open, and the connection is closed.
#include <cstddef>
#include <cstdint>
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

}  // namespace

// The harness always dials through SocketOptions::Dial; the TLS transport is
// not part of this target.
core::Result<std::shared_ptr<dgw::WsConnection>> corvane::dgw::DialWebsocket(
    const core::Context&, const std::string&, const dgw::Headers&, const httpclient::WebsocketDialSettings&,
    uint64_t) {
  return core::Error::New("fuzz: no network");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<dgw::WsMessage> messages = split(data, size);

  // Decoder alone: every decoded frame re-encodes to the bytes it came from
  // (unsupported frames keep theirs; data frames only when their ack field
  // travels unchanged).
  for (const auto& m : messages) {
    dgw::ByteSlice rest = m.data;
    while (!rest.empty()) {
      size_t before = rest.size();
      const uint8_t* start = rest.data();
      auto f = dgw::DecodeFrame(rest);
      if (!f.ok()) break;
      size_t used = before - rest.size();
      const dgw::Frame& frame = dgw::AsFrame(*f);
      (void)frame.String();
      std::vector<uint8_t> again;
      frame.MarshalAppend(again);
      if (again.size() != frame.Length()) __builtin_trap();
      if (again.size() != used) __builtin_trap();
      if (!std::holds_alternative<dgw::DataFrame>(*f) && !std::equal(again.begin(), again.end(), start)) {
        __builtin_trap();
      }
    }
  }

  // Dispatch through a live socket.
  auto conn = std::make_shared<FuzzConn>();
  dgw::SocketOptions o;
  o.WSURL = "wss://127.0.0.1:1/ws";
  o.Log = core::Logger(std::make_shared<NullSink>(), core::LogLevel::kTrace);
  o.Timings.ping_interval = std::chrono::hours(1);
  o.Timings.pong_timeout = std::chrono::hours(1);
  o.Dial = [conn](const core::Context&, const std::string&, const dgw::Headers&,
                  const corvane::httpclient::WebsocketDialSettings&)
      -> core::Result<std::shared_ptr<dgw::WsConnection>> { return std::shared_ptr<dgw::WsConnection>(conn); };
  std::shared_ptr<dgw::Socket> socket;
  std::vector<std::shared_ptr<dgw::PersistentStream>> streams;
  o.OnConnect = [&](const core::Context& ctx, const dgw::FatalErrorFunc&) -> Error {
    for (int i = 0; i < 2; ++i) {
      auto handler = [](const core::Context&, const dgw::ByteSlice& p) {
        return (!p.empty() && p[0] == 'E') ? Error::New("handler refused") : Error();
      };
      auto s = socket->EstablishStream(ctx, dgw::ByteSlice::FromString("{}"), std::nullopt, "fuzz", handler, nullptr);
      if (!s.ok()) return s.error();
      streams.push_back(*s);
    }
    for (auto& m : messages) conn->Feed(m);
    conn->FeedClose();
    return Error();
  };
  socket = dgw::NewSocket(std::move(o));
  (void)socket->Connect(core::Context::Background());
  return 0;
}
