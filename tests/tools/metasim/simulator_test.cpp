// The web client against the simulator over real TLS on one loopback port:
// world operations through the client's tasks, injected changes as pushes,
// cursors across reconnects, and the faults; the command language; the
// simulator's program driven through pipes.
#include "metasim/simulator.h"

#include <condition_variable>
#include <mutex>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "corvane/client/client.h"
#include "corvane/socket/tasks.h"
#include "host/pipe_io.h"

namespace corvane::metasim {
namespace {

using namespace std::chrono_literals;
using table::LSTable;

// Records the client's events and lets the test wait for them.
class Events {
 public:
  // Events are kept for the whole test and never removed, so a wait also succeeds on something
  // that arrived before it began.
  void Add(const client::Event& e) {
    std::lock_guard lk(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Waits until some event satisfies `pred`.
  template <typename Pred>
  bool WaitFor(Pred pred, core::Duration timeout = 10s) {
    // `pred` runs with mu_ held, so it must not call Add, WaitFor or CountTables, which would lock
    // it again. The whole history is examined at each wake-up.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (const auto& e : events_) {
        if (pred(e)) return true;
      }
      return false;
    });
  }
  // Waits until a table satisfies `pred`.
  template <typename Pred>
  bool WaitForTable(Pred pred, core::Duration timeout = 10s) {
    return WaitFor([&](const client::Event& e) { return table(e) && pred(*table(e)); }, timeout);
  }
  template <typename Pred>
  int CountTables(Pred pred) {
    // Counts what has arrived by now and does not wait, so call it after waiting for an event that
    // comes later than the tables in question.
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& e : events_) n += table(e) && pred(*table(e)) ? 1 : 0;
    return n;
  }
  // Returns null for other events and for a table event without a table. The pointer is borrowed
  // from the event.
  static const LSTable* table(const client::Event& e) {
    auto* t = std::get_if<client::TableEvent>(&e);
    return t && *t ? t->get() : nullptr;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<client::Event> events_;
};

// Looks for a message that came as a change: those are LSInsertMessage rows, while the messages of
// a page are LSUpsertMessage rows, which upsertsText reads. Null rows are skipped.
bool insertsText(const LSTable& t, const std::string& text) {
  for (const auto& m : t.LSInsertMessage) {
    if (m && m->Text == text) return true;
  }
  return false;
}

bool upsertsText(const LSTable& t, const std::string& text) {
  for (const auto& m : t.LSUpsertMessage) {
    if (m && m->Text == text) return true;
  }
  return false;
}

// Every Facebook host pointed at the simulator, as newClient's endpoint
// override does.
endpoints::HostSettings simulatorHosts(const std::string& host) {
  endpoints::HostSettings s;
  s.facebook.web_host = host;
  s.facebook.dgw_host = host;
  return s;
}

// Gives each test its own simulator and a client that has session cookies but is not connected, so
// a test can change the world before it calls connect().
class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options opts;
    // The paging test counts on 20: its 45 messages make pages of 20, 20 and 5.
    opts.page_size = 20;
    auto s = Simulator::Start(opts);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    sim_ = std::move(*s);
    client::ClientSettings settings;
    settings.Hosts = simulatorHosts(sim_->Host());
    settings.HTTP.root_ca_pem = sim_->CaPem();
    settings.HTTP.timeout = 10s;
    settings.Timings.disconnect_wait = 5s;
    // Read once here, so a derived fixture has to set sync_timeout_ before it calls this SetUp.
    settings.Timings.sync_timeout = sync_timeout_;
    settings.Timings.backoff_start = 10ms;
    auto jar = std::make_shared<cookies::Cookies>(types::Platform::Facebook);
    jar->UpdateValues({{"c_user", std::to_string(kAccountID)}, {"xs", "metasim-session"}});
    auto c = client::NewClient(jar, settings, core::Logger());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = std::move(*c);
    client_->SetEventHandler([this](const core::Context&, const client::Event& e) { events_.Add(e); });
  }
  void TearDown() override {
    // Disconnect comes first: events_ is declared after client_ and therefore destroyed before it,
    // while the handler still refers to it. The null checks cover a SetUp that failed early.
    if (client_) client_->Disconnect();
    // Whatever a test checks, the client must not have broken the protocol.
    if (sim_) {
      EXPECT_EQ(sim_->Violations(), std::vector<std::string>{});
    }
  }

  // Loads the page, connects the socket and waits for the first sync of database 1. A failed
  // ASSERT in here leaves this helper, not the test that called it.
  void connect() {
    auto page = client_->LoadMessagesPage(core::Context::Background());
    ASSERT_TRUE(page.ok()) << page.error().Text();
    EXPECT_EQ(page.value().User->GetFBID(), kAccountID);
    ASSERT_FALSE(client_->Connect(core::Context::Background()));
    ASSERT_TRUE(events_.WaitFor([](const client::Event& e) { return std::holds_alternative<client::ConnectedEvent>(e); }));
    // The client's own event is not enough: until the simulator has the stream of database 1, an
    // injected change is queued instead of pushed.
    ASSERT_TRUE(sim_->WaitDatabaseStream(1));
  }

  // A failure is recorded and an empty table returned in its place, as for a null result, so
  // callers can look at rows without a null check.
  std::shared_ptr<LSTable> run(socket::Task& task) {
    auto result = client_->ExecuteTasks(core::Context::Background(), {&task});
    EXPECT_TRUE(result.ok()) << result.error().Text();
    return result.ok() && *result ? *result : std::make_shared<LSTable>();
  }

  // Returns the id the simulator gave the message, or an empty string if the answer has no
  // replacement row. `otid` is the client's own number for the send.
  std::string sendText(int64_t thread, const std::string& text, int64_t otid) {
    socket::SendMessageTask send;
    send.thread_id = thread;
    send.otid = {otid};
    send.text = text;
    auto t = run(send);
    return t->LSReplaceOptimsiticMessage.empty() ? "" : t->LSReplaceOptimsiticMessage[0]->MessageId;
  }

  // A reference of 0 with an empty id asks for the newest page; otherwise the page holds messages
  // older than the reference.
  std::shared_ptr<LSTable> fetch(int64_t thread, int64_t ref_ms, const std::string& ref_id) {
    socket::FetchMessagesTask f;
    f.thread_key = thread;
    f.reference_timestamp_ms = ref_ms;
    f.reference_message_id = ref_id;
    f.sync_group = 1;
    return run(f);
  }

  // Closes the websocket while new ones are refused, runs `meanwhile`, and
  // waits for the client to be back and synced.
  void reconnectAfter(const std::function<void()>& meanwhile) {
    // Refusing comes before closing, so the client cannot return while `meanwhile` runs. Refused
    // dials do not count as connections, so before + 1 is the first one accepted. The 60 seconds
    // are an upper limit that AcceptConnections cuts short.
    int before = sim_->Peer().Connections();
    ASSERT_FALSE(sim_->RefuseConnections(60s));
    sim_->CloseWebsocket(1011);
    meanwhile();
    sim_->AcceptConnections();
    ASSERT_TRUE(sim_->WaitConnections(before + 1));
    ASSERT_TRUE(sim_->WaitDatabaseStream(1));
  }

  core::Duration sync_timeout_ = 5s;
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<client::Client> client_;
  Events events_;
};

