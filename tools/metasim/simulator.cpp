#include "metasim/simulator.h"

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/json.h"
#include "corvane/socket/payloads.h"
#include "corvane/socket/task.h"
#include "corvane/table/table.h"
#include "support/test_ca.h"

namespace corvane::metasim {

using core::Error;
using core::Result;

// Runs functions after a delay on one thread of its own; at most kMaxPending
// wait at a time. Destroying it drops what has not run and joins the thread.
class Scheduler {
 public:
  static constexpr size_t kMaxPending = 256;

  Scheduler() : thread_([this] { run(); }) {}
  ~Scheduler() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  bool After(core::Duration delay, std::function<void()> f) {
    {
      std::lock_guard lk(mu_);
      if (pending_.size() >= kMaxPending) return false;
      pending_.emplace(core::SteadyClock::now() + delay, std::move(f));
    }
    cv_.notify_all();
    return true;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (pending_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = pending_.begin();
      if (core::SteadyClock::now() < first->first) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      std::function<void()> f = std::move(first->second);
      pending_.erase(first);
      lk.unlock();
      f();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<core::TimePoint, std::function<void()>> pending_;  // guarded by mu_
  bool stop_ = false;                                              // guarded by mu_
  std::thread thread_;
};

namespace {

// Changes one sync answer carries at most; the client asks again for the
// rest, since the answer's cursor is not the newest.
constexpr int64_t kMaxChangesPerAnswer = 500;
constexpr size_t kMaxAnswersKept = 1024;
// Databases followed, stalled or dropped at a time (the client syncs four).
constexpr size_t kMaxDatabases = 64;
// Newest messages per thread in the inbox of a fresh sync.
constexpr size_t kSnapshotMessages = 5;

// Task labels the simulator answers.
constexpr int64_t kThreadMarkRead = 21;
constexpr int64_t kSendReaction = 29;
constexpr int64_t kDeleteMessage = 33;
constexpr int64_t kSendMessage = 46;
constexpr int64_t kFetchThreads = 145;
constexpr int64_t kFetchMessages = 228;
constexpr int64_t kEditMessage = 742;

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("metasim: cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

std::string formDecode(std::string_view in) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
      i += 2;
    } else {
      out += in[i] == '+' ? ' ' : in[i];
    }
  }
  return out;
}

// A JSON text read as an object; empty when absent or bad.
boost::json::object parseObject(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

std::string stringOf(const boost::json::value* v) {
  if (!v) return "";
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_int64()) return std::to_string(v->as_int64());
  return "";
}

int64_t intOf(const boost::json::value* v) {
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_string()) {
    try {
      return std::stoll(std::string(v->as_string()));
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// [first block, middle..., closing block]
Calls framed(Calls block, const Calls& middle) {
  block.insert(block.begin() + 1, middle.begin(), middle.end());
  return block;
}

}  // namespace

std::string CursorOf(int64_t database, int64_t seq) { return fmt::format("metasim:{}:{}", database, seq); }

std::optional<int64_t> SeqOfCursor(int64_t database, const std::string& cursor) {
  const std::string prefix = fmt::format("metasim:{}:", database);
  if (!cursor.starts_with(prefix) || cursor.size() == prefix.size() || cursor.size() > prefix.size() + 18) {
    return std::nullopt;
  }
  int64_t seq = 0;
  for (size_t i = prefix.size(); i < cursor.size(); ++i) {
    if (cursor[i] < '0' || cursor[i] > '9') return std::nullopt;
    seq = seq * 10 + (cursor[i] - '0');
  }
  return seq;
}

int64_t GraphQLDatabase(const std::string& form_body) {
  std::string decoded = formDecode(form_body);
  // The inner request travels as JSON text inside JSON: its quotes escaped.
  for (std::string_view key : {std::string_view(R"(\"database\":)"), std::string_view(R"("database":)")}) {
    auto p = decoded.find(key);
    if (p == std::string::npos) continue;
    int64_t db = 0;
    for (size_t i = p + key.size(); i < decoded.size() && decoded[i] >= '0' && decoded[i] <= '9' && db < (1LL << 40); ++i) {
      db = db * 10 + (decoded[i] - '0');
    }
    return db;
  }
  return 0;
}

std::string GraphQLAnswer(const testsupport::LSAnswer& a) {
  std::string deps = "[";
  for (size_t i = 0; i < a.sp.size(); ++i) {
    if (i) deps += ",";
    auto it = table::StoredProcedureMap().find(a.sp[i]);
    deps += fmt::format(R"({{"name":{},"value":{{"__dr":{}}}}})", core::ToJson(a.sp[i]),
                        core::ToJson(it == table::StoredProcedureMap().end() ? std::string() : it->second));
  }
  deps += "]";
  return fmt::format(R"(for (;;);{{"data":{{"viewer":{{"lightspeed_web_request":{{"dependencies":{},"payload":{}}}}}}}}})",
                     deps, core::ToJson(a.payload));
}

// Renames the prefetched streams of preloader `id` (every mention of the id
// except the preloaders' own "preloaderID" members).
static void renamePrefetchedStreams(std::string& page, const std::string& id, const std::string& other) {
  const std::string quoted = "\"" + id + "\"";
  const std::string own = "\"preloaderID\":";
  for (size_t at = page.find(quoted); at != std::string::npos; at = page.find(quoted, at + 1)) {
    if (at >= own.size() && page.compare(at - own.size(), own.size(), own) == 0) continue;
    page.replace(at + 1, id.size(), other);
  }
}

Simulator::Simulator() = default;

Result<std::unique_ptr<Simulator>> Simulator::Start(Options options) {
  std::unique_ptr<Simulator> s(new Simulator());
  if (options.platform != "facebook" && options.platform != "messenger") {
    return Error::New("metasim: platform must be facebook or messenger");
  }
  if (options.page_size < 1 || options.page_size > 100) return Error::New("metasim: page size must be 1 to 100");
  std::string dir = options.page_dir.empty() ? std::string(CORVANE_METASIM_PAGES) : options.page_dir;
  auto page = readFile(dir + "/" + options.platform + "_messages.html");
  if (!page.ok()) return page.error();
  s->page_ = std::move(*page);
  if (!options.initial_sync_in_page) {
    // The preloaded answer stays in the page but under a stream id no
    // preloader expects, as on a page whose preload was not prefetched.
    renamePrefetchedStreams(s->page_, "adp_LSPlatformGraphQLLightspeedRequestQueryRelayPreloader_6585a1c0",
                            "adp_SomeOtherQueryRelayPreloader_00000000");
  }
  s->options_ = std::move(options);
  (void)s->world_.AddThread(5, "Friend", kOneToOne);
  (void)s->world_.AddThread(6, "Group", kGroup);
  (void)s->world_.AddMessage(5, kFriendID, "hello from the simulator");

  Simulator* self = s.get();
  // The server listens at once, but the page needs its port: until the
  // page and the peer are ready, upgrades are refused and nothing is
  // answered. Installing the scripts afterwards (under the server's and the
  // peer's locks) also publishes what they read to their threads.
  testsupport::FakeDgwScript starting;
  starting.refuse_status = 503;
  s->server_ = std::make_unique<testsupport::FakeDgwServer>(starting, s->options_.port);
  replaceAll(s->page_, "{{BASE}}", "https://" + s->Host());
  s->registration_ = NewRegistrationForPage(s->page_, kAccountID, "https://" + s->Host(),
                                            s->options_.platform == "messenger");
  s->peer_ = std::make_unique<testsupport::FakeLSPeer>(*s->server_, testsupport::FakeLSScript{});
  s->scheduler_ = std::make_unique<Scheduler>();
  testsupport::FakeLSScript ls;
  ls.answer_tasks = [self](const testsupport::LSRequestSeen& r) { return self->answerTasks(r); };
  ls.answer_sync = [self](const testsupport::LSRequestSeen& r, const socket::DatabaseQuery& q) {
    return self->answerSync(r, q);
  };
  s->peer_->SetScript(ls);
  s->base_script_.plain_http = [self](const dgw::PlainHttpRequest& r) { return self->serveHttp(r); };
  s->server_->SetScript(s->base_script_);
  return s;
}

Simulator::~Simulator() {
  // Delayed answers and restores use the peer and the server: stop them
  // first.
  scheduler_.reset();
  // The peer's threads run this simulator's scripts, which use peer_: end
  // them while the pointer still stands.
  if (peer_) peer_->Stop();
  peer_.reset();
  server_.reset();
}

uint16_t Simulator::Port() const { return server_->Port(); }

std::string Simulator::Host() const { return fmt::format("127.0.0.1:{}", Port()); }

const std::string& Simulator::CaPem() const { return testsupport::TestCA::Get().ca_cert_pem; }

std::string Simulator::NewClientParams() const {
  return fmt::format(
      R"({{"platform":{},"cookies":{{"c_user":"{}","xs":"metasim-session"}},"e2eeMemoryOnly":true,)"
      R"("endpointOverride":{{"host":{},"caPem":{}}}}})",
      core::ToJson(options_.platform), kAccountID, core::ToJson(Host()), core::ToJson(CaPem()));
}

dgw::PlainHttpResponse Simulator::serveHttp(const dgw::PlainHttpRequest& r) {
  if (auto a = registration_->Serve({r.method, r.target.substr(0, r.target.find('?')), r.headers, r.body}))
    return {a->status, {{"Content-Type", a->content_type}}, a->body};
  std::string path = r.target.substr(0, r.target.find('?'));
  bool page = path == "/" || path == "/messages" || path.starts_with("/messages/") || path.starts_with("/t/");
  if (r.method == "GET" && page) return {200, {{"Content-Type", "text/html; charset=utf-8"}}, page_};
  if (r.method == "POST" && path == "/api/graphql/") {
    int64_t db = GraphQLDatabase(r.body);
    std::string head;
    {
      std::lock_guard lk(mu_);
      if (graphql_syncs_.size() >= 1024) graphql_syncs_.erase(graphql_syncs_.begin());
      graphql_syncs_.push_back(db);
      auto it = logs_.find(db);
      head = CursorOf(db, it == logs_.end() ? 0 : it->second.head);
    }
    auto a = AnswerOf(SyncBlockCalls(db, std::nullopt, head, db == 2));
    return {200, {{"Content-Type", "application/json"}}, GraphQLAnswer(a)};
  }
  return {404, {{"Content-Type", "text/plain"}}, "not found"};
}

// ---- the client's tasks ----------------------------------------------------

std::optional<testsupport::LSAnswer> Simulator::answerTasks(const testsupport::LSRequestSeen& r) {
  boost::json::object batch = parseObject(r.envelope.payload);
  const boost::json::value* tasks = batch.if_contains("tasks");
  Calls calls;
  if (tasks && tasks->is_array()) {
    for (const auto& t : tasks->as_array()) {
      if (!t.is_object()) continue;
      const auto& task = t.as_object();
      Calls more = answerTask(intOf(task.if_contains("label")), stringOf(task.if_contains("payload")));
      calls.insert(calls.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
  if (calls.empty()) return testsupport::EmptyAnswer();
  return AnswerOf(calls);
}

Calls Simulator::answerTask(int64_t label, const std::string& payload_text) {
  boost::json::object p = parseObject(payload_text);
  std::lock_guard lk(mu_);
  // A task the world refuses (unknown thread or message, someone else's
  // message, a bound reached) is answered with no rows, as Meta leaves a
  // failed task unconfirmed.
  switch (label) {
    case kSendMessage: {
      std::string otid = stringOf(p.if_contains("otid"));
      int64_t thread = intOf(p.if_contains("thread_id"));
      if (otid.empty()) return {};
      auto calls = ensureThread(thread);
      if (!calls.ok()) return {};
      auto m = world_.AddMessage(thread, kAccountID, stringOf(p.if_contains("text")), otid);
      if (!m.ok()) return {};
      calls->push_back(InsertMessageCall(*m));
      calls->push_back(ReplaceOptimisticCall(*m));
      return std::move(*calls);
    }
    case kSendReaction: {
      std::string emoji = stringOf(p.if_contains("reaction"));
      int64_t actor = intOf(p.if_contains("actor_id"));
      auto m = world_.React(stringOf(p.if_contains("message_id")), actor, emoji);
      if (!m.ok()) return {};
      if (emoji.empty()) return {DeleteReactionCall(*m, actor)};
      return {UpsertReactionCall(*m, actor, emoji, intOf(p.if_contains("timestamp_ms")))};
    }
    case kEditMessage: {
      const WorldMessage* old = world_.Message(stringOf(p.if_contains("message_id")));
      if (!old || old->sender != kAccountID) return {};
      auto m = world_.Edit(old->id, stringOf(p.if_contains("text")));
      if (!m.ok()) return {};
      return {EditCall(*m)};
    }
    case kDeleteMessage: {
      const WorldMessage* old = world_.Message(stringOf(p.if_contains("message_id")));
      if (!old || old->sender != kAccountID) return {};
      auto m = world_.Unsend(old->id);
      if (!m.ok()) return {};
      return {UnsendCall(*m)};
    }
    case kThreadMarkRead: {
      auto t = world_.MarkRead(intOf(p.if_contains("thread_id")), intOf(p.if_contains("last_read_watermark_ts")));
      if (!t.ok()) return {};
      return {MarkThreadReadCall(t->key, t->read_watermark_ms)};
    }
    case kFetchMessages: {
      int64_t thread = intOf(p.if_contains("thread_key"));
      auto page = world_.Page(thread, intOf(p.if_contains("reference_timestamp_ms")),
                              stringOf(p.if_contains("reference_message_id")), options_.page_size);
      if (!page.ok()) return {};
      return PageCalls(*page, *world_.Thread(thread));
    }
    case kFetchThreads:
      return threadList();
    default:
      return {};
  }
}

Calls Simulator::inboxSnapshot() const {
  Calls calls;
  size_t threads = 0;
  for (const WorldThread& t : world_.Threads()) {
    if (++threads > kMaxListedThreads) break;
    auto page = world_.Page(t.key, 0, "", kSnapshotMessages);
    if (t.messages.empty() || !page.ok()) {
      calls.push_back(ThreadCall(t));
      continue;
    }
    Calls more = PageCalls(*page, t);
    calls.insert(calls.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return calls;
}

Result<Calls> Simulator::ensureThread(int64_t key) {
  if (world_.Thread(key)) return Calls{};
  auto t = world_.AddThread(key, fmt::format("Thread {}", key), kOneToOne);
  if (!t.ok()) return t.error();
  return Calls{ThreadCall(*t)};
}

Calls Simulator::threadList() const {
  Calls calls;
  for (const WorldThread& t : world_.Threads()) {
    if (calls.size() >= kMaxListedThreads) break;
    calls.push_back(ThreadCall(t));
  }
  return calls;
}

// ---- database syncs --------------------------------------------------------

std::optional<testsupport::LSAnswer> Simulator::answerSync(const testsupport::LSRequestSeen& r,
                                                           const socket::DatabaseQuery& q) {
  if (r.connection != peer_->Connections()) return std::nullopt;  // a connection already replaced
  std::optional<core::Duration> stall;
  {
    std::lock_guard lk(mu_);
    if (auto d = drop_.find(r.database); d != drop_.end()) {
      if (--d->second <= 0) drop_.erase(d);
      return std::nullopt;
    }
    if (auto s = stall_.find(r.database); s != stall_.end()) {
      stall = s->second;
      stall_.erase(s);
    }
  }
  if (stall && scheduler_->After(*stall, [this, r, q] { sendSyncAnswer(r, q); })) return std::nullopt;
  sendSyncAnswer(r, q);
  return std::nullopt;
}

void Simulator::sendSyncAnswer(const testsupport::LSRequestSeen& r, const socket::DatabaseQuery& q) {
  const int64_t db = r.database;
  std::lock_guard deliver(deliver_mu_);
  SyncAnswerSent sent{r.connection, db};
  Calls middle;
  {
    std::lock_guard lk(mu_);
    // A database past the cap is answered as an empty one and not followed.
    SyncLog spare;
    SyncLog& log = logs_.count(db) || logs_.size() < kMaxDatabases ? logs_[db] : spare;
    std::optional<int64_t> seq;
    if (q.last_applied_cursor) seq = SeqOfCursor(db, *q.last_applied_cursor);
    sent.fresh = r.envelope.type == socket::kRequestTypeSyncParams || !seq || *seq > log.head;
    sent.after = sent.fresh ? log.head : std::max(*seq, log.delivered);
    // Changes trimmed from the log are gone; the client gets what is left.
    if (!log.changes.empty()) sent.after = std::max(sent.after, log.changes.front().seq - 1);
    sent.through = std::min(log.head, sent.after + kMaxChangesPerAnswer);
    if (sent.fresh && db == 1) middle = inboxSnapshot();
    for (const Change& c : log.changes) {
      if (c.seq > sent.after && c.seq <= sent.through) middle.insert(middle.end(), c.calls.begin(), c.calls.end());
    }
  }
  Calls calls = framed(SyncBlockCalls(db, q.last_applied_cursor, CursorOf(db, sent.through), db == 2), middle);
  if (peer_->Answer(r.connection, r.stream, r.envelope.request_id, AnswerOf(calls))) return;
  std::lock_guard lk(mu_);
  if (auto it = logs_.find(db); it != logs_.end()) {
    it->second.delivered = std::max(it->second.delivered, sent.through);
    it->second.synced_connection = r.connection;
  }
  if (answers_.size() >= kMaxAnswersKept) answers_.erase(answers_.begin());
  answers_.push_back(sent);
}

// ---- controls ----------------------------------------------------------------

Result<Injected> Simulator::deliver(const Mutate& mutate) {
  std::lock_guard deliver_lock(deliver_mu_);
  Injected out;
  Calls calls;
  bool can_push = false;
  {
    std::lock_guard lk(mu_);
    CORVANE_RETURN_IF_ERROR(mutate(calls, out));
    SyncLog& log = logs_[1];
    out.seq = ++log.head;
    log.changes.push_back({out.seq, calls});
    if (log.changes.size() > kMaxLogChanges) log.changes.pop_front();
    // Only a client that has everything before this change may get it
    // pushed; otherwise its next sync brings both in order.
    can_push = log.synced_connection != 0 && log.synced_connection == peer_->Connections() &&
               log.delivered == out.seq - 1;
  }
  if (!can_push) return out;
  Calls push = framed(SyncBlockCalls(1, CursorOf(1, out.seq - 1), CursorOf(1, out.seq), false), calls);
  if (peer_->Push(1, AnswerOf(push))) return out;
  std::lock_guard lk(mu_);
  logs_[1].delivered = out.seq;
  out.pushed = true;
  return out;
}

Result<Injected> Simulator::InjectMessage(int64_t thread, int64_t sender, const std::string& text) {
  return deliver([&](Calls& calls, WorldMessage& touched) -> Error {
    auto made = ensureThread(thread);
    if (!made.ok()) return made.error();
    auto m = world_.AddMessage(thread, sender, text);
    if (!m.ok()) return m.error();
    calls = std::move(*made);
    calls.push_back(InsertMessageCall(*m));
    touched = *m;
    return Error();
  });
}

Result<Injected> Simulator::InjectEdit(const std::string& message_id, const std::string& text) {
  return deliver([&](Calls& calls, WorldMessage& touched) -> Error {
    auto m = world_.Edit(message_id, text);
    if (!m.ok()) return m.error();
    calls = {EditCall(*m)};
    touched = *m;
    return Error();
  });
}

Result<Injected> Simulator::InjectUnsend(const std::string& message_id) {
  return deliver([&](Calls& calls, WorldMessage& touched) -> Error {
    auto m = world_.Unsend(message_id);
    if (!m.ok()) return m.error();
    calls = {UnsendCall(*m)};
    touched = *m;
    return Error();
  });
}

Result<Injected> Simulator::InjectReaction(const std::string& message_id, int64_t actor, const std::string& emoji) {
  return deliver([&](Calls& calls, WorldMessage& touched) -> Error {
    const WorldMessage* old = world_.Message(message_id);
    if (emoji.empty() && old && !old->unsent && !old->reactions.count(actor)) {
      return Error::Format("metasim: {} has no reaction on {}", actor, message_id);
    }
    auto m = world_.React(message_id, actor, emoji);
    if (!m.ok()) return m.error();
    calls = {emoji.empty() ? DeleteReactionCall(*m, actor) : UpsertReactionCall(*m, actor, emoji, world_.NowMs())};
    touched = *m;
    return Error();
  });
}

Result<Injected> Simulator::InjectReadReceipt(int64_t thread, int64_t reader, int64_t watermark_ms) {
  return deliver([&](Calls& calls, WorldMessage& touched) -> Error {
    const WorldThread* t = world_.Thread(thread);
    if (!t) return Error::Format("metasim: no thread {}", thread);
    int64_t now = world_.NowMs();
    if (watermark_ms == 0) watermark_ms = t->messages.empty() ? now : t->messages.back().timestamp_ms;
    calls = {ReadReceiptCall(thread, reader, watermark_ms, now)};
    return Error();
  });
}

Result<Injected> Simulator::InjectThread(int64_t key, const std::string& name, int64_t type) {
  return deliver([&](Calls& calls, WorldMessage& touched) -> Error {
    auto t = world_.AddThread(key, name, type);
    if (!t.ok()) return t.error();
    calls = {ThreadCall(*t)};
    return Error();
  });
}

Error Simulator::InjectTyping(int64_t thread, int64_t sender, bool typing) {
  std::lock_guard deliver_lock(deliver_mu_);
  {
    std::lock_guard lk(mu_);
    if (!world_.Thread(thread)) return Error::Format("metasim: no thread {}", thread);
    const int synced = logs_[1].synced_connection;
    if (synced == 0 || synced != peer_->Connections()) {
      return Error::New("metasim: no client connected");
    }
  }
  if (Error e = peer_->Push(1, AnswerOf({TypingCall(thread, sender, typing)}))) {
    return Error::Wrap(e, "metasim: typing not pushed");
  }
  return Error();
}

Result<int64_t> Simulator::SeedHistory(int64_t thread, int64_t count, int64_t sender) {
  std::lock_guard lk(mu_);
  return world_.SeedHistory(thread, count, sender);
}

void Simulator::CloseWebsocket(uint16_t code) {
  {
    std::lock_guard lk(mu_);
    // Nothing more is pushed on the closing connection.
    for (auto& [db, log] : logs_) log.synced_connection = 0;
  }
  peer_->CloseCurrent(code);
}

Error Simulator::StallSync(int64_t database, core::Duration delay) {
  if (delay <= core::Duration::zero() || delay > std::chrono::minutes(10)) {
    return Error::New("metasim: a stall lasts 1 ms to 10 minutes");
  }
  std::lock_guard lk(mu_);
  if (!stall_.count(database) && stall_.size() >= kMaxDatabases) return Error::New("metasim: too many stalls");
  stall_[database] = delay;
  return Error();
}

Error Simulator::DropSync(int64_t database) {
  std::lock_guard lk(mu_);
  if (!drop_.count(database) && drop_.size() >= kMaxDatabases) return Error::New("metasim: too many drops");
  int& n = drop_[database];
  n = std::min(n + 1, 1000);
  return Error();
}

Error Simulator::RefuseConnections(core::Duration period, int status) {
  if (period <= core::Duration::zero() || period > std::chrono::hours(1)) {
    return Error::New("metasim: a refusal lasts 1 ms to 1 hour");
  }
  if (status < 400 || status > 599) return Error::New("metasim: refuse with a status of 400 to 599");
  int64_t generation;
  {
    std::lock_guard lk(mu_);
    generation = ++refusal_;
  }
  testsupport::FakeDgwScript refusing = base_script_;
  refusing.refuse_status = status;
  server_->SetScript(refusing);
  bool scheduled = scheduler_->After(period, [this, generation] {
    std::lock_guard lk(mu_);
    // A later refusal owns the end.
    if (refusal_ == generation) server_->SetScript(base_script_);
  });
  if (!scheduled) {
    server_->SetScript(base_script_);
    return Error::New("metasim: too many pending faults");
  }
  return Error();
}

void Simulator::AcceptConnections() {
  std::lock_guard lk(mu_);
  ++refusal_;  // a pending end of a refusal no longer applies
  server_->SetScript(base_script_);
}

// ---- observation ---------------------------------------------------------------

bool Simulator::WaitConnections(int n, core::Duration timeout) { return peer_->WaitConnections(n, timeout); }

bool Simulator::WaitDatabaseStream(int64_t database, core::Duration timeout) {
  auto deadline = core::SteadyClock::now() + timeout;
  while (core::SteadyClock::now() < deadline) {
    {
      std::lock_guard lk(mu_);
      auto it = logs_.find(database);
      int synced = it == logs_.end() ? 0 : it->second.synced_connection;
      if (synced != 0 && synced == peer_->Connections()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<WorldThread> Simulator::Threads() const {
  std::lock_guard lk(mu_);
  return world_.Threads();
}

std::optional<WorldThread> Simulator::Thread(int64_t key) const {
  std::lock_guard lk(mu_);
  const WorldThread* t = world_.Thread(key);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<WorldMessage> Simulator::Message(const std::string& id) const {
  std::lock_guard lk(mu_);
  const WorldMessage* m = world_.Message(id);
  if (!m) return std::nullopt;
  return *m;
}

std::vector<SyncAnswerSent> Simulator::SyncAnswers() const {
  std::lock_guard lk(mu_);
  return answers_;
}

std::vector<int64_t> Simulator::GraphQLSyncs() const {
  std::lock_guard lk(mu_);
  return graphql_syncs_;
}

std::string Simulator::HeadCursor(int64_t database) const {
  std::lock_guard lk(mu_);
  auto it = logs_.find(database);
  return CursorOf(database, it == logs_.end() ? 0 : it->second.head);
}

}  // namespace corvane::metasim
