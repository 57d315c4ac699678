/*
 * Plays the server side of LightSpeed over the connections that loop_ runs. For each data frame,
 * serve() decodes the request envelope, lets a copy of the script choose a reply, records the
 * request and then sends the reply. Tests read the requests back through NextRequest(), which uses
 * them up, or All(), which does not. A sync request also ties its database to the stream it came
 * on, so Push() works only after the client has synced that database on the newest connection. The
 * script, the history and those stream maps share mu_.
 */
#include "support/dgw/fake_ls_peer.h"

// GCC 12 misreads the optional<variant> moves inside BoundedQueue::Pop.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fmt/format.h>

#include "core/json_record.h"
#include "corvane/socket/task.h"

namespace corvane::testsupport {

LSAnswer SyncBlock(int64_t database, const std::string& current, const std::string& next, bool send_sync_params,
                   int64_t sync_channel) {
  // The cursors go through ToJson, which quotes and escapes them. The database fills the first and
  // last placeholders, so both calls name the same one: database 5 moving from "a" to "b" starts
  // with [19,"5"],[19,"7"],"a","b" and ends with [19,"5"].
  std::string step = fmt::format(
      R"([1,[5,"executeFirstBlockForSyncTransaction",[19,"{}"],[19,"7"],{},{},[19,"0"],{},[19,"0"],false,[19,"{}"]],)"
      R"([5,"executeFinallyBlockForSyncTransaction",false,[19,"{}"],[19,"7"]]])",
      database, core::ToJson(current), core::ToJson(next), send_sync_params ? "true" : "false", sync_channel,
      database);
  return {R"({"name":null,"step":)" + step + "}",
          {"executeFirstBlockForSyncTransaction", "executeFinallyBlockForSyncTransaction"}};
}

LSAnswer MessagePush(int64_t thread_key, const std::string& text) {
  std::string tk = std::to_string(thread_key);
  // {0} puts the same thread key in all three calls, so they refer to one thread. The message ids
  // are fixed: two pushes carry the same "mid.1".
  std::string step = fmt::format(
      R"([1,[5,"insertNewMessageRange",[19,"{0}"],[19,"0"],[19,"0"],"a","b",[19,"0"],[19,"1000"],false,false,null],)"
      R"([5,"upsertMessage",{1},null,[19,"1"],[19,"{0}"],null,[19,"1000"],[19,"1"],[19,"2"],"mid.1","otid1",[19,"100"]],)"
      R"([5,"markThreadReadV2",[19,"{0}"],[19,"1000"]]])",
      tk, core::ToJson(text));
  return {R"({"name":"messages","step":)" + step + "}", {"insertNewMessageRange", "upsertMessage", "markThreadReadV2"}};
}

LSAnswer EmptyAnswer() { return {R"({"name":null,"step":[1]})", {}}; }

FakeLSScript DefaultLSScript() {
  FakeLSScript s;
  s.answer_tasks = [](const LSRequestSeen&) { return std::optional<LSAnswer>(EmptyAnswer()); };
  s.answer_sync = [](const LSRequestSeen& r, const socket::DatabaseQuery& q) {
    // A client without a cursor gets "c0" as both the current and the next cursor.
    std::string c = q.last_applied_cursor.value_or("c0");
    return std::optional<LSAnswer>(SyncBlock(r.database, c, c));
  };
  return s;
}

FakeLSPeer::FakeLSPeer(FakeDgwServer& server, FakeLSScript script)
    : script_(std::move(script)), loop_(server, [this](int index, Loop::Entry& e) { serve(index, e); }) {}

FakeLSPeer::~FakeLSPeer() { Stop(); }

void FakeLSPeer::Stop() { loop_.Stop(); }

void FakeLSPeer::SetScript(FakeLSScript script) {
  std::lock_guard lk(mu_);
  // serve() copies the script for each request, so a request already being handled finishes with
  // the old one.
  script_ = std::move(script);
}

core::Error FakeLSPeer::answer(FakeDgwConn& conn, dgw::StreamID stream, int64_t request_id, const LSAnswer& a) {
  socket::PublishResponseData resp{request_id, a.payload, a.sp, 1};
  dgw::DataFrame frame(stream, dgw::ByteSlice::FromString(core::ToJson(resp)), false, 0);
  return conn.Send({&frame});
}

core::Error FakeLSPeer::Answer(int connection, dgw::StreamID stream, int64_t request_id, const LSAnswer& a) {
  // The connection number, stream and request id come from an LSRequestSeen, which a script can
  // keep while it returns nullopt.
  auto e = loop_.Get(connection);
  if (!e) return core::Error::New("fake ls peer: no connection");
  return answer(*e->conn, stream, request_id, a);
}

void FakeLSPeer::serve(int index, Loop::Entry& e) {
  while (!loop_.Stopping()) {
    // The short wait lets the loop notice Stopping() on a quiet connection. A time-out just goes
    // round again; a closed queue ends the loop.
    auto f = e.conn->NextFrame(std::chrono::milliseconds(50));
    if (!f.ok()) {
      if (core::Is(f.error(), core::ErrQueueClosed())) return;
      continue;
    }
    auto* data = std::get_if<dgw::DataFrame>(&*f);
    if (!data) continue;
    auto env = core::FromJson<socket::SocketLSRequestPayload>(data->payload.view());
    if (!env.ok()) continue;
    LSRequestSeen seen{index, data->stream_id, *env, 0};
    FakeLSScript script;
    {
      // Copied so that the script runs without mu_ held; a script that calls All() or Push() would
      // otherwise deadlock.
      std::lock_guard lk(mu_);
      script = script_;
    }
    std::optional<LSAnswer> reply;
    if (env->type == socket::kRequestTypeSyncParams || env->type == socket::kRequestTypeCursor) {
      auto q = core::FromJson<socket::DatabaseQuery>(env->payload);
      if (q.ok()) {
        seen.database = q->database;
        {
          // Stored before the script runs, so the script can already push on this stream. A later
          // sync of the same database replaces the entry.
          std::lock_guard lk(mu_);
          e.state.db_streams[q->database] = data->stream_id;
        }
        if (script.answer_sync) reply = script.answer_sync(seen, *q);
      }
    } else if (env->type == socket::kRequestTypeTaskBatch) {
      if (script.answer_tasks) reply = script.answer_tasks(seen);
    }
    {
      // Recorded before the reply goes out, so a client that has its answer finds its request in
      // All(). A running script does not see its own request there yet.
      std::lock_guard lk(mu_);
      all_.push_back(seen);
      if (all_.size() > kMaxRecorded) all_.pop_front();
    }
    (void)seen_.TryPush(seen);
    if (reply) (void)answer(*e.conn, data->stream_id, env->request_id, *reply);
  }
}

core::Result<LSRequestSeen> FakeLSPeer::NextRequest(int64_t type, core::Duration timeout) {
  // One deadline covers the whole call; skipped requests do not restart it. They are gone from the
  // queue: with types 1 and 3 waiting, NextRequest(3) drops the 1, and a later NextRequest(1)
  // waits for a new one.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), timeout);
  while (true) {
    auto r = seen_.Pop(ctx);
    if (!r.ok()) {
      cancel();
      return core::Error::Wrap(r.error(), fmt::format("fake ls peer: no request of type {}", type));
    }
    if (r->envelope.type == type) {
      cancel();
      return std::move(*r);
    }
  }
}

std::vector<LSRequestSeen> FakeLSPeer::All() const {
  std::lock_guard lk(mu_);
  return std::vector<LSRequestSeen>(all_.begin(), all_.end());
}

std::shared_ptr<FakeDgwConn> FakeLSPeer::Current() const {
  auto e = loop_.Newest();
  return e ? e->conn : nullptr;
}

core::Error FakeLSPeer::PushRaw(int64_t database, std::string payload) {
  auto e = loop_.Newest();
  if (!e) return core::Error::New("fake ls peer: no connection");
  dgw::StreamID stream = 0;
  {
    // The lock covers only the lookup, so a slow Send does not hold up serve().
    std::lock_guard lk(mu_);
    auto it = e->state.db_streams.find(database);
    if (it == e->state.db_streams.end()) return core::Error::New("fake ls peer: no stream for database");
    stream = it->second;
  }
  dgw::DataFrame frame(stream, dgw::ByteSlice::FromString(std::move(payload)), true, 1);
  return e->conn->Send({&frame});
}

core::Error FakeLSPeer::Push(int64_t database, const LSAnswer& answer) {
  return PushRaw(database, core::ToJson(socket::PublishResponseData{0, answer.payload, answer.sp, 1}));
}

void FakeLSPeer::CloseCurrent(uint16_t code) {
  if (auto c = Current()) c->Close(code);
}

bool FakeLSPeer::WaitConnections(int n, core::Duration timeout) { return loop_.WaitConnections(n, timeout); }

}  // namespace corvane::testsupport