TEST_F(SimulatorTest, PageAndSocketOnOnePortThenAnInjectedMessageArrivesAsATable) {
  connect();
  // The fresh sync of the mailbox brings the inbox: the world's threads and
  // their newest messages as a page.
  EXPECT_TRUE(events_.WaitForTable([](const LSTable& t) {
    return t.LSDeleteThenInsertThread.size() == 2 && t.LSInsertNewMessageRange.size() == 1 &&
           upsertsText(t, "hello from the simulator");
  }));
  auto m = sim_->InjectMessage(5, kFriendID, "ping from a friend");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_TRUE(m->pushed);
  EXPECT_TRUE(events_.WaitForTable([](const LSTable& t) { return insertsText(t, "ping from a friend"); }));
  auto thread = sim_->Thread(5);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->messages.back().text, "ping from a friend");
  EXPECT_EQ(thread->messages.back().id, m->id);
}

TEST_F(SimulatorTest, SentMessageGetsItsReplacementRowAndJoinsTheWorld) {
  connect();
  socket::SendMessageTask send;
  send.thread_id = 6;
  // The number comes back as the text 7123 in OfflineThreadingId, which pairs the message the
  // client sent with the id the simulator gave it.
  send.otid = {7123};
  send.text = "hi group";
  auto t = run(send);
  ASSERT_EQ(t->LSReplaceOptimsiticMessage.size(), 1u);
  const auto& row = *t->LSReplaceOptimsiticMessage[0];
  EXPECT_EQ(row.OfflineThreadingId, "7123");
  ASSERT_EQ(t->LSInsertMessage.size(), 1u);
  EXPECT_EQ(t->LSInsertMessage[0]->MessageId, row.MessageId);
  EXPECT_EQ(t->LSInsertMessage[0]->SenderId, kAccountID);
  auto m = sim_->Message(row.MessageId);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->thread, 6);
  EXPECT_EQ(m->text, "hi group");
  // A send to a thread the world lacks starts a one-to-one thread.
  EXPECT_NE(sendText(77, "a new friend", 7124), "");
  ASSERT_TRUE(sim_->Thread(77));
  EXPECT_EQ(sim_->Thread(77)->name, "Thread 77");
  EXPECT_EQ(sim_->Thread(77)->messages.size(), 1u);
}

