/*
 * Reads the messages of each connection, splits them into frames and keeps a state per stream
 * against which data frames are judged. A broken rule is reported, but a readable request on an
 * established stream still reaches the handler. The stream states belong to the serving thread,
 * while the maps between databases and streams are shared under mu_: Follow writes them and
 * PushRaw reads them. A push therefore needs an earlier Follow for its database on the newest
 * connection.
 */
#include "metasim/peer.h"

// GCC 12 misreads the optional<variant> moves inside BoundedQueue::Pop.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <set>

#include <fmt/format.h>

namespace corvane::metasim {

namespace {

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

constexpr std::string_view kOneOffParams = "{}";
// Ack ids of data frames carry 15 bits.
constexpr uint16_t kMaxAckID = 32767;

}  // namespace

Peer::Peer(testsupport::FakeDgwServer& server, Inspector& inspector, Handler handler)
    : inspector_(inspector),
      handler_(std::move(handler)),
      loop_(server, [this](int index, Loop::Entry& e) { serve(index, e); }) {}

void Peer::serve(int index, Loop::Entry& e) {
  while (!loop_.Stopping()) {
    // The short wait lets the loop look at Stopping again while the client is silent. Only a
    // closed queue ends the serving; other errors lead to another try.
    auto f = e.conn->NextFrame(std::chrono::milliseconds(50));
    if (!f.ok()) {
      if (core::Is(f.error(), core::ErrQueueClosed())) return;
      continue;
    }
    // The server runs in raw mode: every message arrives whole.
    auto* whole = std::get_if<dgw::UnsupportedFrame>(&*f);
    if (!whole) continue;
    message(index, e, whole->raw.view());
  }
}

void Peer::message(int index, Loop::Entry& e, std::string_view bytes) {
  wire::Split split = wire::SplitMessage(bytes);
  // A split error is reported, yet the frames that were split off are still handled below.
  if (!split.error.empty()) inspector_.Violation(fmt::format("connection {}: {}", index, split.error));
  std::set<uint16_t> opened_here;
  for (const wire::Frame& f : split.frames) {
    switch (f.type) {
      case wire::kPing:
        e.conn->SendRawAsync(bytesOf(wire::PongFrame()));
        break;
      case wire::kEstablish: {
        if (e.state.streams.count(f.stream)) {
          inspector_.Violation(fmt::format("connection {}: stream {} established twice", index, f.stream));
        }
        Stream st;
        st.params = f.body;
        // A second establish replaces the old state, so the kind, the frame count and the expected
        // ack id start afresh.
        e.state.streams[f.stream] = st;
        opened_here.insert(f.stream);
        e.conn->SendRawAsync(bytesOf(wire::EstablishFrame(f.stream, R"({"code":200})")));
        break;
      }
      case wire::kData:
        data(index, e, f, opened_here.count(f.stream) > 0);
        break;
      case wire::kAck:         // of a push
      case wire::kEndOfData:   // after a one-off answer
        break;
      default:
        inspector_.Violation(fmt::format("connection {}: a client never sends frame type {}", index, f.type));
    }
  }
}

void Peer::data(int index, Loop::Entry& e, const wire::Frame& f, bool opened_in_message) {
  const std::string where = fmt::format("connection {} stream {}", index, f.stream);
  // The ack goes out before the checks, so a frame that breaks a rule or cannot be read is
  // acknowledged too.
  if (f.requires_ack) e.conn->SendRawAsync(bytesOf(wire::AckFrame(f.stream, f.ack_id)));
  auto it = e.state.streams.find(f.stream);
  if (it == e.state.streams.end()) {
    inspector_.Violation(where + ": data on a stream never established");
    return;
  }
  Stream& st = it->second;
  ++st.data_frames;
  auto env = inspector_.ReadEnvelope(index, f.body);
  if (!env) return;
  const bool one_off = env->type == kTaskBatch || env->type == kStatelessTask;
  const int kind = one_off ? 1 : 2;
  // The first readable payload fixes the stream's kind. Only now can the establish parameters be
  // judged, because the establish frame itself does not tell the kind.
  if (st.kind == 0) {
    st.kind = kind;
    if (one_off && st.params != kOneOffParams) {
      inspector_.Violation(fmt::format("{}: a one-off stream is established with {{}}, got \"{}\"", where, st.params));
    }
    if (!one_off && !st.params.empty()) {
      inspector_.Violation(
          fmt::format("{}: a persistent stream is established with empty parameters, got \"{}\"", where, st.params));
    }
    if (!opened_in_message) inspector_.Violation(where + ": the first payload must travel with the establish frame");
  } else if (st.kind != kind) {
    inspector_.Violation(fmt::format("{}: request type {} on a stream of the other kind", where, env->type));
  }
  if (one_off) {
    if (st.data_frames > 1) inspector_.Violation(where + ": a one-off stream carries one payload");
    const bool wants_ack = env->type != kStatelessTask;
    if (f.requires_ack != wants_ack || f.ack_id != 0) {
      inspector_.Violation(fmt::format("{}: a one-off payload of type {} {} an ack with id 0, got ack {} id {}", where,
                                       env->type, wants_ack ? "asks for" : "asks for no", f.requires_ack, f.ack_id));
    }
  } else {
    if (!f.requires_ack || f.ack_id != st.next_ack) {
      inspector_.Violation(fmt::format("{}: a sync payload asks for ack id {}, got ack {} id {}", where, st.next_ack,
                                       f.requires_ack, f.ack_id));
    }
    // The expected id moves on by one from itself, not from the id received: after 0, an id of 2
    // is reported against 1, and 2 is expected next. After 32767 comes 0.
    st.next_ack = st.next_ack == kMaxAckID ? 0 : static_cast<uint16_t>(st.next_ack + 1);
  }
  // The handler runs on the serving thread, so the connection's next frame waits until it returns.
  PeerRequest r{index, f.stream, std::move(*env)};
  handler_(r);
}

core::Error Peer::Answer(int connection, uint16_t stream, const std::string& payload) {
  auto e = loop_.Get(connection);
  if (!e) return core::Error::New("metasim: no such connection");
  return e->conn->SendRaw(bytesOf(wire::DataFrame(stream, payload, false, 0)));
}

void Peer::Follow(int connection, uint16_t stream, int64_t database) {
  auto e = loop_.Get(connection);
  if (!e) return;
  std::lock_guard lk(mu_);
  Conn& c = e->state;
  // The first database noted for a stream stays. A different one later is reported and leaves both
  // maps as they were.
  auto [at, fresh] = c.stream_dbs.emplace(stream, database);
  if (!fresh && at->second != database) {
    inspector_.Violation(fmt::format("connection {} stream {}: syncs database {} after database {}", connection, stream,
                                     database, at->second));
    return;
  }
  auto [was, first] = c.db_streams.emplace(database, stream);
  if (!first && was->second != stream) {
    inspector_.Violation(fmt::format("connection {}: database {} synced on streams {} and {}", connection, database,
                                     was->second, stream));
    // When a database moves to another stream, the move is reported and pushes follow the newer
    // stream.
    was->second = stream;
  }
}

core::Error Peer::PushRaw(int64_t database, const std::string& payload) {
  auto e = loop_.Newest();
  if (!e) return core::Error::New("metasim: no connection");
  uint16_t stream = 0;
  uint16_t ack = 0;
  {
    std::lock_guard lk(mu_);
    auto it = e->state.db_streams.find(database);
    if (it == e->state.db_streams.end()) return core::Error::New("metasim: no stream for the database");
    stream = it->second;
    // Push ids run in one sequence per connection, whatever the database: the first pushes to two
    // databases carry 0 and 1. Taking the id under the lock keeps concurrent pushes from sharing
    // one, and the send itself happens after the lock is released.
    ack = e->state.next_push_ack;
    e->state.next_push_ack = ack == kMaxAckID ? 0 : static_cast<uint16_t>(ack + 1);
  }
  return e->conn->SendRaw(bytesOf(wire::DataFrame(stream, payload, true, ack)));
}

void Peer::CloseCurrent(uint16_t code) {
  if (auto c = Current()) c->Close(code);
}

std::shared_ptr<testsupport::FakeDgwConn> Peer::Current() const {
  auto e = loop_.Newest();
  return e ? e->conn : nullptr;
}

}  // namespace corvane::metasim
