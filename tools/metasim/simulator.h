// A local stand-in for Meta's web servers, for tests and for host
// developers.
//
// One TLS port on 127.0.0.1 serves the messages page of the chosen platform,
// `/api/graphql/` (LightSpeed requests answered per database) and the DGW
// websocket (establish, acks, pings, task batches answered with result
// tables, database sync streams, pushes). It keeps a world (world.h): the
// account, its threads and their messages.
//
// The client's tasks change the world and are answered with the rows Meta
// sends: a sent message gets its insert and replacement rows, reactions,
// edits, unsends and read marks their rows, and message fetches page
// through the world (newest first, with has-more flags).
//
// Changes made by the controls (Inject*) go into the change log of
// database 1. Each has a sequence number; a database's cursor names the
// last number a sync delivered ("metasim:<db>:<seq>"). A change is pushed
// on the database's stream when the current connection has synced and is
// up to date; otherwise it waits for the next sync, which delivers every
// change after the client's cursor, or after the last change pushed when
// that is later (the client does not move its cursor on pushes), so a
// resync after a reconnect brings only what is new. A fresh sync (sync
// parameters, no cursor, or a cursor of the page) starts at the newest
// change and brings the inbox instead: the thread rows and each thread's
// newest messages. The log keeps the last kMaxLogChanges changes.
//
// Strictness: every request is checked as Meta would check it (checks.h,
// peer.h): a wrong member, kind, id, queue name, request type, cursor or
// stream discipline is recorded as a violation. Tests assert that
// Violations() is empty when they end; the program prints each one.
//
// Faults: the next sync answer of a database can be stalled or dropped,
// the websocket closed with any code, and new connections refused for a
// while.
//
// Its certificate comes from a throw-away CA made when the process starts;
// NewClientParams() gives the `newClient` parameters that trust it.
//
// Thread-safety: all public methods are safe from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "metasim/chat_server.h"
#include "metasim/checks.h"
#include "metasim/media.h"
#include "metasim/peer.h"
#include "metasim/registration.h"
#include "metasim/rows.h"
#include "metasim/world.h"
#include "support/dgw/fake_ls_peer.h"