TEST_F(SimulatorTest, ReactionsEditsUnsendsAndReadMarksChangeTheWorldAndAnswerWithTheirRows) {
  connect();
  const std::string mine = sendText(5, "first try", 9001);
  ASSERT_FALSE(mine.empty());

  socket::SendReactionTask react;
  react.thread_key = 5;
  react.message_id = mine;
  react.actor_id = kAccountID;
  react.reaction = "👍";
  auto t = run(react);
  ASSERT_EQ(t->LSUpsertReaction.size(), 1u);
  EXPECT_EQ(t->LSUpsertReaction[0]->Reaction, "👍");
  EXPECT_EQ(t->LSUpsertReaction[0]->ActorId, kAccountID);
  EXPECT_EQ(sim_->Message(mine)->reactions.at(kAccountID), "👍");

  // An empty reaction removes the actor's earlier one and is answered with a delete row instead of
  // an upsert.
  react.reaction = "";
  t = run(react);
  ASSERT_EQ(t->LSDeleteReaction.size(), 1u);
  EXPECT_EQ(t->LSDeleteReaction[0]->MessageId, mine);
  EXPECT_TRUE(sim_->Message(mine)->reactions.empty());

  socket::EditMessageTask edit;
  edit.message_id = mine;
  edit.text = "second try";
  t = run(edit);
  ASSERT_EQ(t->LSEditMessage.size(), 1u);
  EXPECT_EQ(t->LSEditMessage[0]->Text, "second try");
  EXPECT_EQ(t->LSEditMessage[0]->EditCount, 1);
  EXPECT_EQ(sim_->Message(mine)->text, "second try");

  socket::ThreadMarkReadTask read;
  read.thread_id = 5;
  read.last_read_watermark_ts = 1234;
  read.sync_group = 1;
  t = run(read);
  ASSERT_EQ(t->LSMarkThreadReadV2.size(), 1u);
  EXPECT_EQ(t->LSMarkThreadReadV2[0]->LastReadWatermarkTimestampMs, 1234);
  EXPECT_EQ(sim_->Thread(5)->read_watermark_ms, 1234);

  // Unsending goes last because an unsent message takes no more reactions. It stays in the world,
  // marked as unsent, and the answer's row replaces the old one.
  socket::DeleteMessageTask unsend;
  unsend.message_id = mine;
  t = run(unsend);
  ASSERT_EQ(t->LSDeleteThenInsertMessage.size(), 1u);
  EXPECT_TRUE(t->LSDeleteThenInsertMessage[0]->IsUnsent);
  EXPECT_EQ(t->LSDeleteThenInsertMessage[0]->ThreadKey, 5);
  EXPECT_TRUE(sim_->Message(mine)->unsent);
}

