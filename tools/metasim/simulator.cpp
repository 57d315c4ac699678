/*
 * Plays a chat service for a client under test: one local server hands out the message page and
 * answers GraphQL, registration, media, E2EE and websocket requests from a world held in memory.
 * Client tasks change that world and get their rows back directly, while injected changes go
 * through deliver, which logs them under a sequence number and pushes them if the client is up to
 * date. Otherwise sendSyncAnswer replays the log from the client's cursor. mu_ covers the world,
 * the logs and the planned faults; deliver_mu_ is taken before it and held while sending, so
 * answers and pushes leave in sequence order.
 */
#include "metasim/simulator.h"

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/json.h"
#include "metasim/wire.h"
#include "support/test_ca.h"

namespace corvane::metasim {

using core::Error;
using core::Result;

// Runs functions after a delay on one thread of its own; at most kMaxPending
// wait at a time. Destroying it drops what has not run and joins the thread.
class Scheduler {
 public:
  // At this bound After refuses, and the callers fall back: answerSync answers at once,
  // RefuseConnections takes its refusal back.
  static constexpr size_t kMaxPending = 256;

  Scheduler() : thread_([this] { run(); }) {}
  // Blocks until a function that is already running returns, so a scheduled function must not
  // destroy its own scheduler.
  ~Scheduler() {
    {
      // Setting the flag under the lock keeps the worker from missing it between its test of stop_
      // and its wait.
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // False means the queue is full and f is dropped without running.
  bool After(core::Duration delay, std::function<void()> f) {
    {
      std::lock_guard lk(mu_);
      if (pending_.size() >= kMaxPending) return false;
      // The map is ordered by due time, and functions due at the same instant keep the order in
      // which they were added.
      pending_.emplace(core::SteadyClock::now() + delay, std::move(f));
    }
    // The worker may be sleeping towards a later deadline than the new entry's, so it has to look
    // at the front again.
    cv_.notify_all();
    return true;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (pending_.empty()) {
        // No predicate is needed: after any wakeup, spurious ones included, the loop tests stop_
        // and the queue afresh.
        cv_.wait(lk);
        continue;
      }
      auto first = pending_.begin();
      if (core::SteadyClock::now() < first->first) {
        // The deadline is read from the map entry while the lock is released. The entry stays put,
        // because run is the one place that erases and new insertions do not move multimap nodes.
        cv_.wait_until(lk, first->first);
        continue;
      }
      // The function is taken out and its entry erased before unlocking, so it runs without mu_
      // and may itself call After.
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
  // Declared last so that the lock, the condition, the queue and the flag exist before the
  // constructor starts the thread that uses them.
  std::thread thread_;
};

namespace {

// Changes one sync answer carries at most; the client asks again for the
// rest, since the answer's cursor is not the newest.
constexpr int64_t kMaxChangesPerAnswer = 500;
// Bounds the record kept for SyncAnswers; the oldest entry makes room for the newest.
constexpr size_t kMaxAnswersKept = 1024;
// Databases followed, stalled or dropped at a time (the client syncs four).
constexpr size_t kMaxDatabases = 64;
// Newest messages per thread in the inbox of a fresh sync.
constexpr size_t kSnapshotMessages = 5;

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("metasim: cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, since an empty one matches at every position.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// Strict readers: a member of another kind reads as empty (the inspector
// has recorded the violation).
std::string stringOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Fractions, numbers in quotes and values beyond int64_t also read as 0, which callers such as the
// send task then treat as missing.
int64_t intOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : 0;
}

// [first block, middle..., closing block]
Calls framed(Calls block, const Calls& middle) {
  // The block needs at least one call, as the insertion point is one past its first. A block [A,
  // B] with middle [x, y] becomes [A, x, y, B].
  block.insert(block.begin() + 1, middle.begin(), middle.end());
  return block;
}

}  // namespace

// Database 1 at sequence 7 gives "metasim:1:7"; SeqOfCursor reads the number back.
std::string CursorOf(int64_t database, int64_t seq) { return fmt::format("metasim:{}:{}", database, seq); }

// Gives nothing for a cursor of another database or another form, which sendSyncAnswer then treats
// as a fresh sync. The limit of 18 digits keeps the sum below 10^18, so it cannot overflow
// int64_t.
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

// Reads the database number from the text of a form body without parsing the JSON. The escaped
// spelling is tried first, then the plain one; the digits must follow the colon directly, and 0
// comes back when the key or the digits are missing.
int64_t GraphQLDatabase(const std::string& form_body) {
  std::string decoded = FormDecode(form_body);
  // The inner request travels as JSON text inside JSON: its quotes escaped.
  for (std::string_view key : {std::string_view(R"(\"database\":)"), std::string_view(R"("database":)")}) {
    auto p = decoded.find(key);
    if (p == std::string::npos) continue;
    int64_t db = 0;
    // Reading stops once the number reaches 2^40, so one more digit can never overflow: the
    // largest result is just under 10 * 2^40.
    for (size_t i = p + key.size(); i < decoded.size() && decoded[i] >= '0' && decoded[i] <= '9' && db < (1LL << 40); ++i) {
      db = db * 10 + (decoded[i] - '0');
    }
    return db;
  }
  return 0;
}

// Wraps an answer as the GraphQL endpoint returns it: one dependency entry for each name in a.sp,
// in order, then the payload. The text starts with "for (;;);", so a reader has to strip that
// before parsing the rest as JSON.
std::string GraphQLAnswer(const testsupport::LSAnswer& a) {
  std::string deps = "[";
  for (size_t i = 0; i < a.sp.size(); ++i) {
    if (i) deps += ",";
    deps += fmt::format(R"({{"name":{},"value":{{"__dr":{}}}}})", wire::Text(a.sp[i]), wire::Text(wire::TableOf(a.sp[i])));
  }
  deps += "]";
  return fmt::format(R"(for (;;);{{"data":{{"viewer":{{"lightspeed_web_request":{{"dependencies":{},"payload":{}}}}}}}}})",
                     deps, wire::Text(a.payload));
}

// Renames the prefetched streams of preloader `id` (every mention of the id
// except the preloaders' own "preloaderID" members).
static void renamePrefetchedStreams(std::string& page, const std::string& id, const std::string& other) {
  // The quotes are part of the pattern, so a longer id that merely contains this one is left
  // alone.
  const std::string quoted = "\"" + id + "\"";
  const std::string own = "\"preloaderID\":";
  for (size_t at = page.find(quoted); at != std::string::npos; at = page.find(quoted, at + 1)) {
    // The preloader keeps its own id and so goes on waiting for a stream that no longer bears that
    // name.
    if (at >= own.size() && page.compare(at - own.size(), own.size(), own) == 0) continue;
    page.replace(at + 1, id.size(), other);
  }
}

Simulator::Simulator() = default;

// Builds the parts in dependency order and opens the server to clients as its last step. The
// options are checked before anything listens; a later failure destroys the half-built simulator,
// which is why the destructor tests peer_ and chat_ for null.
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
  // The options are moved from here, so the rest of the function has to read s->options_.
  s->options_ = std::move(options);
  (void)s->world_.AddThread(5, "Friend", kOneToOne);
  (void)s->world_.AddThread(6, "Group", kGroup);
  (void)s->world_.AddMessage(5, kFriendID, "hello from the simulator");

  // The callbacks below keep this raw pointer. It stays valid when the caller moves the returned
  // unique_ptr, since the object itself does not move.
  Simulator* self = s.get();
  // The server listens at once, but the page needs its port: until the
  // page and the peer are ready, upgrades are refused and nothing is
  // answered. Installing the scripts afterwards (under the server's and the
  // peer's locks) also publishes what they read to their threads.
  testsupport::FakeDgwScript starting;
  starting.refuse_status = 503;
  starting.raw_messages = true;
  // Port and Host read the server, so each step that needs the address has to come after this one.
  s->server_ = std::make_unique<testsupport::FakeDgwServer>(starting, s->options_.port);
  // Done before the inspector and the registration are built, because both are given the page text
  // and should see the real address.
  replaceAll(s->page_, "{{BASE}}", "https://" + s->Host());
  s->inspector_ = std::make_unique<Inspector>(ReadPageFacts(s->page_), s->options_.platform, "https://" + s->Host());
  s->peer_ = std::make_unique<metasim::Peer>(*s->server_, *s->inspector_,
                                             [self](const PeerRequest& r) { self->onRequest(r); });
  s->registration_ = NewRegistrationForPage(s->page_, kAccountID, "https://" + s->Host(),
                                            s->options_.platform == "messenger");
  ChatServer::Options chat;
  chat.account = kAccountID;
  chat.host = "127.0.0.1";
  chat.ca_key_pem = testsupport::TestCA::Get().ca_key_pem;
  chat.media_host = s->Host();
  chat.base_url = "https://" + s->Host();
  s->chat_ = std::make_unique<ChatServer>(*s->server_, *s->registration_, chat);
  // Devices and friends are added while upgrades are still refused, so a client finds them in
  // place when it first connects.
  if (s->options_.own_second_device) CORVANE_RETURN_IF_ERROR(s->chat_->AddOwnDevice());
  for (const auto& [user, devices] : s->options_.e2ee_friends) CORVANE_RETURN_IF_ERROR(s->chat_->AddFriend(user, devices));
  {
    const std::string base = "https://" + s->Host();
    s->media_ = std::make_unique<MediaSide>([self](std::string v) { self->inspector_->Violation(std::move(v)); },
                                            kAccountID, base,
                                            base + (s->options_.platform == "messenger" ? "/t/" : "/messages/t/"));
  }
  s->scheduler_ = std::make_unique<Scheduler>();
  s->base_script_.raw_messages = true;
  // The script is kept in base_script_ because RefuseConnections copies it and later puts it back.
  s->base_script_.plain_http = [self](const dgw::PlainHttpRequest& r) { return self->serveHttp(r); };
  // E2EE media uploads reach the protocol's object bound.
  s->base_script_.plain_max_body = 104857600 + 4096;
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
  if (chat_) chat_->Stop();
  // The peer was built on the server and the inspector, so it goes before both.
  peer_.reset();
  server_.reset();
  inspector_.reset();
}

uint16_t Simulator::Port() const { return server_->Port(); }

std::string Simulator::Host() const { return fmt::format("127.0.0.1:{}", Port()); }

const std::string& Simulator::CaPem() const { return testsupport::TestCA::Get().ca_cert_pem; }

// Builds the client's start parameters as JSON. A positive timeout such as 5000 adds
// "syncTimeoutMs":5000 inside endpointOverride; 0 or less leaves the member out, so the client's
// own default holds.
std::string Simulator::NewClientParams(int64_t sync_timeout_ms) const {
  std::string timeout = sync_timeout_ms > 0 ? fmt::format(R"(,"syncTimeoutMs":{})", sync_timeout_ms) : "";
  return fmt::format(
      R"({{"platform":{},"cookies":{{"c_user":"{}","xs":"metasim-session"}},"e2eeMemoryOnly":true,)"
      R"("endpointOverride":{{"host":{},"caPem":{}{}}}}})",
      core::ToJson(options_.platform), kAccountID, core::ToJson(Host()), core::ToJson(CaPem()), timeout);
}

// Offers a request to the media side first, then to the registration, and matches the remaining
// paths itself. The first that answers wins, and what nobody takes ends as 404.
dgw::PlainHttpResponse Simulator::serveHttp(const dgw::PlainHttpRequest& r) {
  if (auto a = media_->Serve(r)) return std::move(*a);
  if (auto a = registration_->Serve({r.method, r.target.substr(0, r.target.find('?')), r.headers, r.body}))
    return {a->status, {{"Content-Type", a->content_type}}, a->body};
  // Without a question mark find gives npos, and substr then keeps the whole target.
  std::string path = r.target.substr(0, r.target.find('?'));
  if (path.starts_with("/e2ee/upload/")) return chat_->ServeUpload(r);
  // E2EE media: the object id is the capability; no authorization.
  if (r.method == "GET" && path.starts_with("/e2ee/m/")) {
    // The prefix "/e2ee/m/" is 8 characters long, so the rest of the path is the object id.
    if (auto m = chat_->Media(path.substr(8))) return {200, {{"Content-Type", "application/octet-stream"}}, *m};
    return {404, {{"Content-Type", "text/plain"}}, "no such object"};
  }
  bool page = path == "/" || path == "/messages" || path.starts_with("/messages/") || path.starts_with("/t/");
  if (r.method == "GET" && page) return {200, {{"Content-Type", "text/html; charset=utf-8"}}, page_};
  if (r.method == "POST" && path == "/api/graphql/") {
    auto q = inspector_->GraphQL(r);
    // A request the inspector cannot read still gets an answer, for database 0.
    const int64_t db = q ? q->database : 0;
    std::string head;
    {
      std::lock_guard lk(mu_);
      if (graphql_syncs_.size() >= 1024) graphql_syncs_.erase(graphql_syncs_.begin());
      graphql_syncs_.push_back(db);
      auto it = logs_.find(db);
      // The answer carries no rows, just the sync block up to the newest sequence number, or 0 for
      // a database that has no log yet.
      head = CursorOf(db, it == logs_.end() ? 0 : it->second.head);
    }
    issue(db, head);
    auto a = AnswerOf(SyncBlockCalls(db, std::nullopt, head, db == 2));
    return {200, {{"Content-Type", "application/json"}}, GraphQLAnswer(a)};
  }
  return {404, {{"Content-Type", "text/plain"}}, "not found"};
}

// ---- the client's tasks ----------------------------------------------------

void Simulator::onRequest(const PeerRequest& r) {
  switch (r.envelope.type) {
    case kTaskBatch:
      answerTasks(r);
      return;
    case kStatelessTask:
      (void)inspector_->StatelessTask(r.envelope.payload);  // typing is not kept
      return;
    case kSyncWithParams:
    case kSyncWithCursor:
      // A sync that the inspector cannot make out is left without a reply.
      if (auto q = inspector_->SocketSync(r.envelope.type, r.envelope.payload)) {
        peer_->Follow(r.connection, r.stream, q->database);
        answerSync(r, *q);
      }
      return;
    default:
      return;  // the inspector recorded the unknown type
  }
}

void Simulator::answerTasks(const PeerRequest& r) {
  Calls calls;
  // The rows of all tasks in the batch are joined in task order into one response under the
  // batch's request id. A refused task adds nothing, so a batch of refused tasks is still
  // answered.
  for (const TaskSeen& t : inspector_->TaskBatch(r.envelope.payload)) {
    Calls more = answerTask(t);
    calls.insert(calls.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  testsupport::LSAnswer a = AnswerOf(calls);
  (void)peer_->Answer(r.connection, r.stream, wire::PublishResponse(r.envelope.request_id, a.payload, a.sp));
}

Calls Simulator::answerTask(const TaskSeen& task) {
  const boost::json::object& p = task.payload;
  // Held for one task at a time, so an injected change may land between two tasks of a batch. The
  // rows made here go into the answer alone and not into the log, so a task does not advance the
  // sync cursor.
  std::lock_guard lk(mu_);
  // A task the world refuses (unknown thread or message, someone else's
  // message, a bound reached) is answered with no rows, as Meta leaves a
  // failed task unconfirmed.
  switch (task.label) {
    case kLabelSendMessage: {
      std::string otid = stringOf(p, "otid");
      int64_t thread = intOf(p, "thread_id");
      if (otid.empty() || thread <= 0) return {};
      // An unknown thread is created on the fly, and its row then precedes the message that refers
      // to it.
      auto calls = ensureThread(thread);
      if (!calls.ok()) return {};
      auto m = world_.AddMessage(thread, kAccountID, stringOf(p, "text"), otid);
      if (!m.ok()) return {};
      // Uploaded pictures named by the send travel as blob rows.
      std::vector<WorldAttachment> attached;
      if (const boost::json::value* ids = p.if_contains("attachment_fbids"); ids && ids->is_array()) {
        for (const boost::json::value& v : ids->as_array()) {
          if (!v.is_int64()) continue;
          auto up = media_->Upload(v.as_int64());
          // Ids that are unknown or not pictures are passed over; the message itself is still
          // sent.
          if (!up || !up->mime_type.starts_with("image/")) continue;
          attached.push_back({std::to_string(up->id), 2, MediaSide::URLOf(fmt::format("upload-{}", up->id)),
                              up->mime_type, up->filename});
        }
      }
      if (!attached.empty()) {
        // Attach hands back the message with its attachments, which replaces the copy used for the
        // rows below. If it fails, the message goes out without them.
        if (auto with = world_.Attach(m->id, std::move(attached)); with.ok()) *m = std::move(*with);
      }
      calls->push_back(InsertMessageCall(*m));
      for (Call& c : AttachmentCalls(*m)) calls->push_back(std::move(c));
      // Comes last, after the rows of the stored message and its attachments.
      calls->push_back(ReplaceOptimisticCall(*m));
      return std::move(*calls);
    }
    case kLabelSendReaction: {
      std::string emoji = stringOf(p, "reaction");
      int64_t actor = intOf(p, "actor_id");
      auto m = world_.React(stringOf(p, "message_id"), actor, emoji);
      if (!m.ok()) return {};
      // An empty emoji is how a client takes its reaction back.
      if (emoji.empty()) return {DeleteReactionCall(*m, actor)};
      return {UpsertReactionCall(*m, actor, emoji, intOf(p, "timestamp_ms"))};
    }
    case kLabelEditMessage: {
      // The pointer leads into the world and is good only while mu_ is held. The account may edit
      // nothing but its own messages.
      const WorldMessage* old = world_.Message(stringOf(p, "message_id"));
      if (!old || old->sender != kAccountID) return {};
      auto m = world_.Edit(old->id, stringOf(p, "text"));
      if (!m.ok()) return {};
      return {EditCall(*m)};
    }
    case kLabelDeleteMessage: {
      const WorldMessage* old = world_.Message(stringOf(p, "message_id"));
      if (!old || old->sender != kAccountID) return {};
      auto m = world_.Unsend(old->id);
      if (!m.ok()) return {};
      return {UnsendCall(*m)};
    }
    case kLabelThreadMarkRead: {
      auto t = world_.MarkRead(intOf(p, "thread_id"), intOf(p, "last_read_watermark_ts"));
      if (!t.ok()) return {};
      // Reports the watermark the world holds after the call, which need not be the one the client
      // asked for.
      return {MarkThreadReadCall(t->key, t->read_watermark_ms)};
    }
    case kLabelFetchMessages: {
      int64_t thread = intOf(p, "thread_key");
      auto page = world_.Page(thread, intOf(p, "reference_timestamp_ms"),
                              stringOf(p, "reference_message_id"), options_.page_size);
      if (!page.ok()) return {};
      // Dereferencing the thread relies on Page having refused an unknown key just above.
      return PageCalls(*page, *world_.Thread(thread));
    }
    case kLabelFetchThreads:
      return threadList();
    default:
      return {};
  }
}

// Rows for a fresh inbox, to be built with mu_ held: a bare thread row for a thread without
// messages, and a short page of the newest ones for the others.
Calls Simulator::inboxSnapshot() const {
  Calls calls;
  size_t threads = 0;
  for (const WorldThread& t : world_.Threads()) {
    // Threads are counted here rather than calls, since one thread can add many calls.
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

// Returns the rows that announce the thread: none if it exists, one if it was just created.
// Callers put them ahead of the message's rows and must hold mu_.
Result<Calls> Simulator::ensureThread(int64_t key) {
  if (world_.Thread(key)) return Calls{};
  auto t = world_.AddThread(key, fmt::format("Thread {}", key), kOneToOne);
  if (!t.ok()) return t.error();
  return Calls{ThreadCall(*t)};
}

Calls Simulator::threadList() const {
  Calls calls;
  for (const WorldThread& t : world_.Threads()) {
    // Each thread adds exactly one call, so the number of calls is the number of threads.
    if (calls.size() >= kMaxListedThreads) break;
    calls.push_back(ThreadCall(t));
  }
  return calls;
}

// ---- database syncs --------------------------------------------------------

void Simulator::answerSync(const PeerRequest& r, const SyncQuery& q) {
  // The count of connections so far doubles as the number of the current one: a request from
  // connection 1 is ignored once a second has been made.
  if (r.connection != peer_->Connections()) return;  // a connection already replaced
  std::optional<core::Duration> stall;
  {
    std::lock_guard lk(mu_);
    if (auto d = drop_.find(q.database); d != drop_.end()) {
      // Two calls to DropSync leave a count of 2: the first sync lowers it to 1 and the second
      // removes the entry, so the third is answered. A dropped sync does not use up a planned
      // stall.
      if (--d->second <= 0) drop_.erase(d);
      return;
    }
    if (auto s = stall_.find(q.database); s != stall_.end()) {
      stall = s->second;
      // A stall applies to a single sync, so it is removed as soon as it is picked up.
      stall_.erase(s);
    }
  }
  // The request and the query are captured by value because the delayed call outlives this one.
  // With a full scheduler the answer goes out at once instead of being lost.
  if (stall && scheduler_->After(*stall, [this, r, q] { sendSyncAnswer(r, q); })) return;
  sendSyncAnswer(r, q);
}

// Has to run before the bytes are sent, so that the inspector already knows a cursor when the
// client sends it back.
void Simulator::issue(int64_t database, const std::string& next) {
  inspector_->Issued(database, next);
  inspector_->Told(database, database == 2, database == 2 ? 2 : 1);
}

void Simulator::sendSyncAnswer(const PeerRequest& r, const SyncQuery& q) {
  const int64_t db = q.database;
  // Held until the answer is out and recorded. Otherwise deliver could push change 8 ahead of an
  // answer that ends at 7.
  std::lock_guard deliver(deliver_mu_);
  SyncAnswerSent sent{r.connection, db};
  Calls middle;
  {
    std::lock_guard lk(mu_);
    // A database past the cap is answered as an empty one and not followed.
    SyncLog spare;
    // The count test lets a database that already has a log keep it even when the map is full.
    SyncLog& log = logs_.count(db) || logs_.size() < kMaxDatabases ? logs_[db] : spare;
    std::optional<int64_t> seq;
    if (q.cursor) seq = SeqOfCursor(db, *q.cursor);
    // A cursor ahead of the log, say 9 when the head is 4, cannot be continued from and counts as
    // fresh too.
    sent.fresh = q.with_params || !seq || *seq > log.head;
    // A fresh sync starts at the head, as the snapshot below already shows the present state. A
    // resumed one starts after the later of its cursor and what was delivered: with cursor 3 and
    // delivered 5 the replay begins at 6.
    sent.after = sent.fresh ? log.head : std::max(*seq, log.delivered);
    // Changes trimmed from the log are gone; the client gets what is left.
    if (!log.changes.empty()) sent.after = std::max(sent.after, log.changes.front().seq - 1);
    // With the head at 1200 and a start after 100, this answer ends at 600, and its cursor of 600
    // leads the client to ask for the rest.
    sent.through = std::min(log.head, sent.after + kMaxChangesPerAnswer);
    if (sent.fresh && db == 1) middle = inboxSnapshot();
    for (const Change& c : log.changes) {
      if (c.seq > sent.after && c.seq <= sent.through) middle.insert(middle.end(), c.calls.begin(), c.calls.end());
    }
  }
  const std::string next = CursorOf(db, sent.through);
  issue(db, next);
  testsupport::LSAnswer a = AnswerOf(framed(SyncBlockCalls(db, q.cursor, next, db == 2), middle));
  // A failed send leaves the delivered mark alone, so the next sync offers the same changes again.
  if (peer_->Answer(r.connection, r.stream, wire::PublishResponse(r.envelope.request_id, a.payload, a.sp))) return;
  std::lock_guard lk(mu_);
  // Looked up rather than indexed, so that a database past the cap does not gain a log here.
  if (auto it = logs_.find(db); it != logs_.end()) {
    it->second.delivered = std::max(it->second.delivered, sent.through);
    // Marks this connection as synced, which deliver and InjectTyping require before they push to
    // it.
    it->second.synced_connection = r.connection;
  }
  if (answers_.size() >= kMaxAnswersKept) answers_.erase(answers_.begin());
  answers_.push_back(sent);
}

// ---- controls ----------------------------------------------------------------

Result<Injected> Simulator::deliver(const Mutate& mutate) {
  // Applies one injected change and logs it, then pushes it if the client can take it. The mutate
  // callback runs with mu_ held, so it may use world_ directly; it fills in the rows and the
  // message touched.
  std::lock_guard deliver_lock(deliver_mu_);
  Injected out;
  Calls calls;
  bool can_push = false;
  {
    std::lock_guard lk(mu_);
    // A refused change returns before the head moves, so it uses up no sequence number.
    CORVANE_RETURN_IF_ERROR(mutate(calls, out));
    SyncLog& log = logs_[1];
    out.seq = ++log.head;
    log.changes.push_back({out.seq, calls});
    // Once old changes are trimmed, sendSyncAnswer raises its starting point to just before the
    // oldest one left.
    if (log.changes.size() > kMaxLogChanges) log.changes.pop_front();
    // Only a client that has everything before this change may get it
    // pushed; otherwise its next sync brings both in order.
    can_push = log.synced_connection != 0 && log.synced_connection == peer_->Connections() &&
               log.delivered == out.seq - 1;
  }
  // Not an error: the change stays in the log for the next sync. With the head now at 8 and
  // delivered at 6, change 7 is still owed, so 8 must wait.
  if (!can_push) return out;
  issue(1, CursorOf(1, out.seq));
  // The block runs from the preceding cursor to the new one, which joins on to the position the
  // client holds.
  testsupport::LSAnswer a = AnswerOf(framed(SyncBlockCalls(1, CursorOf(1, out.seq - 1), CursorOf(1, out.seq), false), calls));
  // A failed push is not reported as an error either; pushed stays false and the logged change
  // goes out with a later sync.
  if (peer_->PushRaw(1, wire::PublishResponse(0, a.payload, a.sp))) return out;
  std::lock_guard lk(mu_);
  // The mark cannot have moved since the check above, because each place that advances it holds
  // deliver_mu_.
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
    // This is the message part of deliver's result; the sequence number and the pushed flag are
    // set by deliver itself.
    touched = *m;
    return Error();
  });
}

Result<Injected> Simulator::InjectImage(int64_t thread, int64_t sender, const std::string& caption) {
  return deliver([&](Calls& calls, WorldMessage& touched) -> Error {
    auto made = ensureThread(thread);
    if (!made.ok()) return made.error();
    auto m = world_.AddMessage(thread, sender, caption);
    if (!m.ok()) return m.error();
    const std::string name = fmt::format("inbound-{}.png", m->id);
    // The message has to exist first, as its id names the file, and the picture has to be stored
    // before Attach, which needs its URL.
    const std::string url = media_->Put(name, {std::string(kInboundPNG), "image/png"});
    auto with = world_.Attach(m->id, {{m->id + "-image", 2, url, "image/png", "picture.png"}});
    if (!with.ok()) return with.error();
    calls = std::move(*made);
    // Built from the message as Attach returned it, since the earlier copy has no attachments.
    calls.push_back(InsertMessageCall(*with));
    for (Call& c : AttachmentCalls(*with)) calls.push_back(std::move(c));
    touched = *with;
    return Error();
  });
}

// Unlike the client's edit task, this does not require the account to be the sender, so a friend's
// message can be changed too.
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
    // Removing a reaction that is not there is refused here, so no empty change enters the log. An
    // unknown or unsent message is left for React to judge.
    if (emoji.empty() && old && !old->unsent && !old->reactions.count(actor)) {
      return Error::Format("metasim: {} has no reaction on {}", actor, message_id);
    }
    auto m = world_.React(message_id, actor, emoji);
    if (!m.ok()) return m.error();
    // The time comes from the world's clock, whereas a client's own reaction carries the timestamp
    // from its task.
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
    // A watermark of 0 means the whole thread has been read: it becomes the time of the last
    // message, or the present time if there is none.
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

// Typing is momentary, so it goes neither into the log nor under a cursor. Without a synced client
// on the current connection it fails instead of waiting for the next sync.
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
  testsupport::LSAnswer a = AnswerOf({TypingCall(thread, sender, typing)});
  if (Error e = peer_->PushRaw(1, wire::PublishResponse(0, a.payload, a.sp))) {
    return Error::Wrap(e, "metasim: typing not pushed");
  }
  return Error();
}

Result<int64_t> Simulator::SeedHistory(int64_t thread, int64_t count, int64_t sender) {
  std::lock_guard lk(mu_);
  // Fills the world without logging a change, so a connected client is not told; the messages show
  // up when it fetches pages or syncs the inbox afresh.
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
  // A second stall for the same database replaces the first, while drops add up.
  stall_[database] = delay;
  return Error();
}

Error Simulator::DropSync(int64_t database) {
  std::lock_guard lk(mu_);
  if (!drop_.count(database) && drop_.size() >= kMaxDatabases) return Error::New("metasim: too many drops");
  int& n = drop_[database];
  // Each call drops one more sync, up to 1000 outstanding for a database.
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
    // Numbers the refusals so that an old timer cannot end a newer one. If a 10 second refusal is
    // followed after 5 seconds by another of 10, the first timer finds a different number and does
    // nothing, and refusing ends at 15 seconds.
    generation = ++refusal_;
  }
  // A copy that differs in the status alone, so the page and the other plain HTTP handlers stay in
  // the script.
  testsupport::FakeDgwScript refusing = base_script_;
  refusing.refuse_status = status;
  server_->SetScript(refusing);
  bool scheduled = scheduler_->After(period, [this, generation] {
    std::lock_guard lk(mu_);
    // A later refusal owns the end.
    if (refusal_ == generation) server_->SetScript(base_script_);
  });
  // With no timer to end it, the refusal would last until AcceptConnections was called, so it is
  // undone at once.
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

// Polls every 10 ms until the database has been answered on the current connection; a sync on an
// earlier one does not count. A timeout of zero gives false without looking.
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
  // Returns a copy, because a pointer into the world would be unprotected once the lock is
  // released.
  return *t;
}

std::optional<WorldMessage> Simulator::Message(const std::string& id) const {
  std::lock_guard lk(mu_);
  const WorldMessage* m = world_.Message(id);
  if (!m) return std::nullopt;
  return *m;
}

// The lists are joined part by part, the inspector's first, so the result is not in order of time.
std::vector<std::string> Simulator::Violations() const {
  std::vector<std::string> all = inspector_->Violations();
  for (auto& v : registration_->Violations()) all.push_back(std::move(v));
  for (auto& v : chat_->Violations()) all.push_back(std::move(v));
  return all;
}

void Simulator::OnViolation(std::function<void(const std::string&)> f) {
  registration_->OnViolation(f);
  chat_->OnViolation(f);
  // Moved last, since the two calls above still need the function.
  inspector_->OnViolation(std::move(f));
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
  // A database without a log reads as sequence 0, for example "metasim:1:0".
  return CursorOf(database, it == logs_.end() ? 0 : it->second.head);
}

}  // namespace corvane::metasim