namespace corvane::metasim {

// The account of the messages pages.
inline constexpr int64_t kAccountID = 100000000000001;
// Another user who writes to the account.
inline constexpr int64_t kFriendID = 100000000000002;
struct Options {
  uint16_t port = 0;                  // 0: an ephemeral port
  std::string platform = "facebook";  // or "messenger"
  std::string page_dir;               // folder of the messages pages; "" uses the built-in one
  // Messages in one fetched page.
  size_t page_size = 20;
  // false: the page carries no preloaded LightSpeed answer, so a client
  // syncs its first databases over /api/graphql/.
  bool initial_sync_in_page = true;
  // The account's second E2EE device (a simulated one) exists from the
  // start, so the bridge registers as the account's device 2.
  bool own_second_device = false;
  // Friends with simulated E2EE devices: user id and device count (1 or 2).
  std::vector<std::pair<int64_t, int>> e2ee_friends = {{kFriendID, 1}};
};

// Changes the log of a database keeps.
inline constexpr size_t kMaxLogChanges = 10000;
// Threads a fresh sync or a thread fetch lists.
inline constexpr size_t kMaxListedThreads = 200;

// What an injection did: the message it touched, when it touched one, and
// how the change travels.
struct Injected : WorldMessage {
  int64_t seq = 0;      // its number in the change log
  bool pushed = false;  // false: waits for the next sync
};

// One sync answer the simulator sent.
struct SyncAnswerSent {
  int connection = 0;
  int64_t database = 0;
  bool fresh = false;
  // The changes it carried: numbers after `after` up to `through`.
  int64_t after = 0;
  int64_t through = 0;
};

class Scheduler;

class Simulator {
 public:
  static core::Result<std::unique_ptr<Simulator>> Start(Options options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  uint16_t Port() const;
  // "127.0.0.1:<port>"
  std::string Host() const;
  const std::string& CaPem() const;
  // The params object of a `newClient` request aimed at this simulator;
  // with `sync_timeout_ms`, the bridge waits that long (not 30 s) for a
  // database sync answer.
  std::string NewClientParams(int64_t sync_timeout_ms = 0) const;

  // --- changes from other users (database 1) ---
  // A thread the world lacks comes into being as a one-to-one thread named
  // "Thread <key>" (one-to-one thread keys are the other user's id), and
  // its thread row travels with the message; the client's sends do the
  // same.
  core::Result<Injected> InjectMessage(int64_t thread, int64_t sender, const std::string& text);
  // A message carrying a picture (a small PNG served by the media CDN) as
  // a blob attachment with a preview link.
  core::Result<Injected> InjectImage(int64_t thread, int64_t sender, const std::string& caption);
  core::Result<Injected> InjectEdit(const std::string& message_id, const std::string& text);
  core::Result<Injected> InjectUnsend(const std::string& message_id);
  // An empty emoji removes the actor's reaction.
  core::Result<Injected> InjectReaction(const std::string& message_id, int64_t actor, const std::string& emoji);
  // `reader` read the thread up to `watermark_ms` (0: its newest message).
  core::Result<Injected> InjectReadReceipt(int64_t thread, int64_t reader, int64_t watermark_ms = 0);
  core::Result<Injected> InjectThread(int64_t key, const std::string& name, int64_t type = kOneToOne);
  // Typing is not kept: it is pushed when a synced client is connected and
  // fails with "metasim: no client connected" otherwise.
  core::Error InjectTyping(int64_t thread, int64_t sender, bool typing);
  // Older messages for history reads; nothing is pushed.
  core::Result<int64_t> SeedHistory(int64_t thread, int64_t count, int64_t sender = kFriendID);

  // --- faults ---
  // Closes the current websocket with `code`.
  void CloseWebsocket(uint16_t code);
  // The next sync answer of `database` goes out `delay` late (computed
  // when it goes, so it carries what changed meanwhile).
  core::Error StallSync(int64_t database, core::Duration delay);
  // The next sync answer of `database` is never sent (once more for each
  // call).
  core::Error DropSync(int64_t database);
  // Refuses websocket upgrades with HTTP `status` for `period`.
  core::Error RefuseConnections(core::Duration period, int status = 503);
  // Ends a refusal now.
  void AcceptConnections();

  // --- observation ---
  // Waits until `n` websockets have been served.
  bool WaitConnections(int n, core::Duration timeout = std::chrono::seconds(10));
  // Waits until the current websocket's client has been answered a sync of
  // `database`, so pushes on it reach the client.
  bool WaitDatabaseStream(int64_t database, core::Duration timeout = std::chrono::seconds(10));
  std::vector<WorldThread> Threads() const;
  std::optional<WorldThread> Thread(int64_t key) const;
  std::optional<WorldMessage> Message(const std::string& id) const;
  // The sync answers sent so far (the last 1024).
  std::vector<SyncAnswerSent> SyncAnswers() const;
  // The databases asked for over /api/graphql/, in order (the last 1024).
  std::vector<int64_t> GraphQLSyncs() const;
  // The cursor naming the newest change of `database`.
  std::string HeadCursor(int64_t database) const;

  // The violations of the protocol the client committed so far (the first
  // Inspector::kMaxKept), in order; and a function called with each one as
  // it is found.
  std::vector<std::string> Violations() const;
  void OnViolation(std::function<void(const std::string&)> f);
  // The E2EE registration side (ICDC fetch and register, MAWCatQuery).
  Registration& Reg() { return *registration_; }
  // The E2EE chat server (the websocket at "/ws/chat").
  ChatServer& Chat() { return *chat_; }
  // The media CDN and the Mercury upload endpoint.
  MediaSide& Media() { return *media_; }

  // The underlying peer, for tests that script more.
  metasim::Peer& Peer() { return *peer_; }

 private:
  struct Change {
    int64_t seq = 0;
    Calls calls;
  };
  struct SyncLog {
    std::deque<Change> changes;
    int64_t head = 0;       // number of the newest change
    int64_t delivered = 0;  // the client has every change up to this one
    int synced_connection = 0;
  };

  Simulator();
  dgw::PlainHttpResponse serveHttp(const dgw::PlainHttpRequest& r);
  void onRequest(const PeerRequest& r);
  void answerTasks(const PeerRequest& r);
  Calls answerTask(const TaskSeen& task);
  void answerSync(const PeerRequest& r, const SyncQuery& q);
  void sendSyncAnswer(const PeerRequest& r, const SyncQuery& q);
  // Tells the inspector what a sync block issues.
  void issue(int64_t database, const std::string& next);
  // Changes the world under mu_ (filling the change's rows and the message
  // it touched), logs the change on database 1 and pushes it when it can.
  using Mutate = std::function<core::Error(Calls&, WorldMessage&)>;
  core::Result<Injected> deliver(const Mutate& mutate);
  Calls threadList() const;     // requires mu_
  Calls inboxSnapshot() const;  // requires mu_
  // Creates a missing thread; its row, or nothing when it existed.
  core::Result<Calls> ensureThread(int64_t key);  // requires mu_

  Options options_;
  std::string page_;
  testsupport::FakeDgwScript base_script_;
  std::unique_ptr<testsupport::FakeDgwServer> server_;
  std::unique_ptr<Inspector> inspector_;
  std::unique_ptr<metasim::Peer> peer_;
  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<Registration> registration_;
  std::unique_ptr<ChatServer> chat_;
  std::unique_ptr<MediaSide> media_;

  // Serialises sync answers and pushes, so the client sees changes in
  // order. Taken before mu_.
  std::mutex deliver_mu_;
  mutable std::mutex mu_;
  World world_;                               // guarded by mu_
  std::map<int64_t, SyncLog> logs_;           // guarded by mu_
  std::map<int64_t, core::Duration> stall_;   // guarded by mu_
  std::map<int64_t, int> drop_;               // guarded by mu_
  std::vector<SyncAnswerSent> answers_;       // guarded by mu_
  std::vector<int64_t> graphql_syncs_;        // guarded by mu_
  int64_t refusal_ = 0;                       // guarded by mu_
};

// The database a LightSpeed GraphQL request (form-encoded body) asks for,
// 0 when none.
int64_t GraphQLDatabase(const std::string& form_body);
// A GraphQL answer carrying a LightSpeed payload.
std::string GraphQLAnswer(const testsupport::LSAnswer& a);
// "metasim:<db>:<seq>", and back (nullopt for another database's cursor or
// one this simulator did not make).
std::string CursorOf(int64_t database, int64_t seq);
std::optional<int64_t> SeqOfCursor(int64_t database, const std::string& cursor);

}  // namespace corvane::metasim