TEST_F(SimulatorTest, OthersMessagesCannotBeEditedOrUnsent) {
  connect();
  const std::string theirs = sim_->Thread(5)->messages[0].id;
  socket::EditMessageTask edit;
  edit.message_id = theirs;
  edit.text = "not mine";
  // The task itself succeeds, as run() expects; the refusal shows in the missing row and in the
  // unchanged world.
  EXPECT_TRUE(run(edit)->LSEditMessage.empty());
  socket::DeleteMessageTask unsend;
  unsend.message_id = theirs;
  EXPECT_TRUE(run(unsend)->LSDeleteThenInsertMessage.empty());
  EXPECT_EQ(sim_->Message(theirs)->text, "hello from the simulator");
  EXPECT_FALSE(sim_->Message(theirs)->unsent);
}

TEST_F(SimulatorTest, MessageFetchesPageThroughTheWorldWithHasMoreFlags) {
  ASSERT_EQ(*sim_->SeedHistory(5, 44), 44);  // 45 messages in all
  connect();
  std::vector<std::string> seen;
  int64_t ref_ms = 0;
  std::string ref_id;
  struct Want {
    size_t count;
    bool before;
    bool after;
  } pages[] = {{20, true, false}, {20, true, true}, {5, false, true}};
  // From newest to oldest: page one has nothing after it, page three nothing before it, and 20 +
  // 20 + 5 is 45.
  for (const auto& want : pages) {
    auto t = fetch(5, ref_ms, ref_id);
    ASSERT_EQ(t->LSInsertNewMessageRange.size(), 1u);
    const auto& range = *t->LSInsertNewMessageRange[0];
    ASSERT_EQ(t->LSUpsertMessage.size(), want.count);
    EXPECT_EQ(range.ThreadKey, 5);
    EXPECT_EQ(range.HasMoreBefore, want.before);
    EXPECT_EQ(range.HasMoreAfter, want.after);
    // The range bounds its messages, oldest first, and each page is older
    // than the reference the history reader gives.
    EXPECT_EQ(range.MinMessageId, t->LSUpsertMessage.front()->MessageId);
    EXPECT_EQ(range.MinTimestampMs, t->LSUpsertMessage.front()->TimestampMs);
    EXPECT_EQ(range.MaxTimestampMs, t->LSUpsertMessage.back()->TimestampMs);
    if (ref_ms != 0) {
      EXPECT_LE(range.MaxTimestampMsTemplate, ref_ms);
    }
    for (const auto& m : t->LSUpsertMessage) seen.push_back(m->MessageId);
    ASSERT_EQ(t->LSDeleteThenInsertThread.size(), 1u);
    EXPECT_EQ(t->LSDeleteThenInsertThread[0]->ThreadName, "Friend");
    ref_ms = range.MinTimestampMs;
    ref_id = range.MinMessageId;
  }
  // Sorted so that unique can drop duplicates: 45 distinct ids mean that no message came twice at
  // a page border, which the page sizes alone would not show.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(), 45);
  // A thread the world lacks answers with no page.
  EXPECT_TRUE(fetch(77, 0, "")->LSInsertNewMessageRange.empty());
}

