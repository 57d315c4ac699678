#include "support/dgw/fake_ls_peer.h"

// GCC 12 misreads the optional<variant> moves inside BoundedQueue::Pop.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fmt/format.h>

#include "core/json_record.h"
#include "corvane/socket/task.h"

namespace corvane::testsupport {

LSAnswer SyncBlock(int64_t database, const std::string& current, const std::string& next, bool send_sync_params,
                   int64_t sync_channel) {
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
    std::string c = q.last_applied_cursor.value_or("c0");
    return std::optional<LSAnswer>(SyncBlock(r.database, c, c));
  };
  return s;
}

FakeLSPeer::FakeLSPeer(FakeDgwServer& server, FakeLSScript script) : server_(server), script_(std::move(script)) {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeLSPeer::~FakeLSPeer() { Stop(); }

void FakeLSPeer::Stop() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<Served>> served;
  {
    std::lock_guard lk(mu_);
    for (auto& [index, s] : served_) served.push_back(s);
  }
  for (auto& s : served) s->conn->Abort();
  for (auto& s : served) {
    if (s->thread.joinable()) s->thread.join();
  }
}

void FakeLSPeer::SetScript(FakeLSScript script) {
  std::lock_guard lk(mu_);
  script_ = std::move(script);
}

void FakeLSPeer::acceptLoop() {
  while (!stop_) {
    auto conn = server_.Accept(std::chrono::milliseconds(50));
    if (!conn) continue;
    auto s = std::make_shared<Served>();
    s->conn = conn;
    const int index = connections_ + 1;
    std::vector<std::shared_ptr<Served>> ended;
    {
      std::lock_guard lk(mu_);
      std::erase_if(served_, [&](auto& entry) {
        if (!entry.second->done) return false;
        ended.push_back(std::move(entry.second));
        return true;
      });
      served_[index] = s;
    }
    for (auto& e : ended) e->thread.join();  // already returned
    s->thread = std::thread([this, index, s] {
      serve(index, s);
      s->done = true;
    });
    connections_ = index;
  }
}

core::Error FakeLSPeer::answer(FakeDgwConn& conn, dgw::StreamID stream, int64_t request_id, const LSAnswer& a) {
  socket::PublishResponseData resp{request_id, a.payload, a.sp, 1};
  dgw::DataFrame frame(stream, dgw::ByteSlice::FromString(core::ToJson(resp)), false, 0);
  return conn.Send({&frame});
}

core::Error FakeLSPeer::Answer(int connection, dgw::StreamID stream, int64_t request_id, const LSAnswer& a) {
  std::shared_ptr<Served> s;
  {
    std::lock_guard lk(mu_);
    auto it = served_.find(connection);
    if (it == served_.end()) return core::Error::New("fake ls peer: no connection");
    s = it->second;
  }
  return answer(*s->conn, stream, request_id, a);
}

void FakeLSPeer::serve(int index, std::shared_ptr<Served> s) {
  while (!stop_) {
    auto f = s->conn->NextFrame(std::chrono::milliseconds(50));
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
      std::lock_guard lk(mu_);
      script = script_;
    }
    std::optional<LSAnswer> reply;
    if (env->type == socket::kRequestTypeSyncParams || env->type == socket::kRequestTypeCursor) {
      auto q = core::FromJson<socket::DatabaseQuery>(env->payload);
      if (q.ok()) {
        seen.database = q->database;
        {
          std::lock_guard lk(mu_);
          s->db_streams[q->database] = data->stream_id;
        }
        if (script.answer_sync) reply = script.answer_sync(seen, *q);
      }
    } else if (env->type == socket::kRequestTypeTaskBatch) {
      if (script.answer_tasks) reply = script.answer_tasks(seen);
    }
    {
      std::lock_guard lk(mu_);
      all_.push_back(seen);
      if (all_.size() > kMaxRecorded) all_.pop_front();
    }
    (void)seen_.TryPush(seen);
    if (reply) (void)answer(*s->conn, data->stream_id, env->request_id, *reply);
  }
}

core::Result<LSRequestSeen> FakeLSPeer::NextRequest(int64_t type, core::Duration timeout) {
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
  std::lock_guard lk(mu_);
  return served_.empty() ? nullptr : served_.rbegin()->second->conn;
}

core::Error FakeLSPeer::PushRaw(int64_t database, std::string payload) {
  std::shared_ptr<Served> s;
  dgw::StreamID stream = 0;
  {
    std::lock_guard lk(mu_);
    if (served_.empty()) return core::Error::New("fake ls peer: no connection");
    s = served_.rbegin()->second;
    auto it = s->db_streams.find(database);
    if (it == s->db_streams.end()) return core::Error::New("fake ls peer: no stream for database");
    stream = it->second;
  }
  dgw::DataFrame frame(stream, dgw::ByteSlice::FromString(std::move(payload)), true, 1);
  return s->conn->Send({&frame});
}

core::Error FakeLSPeer::Push(int64_t database, const LSAnswer& answer) {
  return PushRaw(database, core::ToJson(socket::PublishResponseData{0, answer.payload, answer.sp, 1}));
}

void FakeLSPeer::CloseCurrent(uint16_t code) {
  if (auto c = Current()) c->Close(code);
}

bool FakeLSPeer::WaitConnections(int n, core::Duration timeout) {
  auto deadline = core::SteadyClock::now() + timeout;
  while (connections_ < n) {
    if (core::SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace corvane::testsupport