TEST_F(SimulatorTest, FetchedPagesCarryReactions) {
  connect();
  const std::string id = sim_->Thread(5)->messages[0].id;
  ASSERT_TRUE(sim_->InjectReaction(id, kFriendID, "😮").ok());
  // The row is looked for in the fetch's own answer, so the push of the same reaction cannot
  // satisfy the check.
  auto t = fetch(5, 0, "");
  ASSERT_EQ(t->LSUpsertReaction.size(), 1u);
  EXPECT_EQ(t->LSUpsertReaction[0]->MessageId, id);
  EXPECT_EQ(t->LSUpsertReaction[0]->Reaction, "😮");
}

TEST_F(SimulatorTest, InjectedChangesArriveAsTheTablesMetaSends) {
  connect();
  // The cases share this message and depend on their order: it is edited, given a reaction, freed
  // of it and then unsent, after which it takes no more reactions.
  const std::string id = sim_->InjectMessage(5, kFriendID, "to be changed")->id;
  // `inject` makes the change and returns whether it went out; `arrived` recognises its table.
  // Typing has no pushed flag and returns an error value that is empty on success.
  struct Case {
    std::string name;
    std::function<bool()> inject;
    std::function<bool(const LSTable&)> arrived;
  } cases[] = {
      {"edit", [&] { return sim_->InjectEdit(id, "changed")->pushed; },
       [&](const LSTable& t) { return !t.LSEditMessage.empty() && t.LSEditMessage[0]->Text == "changed" &&
                                      t.LSEditMessage[0]->MessageID == id && t.LSEditMessage[0]->EditCount == 1; }},
      {"reaction", [&] { return sim_->InjectReaction(id, kFriendID, "❤")->pushed; },
       [&](const LSTable& t) { return !t.LSUpsertReaction.empty() && t.LSUpsertReaction[0]->Reaction == "❤" &&
                                      t.LSUpsertReaction[0]->ActorId == kFriendID; }},
      {"reaction removal", [&] { return sim_->InjectReaction(id, kFriendID, "")->pushed; },
       [&](const LSTable& t) { return !t.LSDeleteReaction.empty() && t.LSDeleteReaction[0]->MessageId == id; }},
      {"read receipt", [&] { return sim_->InjectReadReceipt(5, kFriendID, 4321)->pushed; },
       [&](const LSTable& t) { return !t.LSUpdateReadReceipt.empty() &&
                                      t.LSUpdateReadReceipt[0]->ReadWatermarkTimestampMs == 4321 &&
                                      t.LSUpdateReadReceipt[0]->ContactId == kFriendID; }},
      {"typing", [&] { return !sim_->InjectTyping(5, kFriendID, true); },
       [&](const LSTable& t) { return !t.LSUpdateTypingIndicator.empty() && t.LSUpdateTypingIndicator[0]->IsTyping; }},
      {"unsend", [&] { return sim_->InjectUnsend(id)->pushed; },
       [&](const LSTable& t) { return !t.LSDeleteThenInsertMessage.empty() &&
                                      t.LSDeleteThenInsertMessage[0]->IsUnsent &&
                                      t.LSDeleteThenInsertMessage[0]->MessageId == id; }},
      {"new thread", [&] { return sim_->InjectThread(9, "Book club", kGroup)->pushed; },
       [&](const LSTable& t) { return t.LSDeleteThenInsertThread.size() == 1 &&
                                      t.LSDeleteThenInsertThread[0]->ThreadKey == 9 &&
                                      t.LSDeleteThenInsertThread[0]->ThreadType == kGroup &&
                                      t.LSDeleteThenInsertThread[0]->ThreadName == "Book club"; }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.inject()) << c.name;
    // Events keeps old tables, so each predicate looks for a trait that no earlier case produced.
    EXPECT_TRUE(events_.WaitForTable(c.arrived)) << c.name;
  }
  EXPECT_TRUE(sim_->Message(id)->unsent);
  EXPECT_TRUE(sim_->Thread(9));
  EXPECT_EQ(sim_->InjectReaction(id, kFriendID, "").error().Text(), "metasim: message " + id + " is unsent");
  EXPECT_EQ(sim_->InjectTyping(77, kFriendID, true).Text(), "metasim: no thread 77");
}

TEST_F(SimulatorTest, AResyncAfterAReconnectDeliversOnlyWhatIsNew) {
  connect();
  auto pushed = sim_->InjectMessage(5, kFriendID, "while connected");
  ASSERT_TRUE(pushed.ok() && pushed->pushed);
  ASSERT_TRUE(events_.WaitForTable([](const LSTable& t) { return insertsText(t, "while connected"); }));
  // Starts as an error, so that the check below fails if reconnectAfter gives up before the lambda
  // runs.
  core::Result<Injected> queued = core::Error::New("not yet");
  reconnectAfter([&] {
    queued = sim_->InjectMessage(5, kFriendID, "while away");
    // Typing is not kept for later.
    EXPECT_EQ(sim_->InjectTyping(5, kFriendID, true).Text(), "metasim: no client connected");
  });
  ASSERT_TRUE(queued.ok()) << queued.error().Text();
  EXPECT_FALSE(queued->pushed);
  EXPECT_TRUE(events_.WaitForTable([](const LSTable& t) { return insertsText(t, "while away"); }));
  EXPECT_TRUE(events_.WaitFor([](const client::Event& e) { return std::holds_alternative<client::ReconnectedEvent>(e); }));
  // Exactly one each: the first message must not come again with the resync, and the second must
  // not come both as a push and in the sync.
  EXPECT_EQ(events_.CountTables([](const LSTable& t) { return insertsText(t, "while connected"); }), 1);
  EXPECT_EQ(events_.CountTables([](const LSTable& t) { return insertsText(t, "while away"); }), 1);

  // The reconnect's mailbox sync went from the client's cursor: not fresh,
  // carrying just the queued change.
  const int conn = sim_->Peer().Connections();
  bool found = false;
  for (const auto& a : sim_->SyncAnswers()) {
    // Skips other connections and databases, and answers that carry nothing, where `through`
    // equals `after`.
    if (a.connection != conn || a.database != 1 || a.through == a.after) continue;
    found = true;
    EXPECT_FALSE(a.fresh);
    // `after` is the last change the client had and `through` the last one in the answer: with 2
    // and 3, say, the answer holds change 3 alone.
    EXPECT_EQ(a.after, pushed->seq);
    EXPECT_EQ(a.through, queued->seq);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(sim_->HeadCursor(1), CursorOf(1, queued->seq));
  // Pushes resume on the new connection.
  EXPECT_TRUE(sim_->InjectMessage(5, kFriendID, "back again")->pushed);
  EXPECT_TRUE(events_.WaitForTable([](const LSTable& t) { return insertsText(t, "back again"); }));
}

TEST_F(SimulatorTest, AStalledSyncAnswerComesLateWithWhatChangedMeanwhile) {
  connect();
  // The stall is 1500 ms and the fixture's sync timeout 5 s, so the client waits for the late
  // answer instead of giving up the connection.
  ASSERT_FALSE(sim_->StallSync(1, 1500ms));
  core::Result<Injected> during = core::Error::New("not yet");
  int before = sim_->Peer().Connections();
  sim_->CloseWebsocket(1011);
  // Waits for the connection but not for the database stream, because the injection has to fall
  // into the stall.
  ASSERT_TRUE(sim_->WaitConnections(before + 1));
  during = sim_->InjectMessage(5, kFriendID, "during the stall");
  ASSERT_TRUE(during.ok());
  EXPECT_FALSE(during->pushed);
  EXPECT_TRUE(events_.WaitForTable([](const LSTable& t) { return insertsText(t, "during the stall"); }));
  EXPECT_EQ(sim_->StallSync(1, 0ms).Text(), "metasim: a stall lasts 1 ms to 10 minutes");
}

// Lowers the timeout before the base SetUp copies it into the client's settings. 300 ms makes a
// dropped answer fail quickly.
class ShortSyncTimeoutTest : public SimulatorTest {
 protected:
  void SetUp() override {
    sync_timeout_ = 300ms;
    SimulatorTest::SetUp();
  }
};

TEST_F(ShortSyncTimeoutTest, ADroppedSyncAnswerFailsThatConnectionAndTheNextOneSyncs) {
  connect();
  ASSERT_FALSE(sim_->DropSync(1));
  int before = sim_->Peer().Connections();
  sim_->CloseWebsocket(1011);
  EXPECT_TRUE(events_.WaitFor([](const client::Event& e) {
    auto* d = std::get_if<client::TransientDisconnectEvent>(&e);
    return d && d->Err &&
           d->Err.Text().ends_with("failed to ensure db 1 is synced: timeout waiting for database sync response");
  }));
  // before + 1 is the connection whose answer was dropped, before + 2 the one that replaces it.
  ASSERT_TRUE(sim_->WaitConnections(before + 2));
  EXPECT_TRUE(sim_->WaitDatabaseStream(1));
}

TEST_F(SimulatorTest, RefusedConnectionsAreRetriedUntilTheRefusalEnds) {
  connect();
  int served = sim_->Peer().Connections();
  ASSERT_FALSE(sim_->RefuseConnections(60s, 503));
  sim_->CloseWebsocket(1011);
  // The closed connection is attempt 1; a refused dial makes it 2.
  EXPECT_TRUE(events_.WaitFor([](const client::Event& e) {
    auto* d = std::get_if<client::TransientDisconnectEvent>(&e);
    return d && d->ConnectionAttempts >= 2;
  }));
  EXPECT_EQ(sim_->Peer().Connections(), served);
  sim_->AcceptConnections();
  ASSERT_TRUE(sim_->WaitConnections(served + 1));
  ASSERT_TRUE(sim_->WaitDatabaseStream(1));
  EXPECT_EQ(sim_->RefuseConnections(0ms).Text(), "metasim: a refusal lasts 1 ms to 1 hour");
  EXPECT_EQ(sim_->RefuseConnections(1s, 200).Text(), "metasim: refuse with a status of 400 to 599");
}

TEST_F(SimulatorTest, CloseWithAPermanentCodeEndsTheLoop) {
  connect();
  // 4003 is taken as permanent, while the 1011 of the other tests leads to a reconnection.
  sim_->CloseWebsocket(4003);
  EXPECT_TRUE(events_.WaitFor([](const client::Event& e) { return std::holds_alternative<client::PermanentErrorEvent>(e); }));
}

TEST_F(SimulatorTest, ChangesWithoutAClientWaitForTheFirstSync) {
  auto m = sim_->InjectMessage(5, kFriendID, "nobody listens yet");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_FALSE(m->pushed);
  EXPECT_EQ(sim_->InjectTyping(5, kFriendID, true).Text(), "metasim: no client connected");
  EXPECT_EQ(sim_->InjectReadReceipt(77, kFriendID).error().Text(), "metasim: no thread 77");
  // The first sync is fresh: the message comes with the inbox.
  connect();
  // Looks for an upsert row, because the message comes inside the inbox page and not as a change
  // of its own.
  EXPECT_TRUE(events_.WaitForTable([](const LSTable& t) { return upsertsText(t, "nobody listens yet"); }));
}

// Start checks its options and returns an error. Each case changes one option and leaves the
// others at their defaults; the missing file's name follows from the platform facebook.
TEST(SimulatorStartTest, RefusesUnknownPlatformsMissingPagesAndBadPageSizes) {
  Options bad;
  bad.platform = "instagram";
  EXPECT_EQ(Simulator::Start(bad).error().Text(), "metasim: platform must be facebook or messenger");
  Options missing;
  missing.page_dir = "/nonexistent";
  EXPECT_EQ(Simulator::Start(missing).error().Text(), "metasim: cannot read /nonexistent/facebook_messages.html");
  Options big;
  big.page_size = 101;
  EXPECT_EQ(Simulator::Start(big).error().Text(), "metasim: page size must be 1 to 100");
}

TEST(SimulatorFaultTest, StallsAndDropsAreBoundedInDatabases) {
  auto s = Simulator::Start();
  ASSERT_TRUE(s.ok());
  // Stalls and drops each hold up to 64 databases, counted separately: the loop fills both, then
  // database 65 is refused by both while 64 can be set again.
  for (int64_t db = 1; db <= 64; ++db) {
    ASSERT_FALSE((*s)->StallSync(db, 1s)) << db;
    ASSERT_FALSE((*s)->DropSync(db)) << db;
  }
  // Again for a known one is fine; a new one past the cap is not.
  EXPECT_FALSE((*s)->StallSync(64, 2s));
  EXPECT_FALSE((*s)->DropSync(64));
  EXPECT_EQ((*s)->StallSync(65, 1s).Text(), "metasim: too many stalls");
  EXPECT_EQ((*s)->DropSync(65).Text(), "metasim: too many drops");
}

// Finds the database number inside the variables of a form body; 0 stands for none. In the first
// case the number is in JSON that is itself a string in `request`, so after unescaping there are
// two layers to parse. The last case is JSON cut short.
TEST(SimulatorGraphQLTest, DatabaseOfAFormBody) {
  struct Case {
    std::string body;
    int64_t db;
  } cases[] = {
      {"variables=%7B%22request%22%3A%22%7B%5C%22database%5C%22%3A95%7D%22%7D", 95},
      {R"(variables={"database":2})", 2},
      {"doc_id=1", 0},
      {"variables=%7B%22database%22%3A", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(GraphQLDatabase(c.body), c.db) << c.body;
}

TEST(SimulatorCursorTest, CursorsNameADatabaseAndANumber) {
  EXPECT_EQ(CursorOf(1, 42), "metasim:1:42");
  EXPECT_EQ(SeqOfCursor(1, "metasim:1:42"), 42);
  EXPECT_EQ(SeqOfCursor(1, "metasim:1:0"), 0);
  // Refused: another database, no number, a non-digit, a foreign format, no text at all, and 19
  // digits, though that number would fit an int64_t. The result is no value rather than 0, because
  // 0 is a valid number.
  for (std::string bad : {"metasim:2:42", "metasim:1:", "metasim:1:4x", "cursor-1-7300000000000002", "",
                          "metasim:1:1234567890123456789"}) {
    EXPECT_EQ(SeqOfCursor(1, bad), std::nullopt) << bad;
  }
}

// Talks to the program through its pipes: the first line it prints is the JSON for newClient, then
// each line sent is one command.
TEST(MetasimProgramTest, PrintsNewClientParamsAndTakesCommands) {
  host::testing::ChildBridge p(CORVANE_METASIM_BINARY);
  ASSERT_TRUE(p.Started());
  auto params = p.Next();
  ASSERT_TRUE(params.has_value());
  boost::system::error_code ec;
  auto v = boost::json::parse(*params, ec);
  ASSERT_FALSE(ec) << *params;
  const auto& over = v.at("endpointOverride").as_object();
  EXPECT_TRUE(std::string(over.at("host").as_string()).starts_with("127.0.0.1:"));
  EXPECT_TRUE(std::string(over.at("caPem").as_string()).starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(v.at("platform").as_string(), "facebook");

  p.Send("message 5 hello");
  // No client is connected, so the message is queued. Thread 5 already holds the greeting, hence
  // the 2 in the id and the count of 2 below.
  EXPECT_EQ(p.Next(), "queued mid.$metasim2");
  // 99 lies outside 1000 to 4999. The error is a line like any other, and the program goes on to
  // the next command.
  p.Send("close 99");
  EXPECT_EQ(p.Next(), "error: close CODE (1000-4999)");
  p.Send("threads");
  EXPECT_EQ(p.Next(), "thread 5 Friend: 2 messages");
  EXPECT_EQ(p.Next(), "thread 6 Group: 0 messages");
  p.Send("quit");
  EXPECT_EQ(p.Finish(), 0);
}

}  // namespace
}  // namespace corvane::metasim
