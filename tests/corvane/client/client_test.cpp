/*
 * Exercises the web client against loopback servers: construction, page load, the connection loop,
 * task sending and frame handling. Most tests follow one path: load the page, connect, wait for an
 * event, then compare what the peer received with events, log lines and recorded sleeps. The loop
 * runs on its own threads, so tests wait for an event or for the loop to stop before they read
 * results. Log texts are matched literally, so rewording a message in the client breaks tests
 * here. A few tests skip the connection and reach internals through ClientTestPeer.
 */
#include "corvane/client/client.h"

#include <set>
#include <thread>

#include "corvane/client/client_fixture.h"
#include "corvane/dgw/ws_conn.h"
#include "corvane/socket/tasks.h"
#include "support/dgw/stalled_conn.h"

namespace corvane::client {
namespace {

using testing_support::ClientFixture;
using namespace std::chrono_literals;

class ClientTest : public ClientFixture {};

TEST_F(ClientTest, ConstructionNeedsAPlatformWithEndpoints) {
  // The platform comes from the cookie jar, not from the settings. An unset one is refused
  // outright, while Instagram passes that check and fails on its missing base_url.
  auto none = NewClient(std::make_shared<cookies::Cookies>(types::Platform::Unset), Settings(), log_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "corvane: platform must be set in cookies");
  auto ig = NewClient(std::make_shared<cookies::Cookies>(types::Platform::Instagram), Settings(), log_);
  ASSERT_FALSE(ig.ok());
  EXPECT_EQ(ig.error().Text(), "corvane-client: endpoint base_url not found");
  Client& c = NewTestClient();
  EXPECT_EQ(c.GetEndpoint("nope").error().Text(), "corvane-client: endpoint nope not found");
  EXPECT_EQ(*c.GetEndpoint("messages"), web_.BaseURL() + "/messages");
  // A client that was never connected counts as stopped, so waiting for the loop before the first
  // Connect does not block.
  EXPECT_TRUE(c.ConnectionLoopStopped());
}

TEST_F(ClientTest, ConnectBeforePageLoadOrUnauthenticatedFails) {
  Client& c = NewTestClient();
  // No page has been loaded, so the socket has no user ID yet. The default ACCOUNT_ID does get
  // past the authentication check.
  EXPECT_EQ(c.Connect(core::Context::Background()).Text(), "corvane-client: socket not configured with user ID");
  {
    // The scope releases the lock before the calls below, which would block if they take the same
    // mutex. The user ID is still missing at the second Connect, so its different error shows that
    // authentication is checked first.
    std::unique_lock lk(c.GetConfigs()->mu);
    c.GetConfigs()->BrowserConfigTable.CurrentUserInitialData.ACCOUNT_ID = "0";
  }
  EXPECT_FALSE(c.IsAuthenticated());
  EXPECT_EQ(c.Connect(core::Context::Background()).Text(), "corvane-client: not yet authenticated, cannot connect");
  EXPECT_TRUE(c.ConnectionLoopStopped());
  // Both refusals come before a loop starts or a connection is dialled.
  EXPECT_EQ(dgw_.Dials(), 0);
}

// Follows one session from page load to Disconnect. The steps build on each other: the cursors
// from the page load show up in the socket syncs, and the task ids used by the initial fetch
// decide the id of the message sent later.
TEST_F(ClientTest, LoadsPageSyncsConnectsReceivesPushesAndExecutesTasks) {
  Client& c = NewTestClient();
  auto page = c.LoadMessagesPage(core::Context::Background());
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(page->User->GetName(), "Test User");
  EXPECT_EQ(page->User->GetUsername(), "tuser");
  EXPECT_EQ(page->User->GetFBID(), 100001);
  // No sync in the page: databases 1, 2, 95 over GraphQL, database 1's table returned.
  EXPECT_EQ(GraphQLDatabases(), (std::vector<int64_t>{1, 2, 95}));
  ASSERT_EQ(page->Tables->LSThreadsRangesQuery.size(), 1u);
  EXPECT_EQ(c.GetSyncManager()->GetLastAppliedCursor(1), "g1");
  EXPECT_EQ(c.GetSocket()->UserID(), "100001");

  // Success here only means that the loop was started; Connect also succeeds when each dial is
  // refused later. ConnectedEvent is the sign that the connection is usable.
  ASSERT_FALSE(c.Connect(core::Context::Background()));
  EXPECT_FALSE(c.ConnectionLoopStopped());
  ASSERT_TRUE(events_.WaitCount<ConnectedEvent>(1));
  EXPECT_FALSE(c.WaitUntilCanSendMessages(core::Context::Background(), 1s));

  // The initial fetch: parent key 0 from the page, -1 appended, two tasks each.
  auto fetch = peer_.NextRequest(socket::kRequestTypeTaskBatch);
  ASSERT_TRUE(fetch.ok()) << fetch.error().Text();
  EXPECT_EQ(fetch->envelope.app_id, "2220391788200892");
  const std::string& p = fetch->envelope.payload;
  EXPECT_NE(p.find(R"("version_id":"7890123")"), std::string::npos) << p;
  // Two parent keys with two tasks each use ids 0 to 3, which is why the message sent further down
  // gets id 4.
  for (int id = 0; id < 4; ++id) EXPECT_NE(p.find(fmt::format(R"("task_id":{})", id)), std::string::npos) << p;
  // The task payload is JSON text inside the JSON of the batch, so its quotes appear escaped. The
  // trailing comma keeps key 0 from matching a longer number.
  EXPECT_NE(p.find(R"(\"parent_thread_key\":0,)"), std::string::npos);
  EXPECT_NE(p.find(R"(\"parent_thread_key\":-1,)"), std::string::npos);
  EXPECT_NE(p.find(R"(\"cursor\":\"g1\",\"messaging_tag\":null,\"sync_group\":1)"), std::string::npos) << p;
  EXPECT_NE(p.find(R"(\"cursor\":null,\"messaging_tag\":null,\"sync_group\":95)"), std::string::npos) << p;
  EXPECT_EQ(sink_->Count("Parent thread keys don't contain -1"), 1u);

  // Socket syncs: 1 with its cursor (type 2), 2 with its contact text (type 1).
  std::map<int64_t, socket::SocketLSRequestPayload> syncs;
  // `database` is non-zero for database syncs, which leaves out the task batches. The map keeps
  // one envelope per database, so its size is the number of databases synced.
  for (const auto& r : peer_.All()) {
    if (r.database) syncs[r.database] = r.envelope;
  }
  // Four databases sync over the socket although GraphQL loaded three; 104 is one that the page
  // load did not ask for.
  ASSERT_EQ(syncs.size(), 4u);
  EXPECT_EQ(syncs[1].type, 2);
  EXPECT_NE(syncs[1].payload.find(R"("database":1,"last_applied_cursor":"g1","sync_params":null)"), std::string::npos)
      << syncs[1].payload;
  // Database 2 starts without a cursor even though GraphQL answered for it, so it sends its
  // parameters instead.
  EXPECT_EQ(syncs[2].type, 1);
  EXPECT_NE(syncs[2].payload.find(R"("last_applied_cursor":null,"sync_params":"{\"c\":2}")"), std::string::npos)
      << syncs[2].payload;
  EXPECT_NE(syncs[104].payload.find(R"("sync_params":"{\"e\":3}")"), std::string::npos) << syncs[104].payload;
  EXPECT_NE(syncs[1].payload.find(R"("version":7890123,"failure_count":null})"), std::string::npos);
  // Each synced table reached the handler.
  EXPECT_GE(events_.Count<TableEvent>(), 4u);

  // A push on a sync stream arrives as a table event.
  size_t before = events_.Count<TableEvent>();
  ASSERT_FALSE(peer_.Push(1, testsupport::MessagePush(5, "pushed")));
  ASSERT_TRUE(events_.WaitCount<TableEvent>(before + 1));
  TableEvent pushed = events_.Of<TableEvent>().back();
  ASSERT_EQ(pushed->LSUpsertMessage.size(), 1u);
  EXPECT_EQ(pushed->LSUpsertMessage[0]->Text, "pushed");

  // A task batch goes out with the next task id and its table comes back.
  peer_.SetScript([] {
    auto s = testsupport::DefaultLSScript();
    s.answer_tasks = [](const testsupport::LSRequestSeen&) {
      return std::optional<testsupport::LSAnswer>(testsupport::MessagePush(9, "sent"));
    };
    return s;
  }());
  socket::SendMessageTask send;
  send.thread_id = 9;
  send.otid = {7};
  send.text = "sent";
  auto result = c.ExecuteTasks(core::Context::Background(), {&send});
  ASSERT_TRUE(result.ok()) << result.error().Text();
  ASSERT_EQ((*result)->LSUpsertMessage.size(), 1u);
  // The initial fetch was already taken from the queue, so this returns the batch with the
  // message.
  auto sent = peer_.NextRequest(socket::kRequestTypeTaskBatch);
  ASSERT_TRUE(sent.ok());
  EXPECT_NE(sent->envelope.payload.find(R"("label":"46")"), std::string::npos);
  // The queue is named after the thread, and the id continues from the fetch's 0 to 3: task ids
  // run on across batches.
  EXPECT_NE(sent->envelope.payload.find(R"("queue_name":"9","task_id":4})"), std::string::npos)
      << sent->envelope.payload;
  EXPECT_NE(sent->envelope.payload.find(R"(\"otid\":\"7\")"), std::string::npos);

  c.Disconnect();
  EXPECT_TRUE(c.ConnectionLoopStopped());
  // A stop asked for by the caller is not reported as an error.
  EXPECT_EQ(events_.Count<PermanentErrorEvent>(), 0u);
}

// Each dial is refused, so the wait grows as 2 to the power of the attempt: 2 s after the first,
// 256 s after the eighth. The ninth would give 512 s and is held at 300 s. The fake clock lets
// eleven attempts finish within the real-time limit of WaitCount.
TEST_F(ClientTest, BackoffDoublesToItsCapAndDisconnectStopsTheLoop) {
  testsupport::FakeDgwScript refuse;
  refuse.refuse_status = 503;
  dgw_.SetScript(refuse);
  Client& c = NewTestClient();
  ASSERT_TRUE(c.LoadMessagesPage(core::Context::Background()).ok());
  ASSERT_FALSE(c.Connect(core::Context::Background()));
  ASSERT_TRUE(events_.WaitCount<TransientDisconnectEvent>(11));
  // Stopping the loop first keeps the events and sleeps from changing while they are compared.
  c.Disconnect();
  EXPECT_TRUE(c.ConnectionLoopStopped());
  auto transients = events_.Of<TransientDisconnectEvent>();
  for (size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(transients[i].ConnectionAttempts, static_cast<int64_t>(i + 1));
    EXPECT_TRUE(transients[i].Err);
  }
  std::vector<core::Duration> want = {2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s, 300s};
  auto sleeps = clock_->Sleeps();
  // The loop may have gone on past the eleventh attempt before Disconnect, so more sleeps than
  // expected are allowed.
  ASSERT_GE(sleeps.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(sleeps[i], want[i]) << i;
  EXPECT_EQ(events_.Count<ConnectedEvent>(), 0u);
}

TEST_F(ClientTest, LongConnectionResetsAttemptsAndReconnectsAtOnce) {
  Client& c = Connected();
  ASSERT_TRUE(peer_.WaitConnections(1));
  // Moves the fake clock, so the connection counts as a long one without real waiting.
  clock_->Advance(121s);
  peer_.CloseCurrent(4000);
  ASSERT_TRUE(events_.WaitCount<ReconnectedEvent>(1));
  // The clock has not been advanced since the reconnect, so this connection counts as short and
  // gets the normal backoff.
  peer_.CloseCurrent(4000);
  ASSERT_TRUE(events_.WaitCount<ReconnectedEvent>(2));
  auto transients = events_.Of<TransientDisconnectEvent>();
  ASSERT_EQ(transients.size(), 2u);
  // The event carries the count from before the reset. The first close therefore still reports 1,
  // and the 0 set by the long connection shows up in the second event.
  EXPECT_EQ(transients[0].ConnectionAttempts, 1);
  EXPECT_EQ(transients[1].ConnectionAttempts, 0);
  EXPECT_EQ(dgw::CloseStatus(transients[0].Err), 4000);
  auto sleeps = clock_->Sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  // After the long connection the loop redials without delay; after the short one the backoff
  // starts again at its first step, 2 s.
  EXPECT_EQ(sleeps[0], 0s);
  EXPECT_EQ(sleeps[1], 2s);
  // The initial fetch goes out once per page load.
  size_t batches = 0;
  for (const auto& r : peer_.All()) batches += r.envelope.type == socket::kRequestTypeTaskBatch;
  EXPECT_EQ(batches, 1u);
  // ConnectedEvent marks the client's first connection. Later ones raise ReconnectedEvent, so a
  // test that reconnects must wait for that kind.
  EXPECT_EQ(events_.Count<ConnectedEvent>(), 1u);
  (void)c;
}

// Close status 4003 ends the loop without a retry, unlike 4000, which leads to a transient event
// and a new dial.
TEST_F(ClientTest, Close4003IsPermanent) {
  Client& c = Connected();
  peer_.CloseCurrent(4003);
  ASSERT_TRUE(events_.WaitCount<PermanentErrorEvent>(1));
  // The loop is expected to end by itself, without Disconnect. Waiting for that makes the checks
  // below final: no later redial or transient event can change them.
  EXPECT_FALSE(ClientTestPeer::waitLoopStopped(c, 10s));
  EXPECT_EQ(events_.Count<TransientDisconnectEvent>(), 0u);
  EXPECT_EQ(dgw::CloseStatus(events_.Of<PermanentErrorEvent>()[0].Err), 4003);
  EXPECT_EQ(sink_->Count("Error in connection, exiting"), 1u);
  // Still the first connection, so nothing was redialled.
  EXPECT_EQ(peer_.Connections(), 1);
}

// Connect on a running client cancels the old loop and starts a new one. The client has been
// connected before, so the new loop reports ReconnectedEvent, and the cancelled one ends with a
// log line instead of a transient event.
TEST_F(ClientTest, SecondConnectReplacesTheFirstLoop) {
  Client& c = Connected();
  ASSERT_FALSE(c.Connect(core::Context::Background()));
  ASSERT_TRUE(events_.WaitCount<ReconnectedEvent>(1));
  EXPECT_FALSE(c.ConnectionLoopStopped());
  EXPECT_EQ(sink_->Count("Context canceled, stopping connection loop"), 1u);
  EXPECT_EQ(events_.Count<TransientDisconnectEvent>(), 0u);
  c.Disconnect();
  EXPECT_TRUE(c.ConnectionLoopStopped());
}

TEST_F(ClientTest, ConnectAfterDisconnectDialsAgain) {
  Client& c = Connected();
  c.Disconnect();
  EXPECT_TRUE(c.ConnectionLoopStopped());
  // An error is expected here: after Disconnect the client can no longer send, so the short wait
  // runs out.
  EXPECT_TRUE(c.WaitUntilCanSendMessages(core::Context::Background(), 10ms));
  ASSERT_FALSE(c.Connect(core::Context::Background()));
  // The new loop belongs to the same client, which remembers its first connection and so reports a
  // reconnect.
  ASSERT_TRUE(events_.WaitCount<ReconnectedEvent>(1));
  EXPECT_TRUE(peer_.WaitConnections(2));
  EXPECT_FALSE(c.WaitUntilCanSendMessages(core::Context::Background(), 1s));
}

TEST_F(ClientTest, DisconnectClosesTheSocketWithNormalStatus) {
  Client& c = Connected();
  // Taken before Disconnect, so that the close status can still be read from this connection
  // afterwards.
  auto conn = peer_.Current();
  ASSERT_TRUE(conn);
  c.Disconnect();
  EXPECT_TRUE(c.ConnectionLoopStopped());
  // 1000 is the WebSocket status for a normal closure, sent by the client here.
  EXPECT_EQ(conn->WaitClosed(), 1000);
}

// Connect and Disconnect racing: whichever comes last wins, and a loop left
// running connects (it never spins on a socket that refuses to dial).
TEST_F(ClientTest, ConnectRacingDisconnectLeavesNoLoopThatCannotConnect) {
  Client& c = Connected();
  const core::Context bg = core::Context::Background();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Holds both threads back until each can start, so the two calls overlap as closely as
    // possible. An event stays set, so each round needs its own.
    core::Event go;
    std::thread disconnecting([&] {
      (void)go.Wait(bg);
      c.Disconnect();
    });
    std::thread connecting([&] {
      (void)go.Wait(bg);
      EXPECT_FALSE(c.Connect(bg));
    });
    go.Set();
    disconnecting.join();
    connecting.join();
    // Either order is fine. If Disconnect came last, the loop is stopped; if Connect came last,
    // the loop it left running has to become able to send.
    if (!c.ConnectionLoopStopped()) {
      EXPECT_FALSE(c.WaitUntilCanSendMessages(bg, 60s)) << "the loop left running never connected";
    }
    // Ends whatever loop the race left, so the next round starts from a stopped client.
    c.Disconnect();
    ASSERT_TRUE(c.ConnectionLoopStopped());
  }
  // Covers all twenty rounds: no Disconnect gave up waiting for a loop.
  EXPECT_EQ(sink_->Count("Connection loop didn't stop in time"), 0u);
}

// The event handler may call Disconnect from every thread it runs on: the
// connection loop (connection events), the connect step (ConnectedEvent),
// the database syncs of the connect step (synced tables) and the socket's
// frame handler (pushed tables). The call cannot wait for the loop there,
// which only ends once the handler has returned: it stops everything and
// returns.
TEST_F(ClientTest, DisconnectFromTheEventHandlerReturnsAtOnce) {
  // The point at which the handler calls Disconnect; each value gets a round with its own client.
  enum class From { kSync, kConnected, kPush, kTransient };
  for (From from : {From::kSync, From::kConnected, From::kPush, From::kTransient}) {
    SCOPED_TRACE(static_cast<int>(from));
    ClientSettings s = Settings();
    // With waits this long, a Disconnect that waited for its own thread would hold up the handler
    // for 60 s and then log the time-outs checked below.
    s.Timings.disconnect_wait = 60s;
    s.SocketTimings.disconnect_wait = 60s;
    Client& c = NewTestClient(s);
    core::Event returned;
    // Replaces the recording handler of NewTestClient before any event can arrive, so it has to
    // record events itself.
    c.SetEventHandler([&, from](const core::Context&, const Event& e) {
      // Recorded before counting, so ConnectedEvent already sees `connected` as true. That flag
      // separates the two sources of tables: before it they come from the connect step's syncs,
      // after it from pushes.
      events_.Add(e);
      const bool table = std::holds_alternative<TableEvent>(e);
      const bool connected = events_.Count<ConnectedEvent>() > 0;
      const bool now = (from == From::kSync && table && !connected) ||
                       (from == From::kConnected && std::holds_alternative<ConnectedEvent>(e)) ||
                       (from == From::kPush && table && connected) ||
                       (from == From::kTransient && std::holds_alternative<TransientDisconnectEvent>(e));
      // One Disconnect per round is enough; later events are only recorded.
      if (!now || returned.IsSet()) return;
      c.Disconnect();
      returned.Set();
    });
    ASSERT_TRUE(c.LoadMessagesPage(core::Context::Background()).ok());
    // The peer's count keeps growing over the rounds, so each round waits for one more than it
    // found.
    const int before = peer_.Connections();
    ASSERT_FALSE(c.Connect(core::Context::Background()));
    ASSERT_TRUE(peer_.WaitConnections(before + 1));
    auto conn = peer_.Current();
    // The other two cases need no help from the peer, since connecting alone produces their
    // events.
    if (from == From::kPush) {
      ASSERT_TRUE(events_.WaitCount<ConnectedEvent>(1));
      ASSERT_FALSE(peer_.Push(1, testsupport::MessagePush()));
    } else if (from == From::kTransient) {
      ASSERT_TRUE(events_.WaitCount<ConnectedEvent>(1));
      peer_.CloseCurrent(4000);
    }
    // Set after Disconnect has returned inside the handler, so this proves that the call came
    // back.
    ASSERT_FALSE(returned.Wait(core::Context::Background()));
    // The loop can end only after the handler has returned, so its end needs a wait of its own.
    ASSERT_FALSE(ClientTestPeer::waitLoopStopped(c, 60s));
    // In the transient case the peer had already closed the connection with 4000, so there is no
    // normal closure to see.
    if (from != From::kTransient) EXPECT_EQ(conn->WaitClosed(), 1000);
    EXPECT_EQ(sink_->Count("Connection loop didn't stop in time"), 0u);
    EXPECT_EQ(sink_->Count("Timed out waiting for DGW socket to close"), 0u);
    // The client is destroyed before the log is cleared, so none of its late events reach the next
    // round. A leftover ConnectedEvent would make `connected` true from the start and the kSync
    // case would never fire.
    client_.reset();
    events_.Clear();
  }
}

// Destroying the client from its own event handler cannot end well (its
// loop would join itself, then run on in freed memory); the process ends
// with a message that names the mistake.
TEST_F(ClientTest, DestroyingTheClientFromItsEventHandlerEndsWithAClearMessage) {
  // This style runs the test afresh in a new process instead of continuing from a bare fork, which
  // matters because the fixture's servers and the client use threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process, so the parent's client_ stays null and TearDown has
  // nothing to disconnect. The sleep keeps the child alive until the connection thread ends it; if
  // that never happens, the block finishes and the test fails.
  EXPECT_DEATH(
      {
        Connected();
        client_->SetEventHandler([this](const core::Context&, const Event& e) {
          // Close status 4000 raises this event on the connection loop's own thread, so the reset
          // destroys the client from there.
          if (std::holds_alternative<TransientDisconnectEvent>(e)) client_.reset();
        });
        peer_.CloseCurrent(4000);
        std::this_thread::sleep_for(60s);
      },
      "client destroyed on its own connection thread");
}

// Disconnect ends the loop at once even while a write is under way that the
// peer never takes (the write's own time-out is 20 s).
TEST_F(ClientTest, DisconnectEndsAWriteUnderWay) {
  auto stalled = std::make_shared<testsupport::StalledConn>();
  ClientSettings s = Settings();
  // Replaces the socket's dial only; the page and GraphQL still come from the HTTPS server.
  s.Dial = stalled->Dialer();
  Client& c = NewTestClient(s);
  ASSERT_TRUE(c.LoadMessagesPage(core::Context::Background()).ok());
  ASSERT_FALSE(c.Connect(core::Context::Background()));
  // Without this wait Disconnect could run before the write has begun, and the test would not
  // cover a blocked write.
  ASSERT_TRUE(stalled->WaitWriting());  // the initial thread fetch
  c.Disconnect();
  // Read before Abort, which may itself release the loop and hide that Disconnect failed to stop
  // it.
  const bool stopped = c.ConnectionLoopStopped();
  if (!stopped) stalled->Abort();  // lets the test end
  EXPECT_TRUE(stopped);
  // Disconnect has to abort the connection itself, since the peer never lets the write finish.
  EXPECT_TRUE(stalled->Aborted());
  EXPECT_EQ(sink_->Count("Connection loop didn't stop in time"), 0u);
  EXPECT_EQ(sink_->Count("Timed out waiting for DGW socket to close"), 0u);
}

// Database 1 is required for a connection and the others are not. The first connection gets no
// answer for database 1 and fails; the second gets one and succeeds, although database 2 stays
// silent on both.
TEST_F(ClientTest, SyncTimeoutOfDatabase1FailsTheConnectOthersDoNot) {
  ClientSettings s = Settings();
  // The fixture's 5 s would be waited out in real time on each connection.
  s.Timings.sync_timeout = 200ms;
  auto script = testsupport::DefaultLSScript();
  script.answer_sync = [](const testsupport::LSRequestSeen& r, const socket::DatabaseQuery& q) {
    // Both returns need the same type for the lambda's return type to be deduced, hence the named
    // empty optional.
    std::optional<testsupport::LSAnswer> none;
    if (r.database == 2 || (r.database == 1 && r.connection == 1)) return none;
    // Answers with the cursor it was sent, or "c0" if there was none, so the sync block leaves the
    // position unchanged.
    std::string cur = q.last_applied_cursor.value_or("c0");
    return std::optional<testsupport::LSAnswer>(testsupport::SyncBlock(r.database, cur, cur));
  };
  peer_.SetScript(script);
  Client& c = NewTestClient(s);
  ASSERT_TRUE(c.LoadMessagesPage(core::Context::Background()).ok());
  ASSERT_FALSE(c.Connect(core::Context::Background()));
  ASSERT_TRUE(events_.WaitCount<ConnectedEvent>(1));
  auto transients = events_.Of<TransientDisconnectEvent>();
  ASSERT_EQ(transients.size(), 1u);
  // The error can be matched by kind through its wrapping, while the text below also keeps the
  // cause.
  EXPECT_TRUE(core::Is(transients[0].Err, ErrDB1NotSynced()));
  EXPECT_NE(transients[0].Err.Text().find(
                "failed to ensure db 1 is synced: timeout waiting for database sync response"),
            std::string::npos)
      << transients[0].Err.Text();
  // Database 2 timed out on both connections and was only logged.
  EXPECT_GE(sink_->Count(R"("database_id":2)"), 2u);
  // Database 2 on two connections and database 1 on the first make three.
  EXPECT_GE(sink_->Count("Failed to sync database through socket"), 3u);
}

TEST_F(ClientTest, WaitersAreReleasedWhenTheConnectionEnds) {
  Client& c = NewTestClient();
  // No connection is needed: the waiters are registered and cleared directly.
  auto q = ClientTestPeer::addSyncWaiter(c, 42);
  auto replaced = ClientTestPeer::addSyncWaiter(c, 43);
  auto again = ClientTestPeer::addSyncWaiter(c, 43);
  // An id has one waiter. Registering 43 again closes the earlier queue, so whoever waits on it is
  // released instead of being forgotten.
  EXPECT_TRUE(replaced->Closed());
  ClientTestPeer::clearSocketSyncWaiters(c);
  EXPECT_TRUE(q->Closed());
  EXPECT_TRUE(again->Closed());
  // Pop on a closed, empty queue returns an error instead of blocking, which is how a waiting
  // request learns that the connection is gone.
  EXPECT_FALSE(q->Pop(core::Context::Background()).ok());
}

TEST_F(ClientTest, WaitUntilCanSendMessagesTimesOutOrEndsWithContext) {
  Client& c = NewTestClient();
  // This client never connects, so the wait can end only by its limit or its context.
  EXPECT_EQ(c.WaitUntilCanSendMessages(core::Context::Background(), 20ms).Text(),
            "timeout waiting for canSendMessages");
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Cancelled before the call, so the wait ends with the context's error long before its 10 s.
  cancel();
  EXPECT_TRUE(core::Is(c.WaitUntilCanSendMessages(ctx, 10s), core::Canceled()));
}

// IDs run from 1 to 65535 and then start again at 1, leaving out 0. With the counter at 65533 the
// calls give 65534, 65535, 1 and 2.
TEST_F(ClientTest, RequestIdsWrapWithoutZero) {
  Client& c = NewTestClient();
  EXPECT_EQ(*ClientTestPeer::nextRequestID(c), 1);
  ClientTestPeer::setPacketsSent(c, 65533);
  EXPECT_EQ(*ClientTestPeer::nextRequestID(c), 65534);
  EXPECT_EQ(*ClientTestPeer::nextRequestID(c), 65535);
  EXPECT_EQ(*ClientTestPeer::nextRequestID(c), 1);
  EXPECT_EQ(*ClientTestPeer::nextRequestID(c), 2);
}

// Four threads make ten calls each on one connection. Each call needs a request ID and a task id,
// so a gap in the client's locking would show up as a duplicate.
TEST_F(ClientTest, ConcurrentExecuteTasksKeepIdsUnique) {
  Client& c = Connected();
  constexpr int kThreads = 4, kPerThread = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Tasks are passed by pointer, so this one has to live until ExecuteTasks returns.
        socket::DeleteMessageTask d;
        d.message_id = fmt::format("m{}.{}", t, i);
        // Failures are counted here and checked once after the join, since a fatal assertion would
        // only leave this lambda and not the test.
        if (!c.ExecuteTasks(core::Context::Background(), {&d}).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int64_t> request_ids;
  std::set<std::string> task_ids;
  for (const auto& r : peer_.All()) {
    // Covers database syncs as well as task batches, because they draw from the same run of IDs.
    EXPECT_TRUE(request_ids.insert(r.envelope.request_id).second);
    if (r.envelope.type != socket::kRequestTypeTaskBatch) continue;
    auto p = r.envelope.payload.find(R"("task_id":)");
    while (p != std::string::npos) {
      // task_id is the last field of a task, so the text up to the next brace is the whole id,
      // such as "task_id":12. The closing brace is left out, and the search goes on from there.
      auto end = r.envelope.payload.find('}', p);
      EXPECT_TRUE(task_ids.insert(r.envelope.payload.substr(p, end - p)).second);
      p = r.envelope.payload.find(R"("task_id":)", end);
    }
  }
  // Four tasks of the initial fetch, then one per call.
  EXPECT_EQ(task_ids.size(), 4u + kThreads * kPerThread);
  // The fetch uses ids 0 to 3 and the 40 calls go on from 4, so the highest is 43. Together with
  // the count of 44, this rules out gaps.
  EXPECT_TRUE(task_ids.count(fmt::format(R"("task_id":{})", 3 + kThreads * kPerThread)));
}

TEST_F(ClientTest, StatelessTasks) {
  Client& c = Connected();
  socket::DeleteMessageTask stateful;
  // Refused with the task's label, 33, in the error.
  EXPECT_EQ(c.ExecuteStatelessTask(core::Context::Background(), stateful).Text(),
            "tried to execute stateful task 33 as stateless");
  socket::UpdatePresenceTask typing;
  typing.thread_key = 5;
  typing.is_typing = 1;
  EXPECT_FALSE(c.ExecuteStatelessTask(core::Context::Background(), typing));
  // Waits for a request of this type and passes over others, including the initial fetch.
  auto seen = peer_.NextRequest(socket::kRequestTypeStatelessTask);
  ASSERT_TRUE(seen.ok());
  // Compared as a whole, so field order and the zero defaults are part of the expectation. The
  // inner payload is JSON text and therefore escaped.
  EXPECT_EQ(seen->envelope.payload,
            R"({"label":"3","payload":"{\"thread_key\":5,\"is_group_thread\":0,\"is_typing\":1,\"attribution\":0,\"sync_group\":0,\"thread_type\":0}","version":"7890123"})");
  // Given to a batch, the typing notice is dropped and the batch has no tasks.
  ASSERT_TRUE(c.ExecuteTasks(core::Context::Background(), {&typing}).ok());
  EXPECT_EQ(sink_->Count("no queue name provided for task"), 1u);
  // (Waiting for the stateless request above skipped the initial fetch.)
  auto batch = peer_.NextRequest(socket::kRequestTypeTaskBatch);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch->envelope.payload.find("tasks"), std::string::npos) << batch->envelope.payload;
}

TEST_F(ClientTest, TasksFailWhileDisconnectedOrCancelled) {
  Client& c = NewTestClient();
  socket::DeleteMessageTask d;
  // The client was never connected, so the call fails at once instead of waiting for a connection.
  auto r = c.ExecuteTasks(core::Context::Background(), {&d});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), dgw::ErrSocketNotOpen()));
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  // The socket is still not open, but the error is the cancellation, so the context is looked at
  // before the socket.
  EXPECT_TRUE(core::Is(c.ExecuteTasks(ctx, {&d}).error(), core::Canceled()));
}

TEST_F(ClientTest, HandleFrameDeliversPushesAndAnswersWaiters) {
  // Frames are handed to handleFrame directly, so no connection is needed.
  Client& c = NewTestClient();
  auto push = testsupport::MessagePush(3, "x");
  // Wraps a response in JSON the way it arrives in a frame.
  auto frame = [](const socket::PublishResponseData& p) { return dgw::ByteSlice::FromString(core::ToJson(p)); };
  // No waiter under the id: a push.
  EXPECT_FALSE(c.handleFrame(core::Context::Background(), frame({77, push.payload, push.sp, 1})));
  ASSERT_EQ(events_.Count<TableEvent>(), 1u);
  // A waiter gets the answer and no event is delivered.
  auto q = ClientTestPeer::addSyncWaiter(c, 78);
  EXPECT_FALSE(c.handleFrame(core::Context::Background(), frame({78, push.payload, push.sp, 1})));
  EXPECT_EQ(events_.Count<TableEvent>(), 1u);
  // TryPop does not wait: the answer must be in the queue by the time handleFrame returns.
  auto got = q->TryPop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->request_id, 78);
  // Undecodable frames end the connection; an undecodable LightSpeed payload only warns.
  core::Error bad = c.handleFrame(core::Context::Background(), dgw::ByteSlice::FromString("{nope"));
  // rfind from position 0 tests for a prefix, leaving the JSON parser's own wording open.
  EXPECT_EQ(bad.Text().rfind("failed to unmarshal publish response data: ", 0), 0u) << bad.Text();
  EXPECT_FALSE(c.handleFrame(core::Context::Background(), frame({0, "{broken", {}, 0})));
  EXPECT_EQ(sink_->Count("Failed to parse table"), 1u);
  EXPECT_EQ(events_.Count<TableEvent>(), 1u);
}

// The key store of sync group 1 adds a second pair of fetch tasks only when
// its thread range has moved from the start state; HasMoreBefore alone
// (set by every range update) does not count.
TEST_F(ClientTest, InitialFetchWithoutParentKeysAndWithKeyStore) {
  Client& c = Connected();
  // Takes the fetch sent on connecting out of the queue, so each case below reads its own batch.
  ASSERT_TRUE(peer_.NextRequest(socket::kRequestTypeTaskBatch).ok());
  {
    std::unique_lock lk(c.GetConfigs()->mu);
    // Without known parent keys the fetch falls back to -1 alone, which makes two tasks. Any
    // further pair must then come from the key store.
    c.GetConfigs()->ParentThreadKeys.clear();
  }
  // The start state is parent -1, key 0 and timestamp 9999999999999, as in the first row. The
  // third, fourth and fifth rows change a single field each, so every field is shown to be enough
  // by itself; the second changes two.
  struct Case {
    int64_t parent, min_thread_key, min_timestamp;
    bool extra_pair;
  } cases[] = {
      {-1, 0, 9999999999999, false},  // only HasMoreBefore differs from the start state
      {-1, 55, 1234, true},
      {7, 0, 9999999999999, true},
      {-1, 55, 9999999999999, true},
      {-1, 0, 1234, true},
  };
  size_t added_before = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("key store {} {} {}", k.parent, k.min_thread_key, k.min_timestamp));
    table::LSUpsertSyncGroupThreadsRange range;
    range.SyncGroup = 1;
    range.ParentThreadKey = k.parent;
    range.MinThreadKey = k.min_thread_key;
    range.MinLastActivityTimestampMS = k.min_timestamp;
    range.HasMoreBefore = true;
    // Each case writes all the fields of the store, so nothing carries over from the case before.
    ASSERT_FALSE(
        c.GetSyncManager()->updateThreadRanges({std::make_shared<table::LSUpsertSyncGroupThreadsRange>(range)}));
    ASSERT_TRUE(c.GetSyncManager()->getSyncGroupKeyStore(1)->HasMoreBefore);
    // Called directly because the loop would not send a second fetch for the same page load.
    ASSERT_FALSE(ClientTestPeer::sendInitialThreadFetch(c, core::Context::Background()));
    const size_t added = sink_->Count("Adding fetch threads task from sync group key store");
    // Log counts add up over the cases, so only the difference belongs to this one.
    EXPECT_EQ(added - added_before, k.extra_pair ? 1u : 0u);
    added_before = added;
    auto batch = peer_.NextRequest(socket::kRequestTypeTaskBatch);
    ASSERT_TRUE(batch.ok());
    const std::string& p = batch->envelope.payload;
    EXPECT_NE(p.find(R"(\"parent_thread_key\":-1,\"reference_thread_key\":0,\"reference_activity_timestamp\":9999999999999)"),
              std::string::npos) << p;
    if (k.extra_pair) {
      std::string from_store = fmt::format(R"(\"parent_thread_key\":{},\"reference_thread_key\":{},\"reference_activity_timestamp\":{})",
                                           k.parent, k.min_thread_key, k.min_timestamp);
      EXPECT_NE(p.find(from_store), std::string::npos) << p;
    }
    // Each task holds one task_id, so counting the name counts the tasks: two for -1, plus two if
    // the store adds its pair.
    size_t tasks = 0;
    for (auto pos = p.find("task_id"); pos != std::string::npos; pos = p.find("task_id", pos + 1)) ++tasks;
    EXPECT_EQ(tasks, k.extra_pair ? 4u : 2u);
  }
  // Logged once per case. The fetch on connecting does not count, as it had parent key 0 from the
  // page.
  EXPECT_EQ(sink_->Count("Parent thread keys are not known"), std::size(cases));
}

// The real page carries no sync, so the test loads it as usual and then runs setupConfigs again
// with a table that does.
TEST_F(ClientTest, PageWithInitialSyncSkipsGraphQL) {
  Client& c = NewTestClient();
  ASSERT_TRUE(c.LoadMessagesPage(core::Context::Background()).ok());
  auto t = std::make_shared<table::LSTable>();
  auto v3 = std::make_shared<table::LSExecuteFirstBlockForSyncTransaction>();
  v3->DatabaseID = 95;
  v3->NextCursor = "p95";
  v3->SyncChannel = 2;
  t->LSExecuteFirstBlockForSyncTransaction.push_back(v3);
  t->LSExecuteFinallyBlockForSyncTransaction.push_back(std::make_shared<table::LSExecuteFinallyBlockForSyncTransaction>());
  auto q = std::make_shared<table::LSThreadsRangesQuery>();
  q->ParentThreadKey = 7;
  t->LSThreadsRangesQuery.push_back(q);
  // Taken after the page load, which made GraphQL requests of its own, so any increase would come
  // from setupConfigs.
  size_t graphql_before = GraphQLDatabases().size();
  auto r = ClientTestPeer::setupConfigs(c, t);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The caller gets back the table it passed in, not a copy and not one fetched over GraphQL.
  EXPECT_EQ(r->get(), t.get());
  EXPECT_EQ(GraphQLDatabases().size(), graphql_before);
  EXPECT_EQ(c.GetSyncManager()->GetLastAppliedCursor(95), "p95");
  // Reading the configs takes the mutex in shared mode; the tests that change them lock it
  // exclusively.
  std::shared_lock lk(c.GetConfigs()->mu);
  // The key from this table replaces the 0 that the page load had stored and is not added to it.
  EXPECT_EQ(c.GetConfigs()->ParentThreadKeys, std::vector<int64_t>{7});
}

TEST_F(ClientTest, PageWithUnknownThreadRangeGroupFails) {
  Client& c = NewTestClient();
  ASSERT_TRUE(c.LoadMessagesPage(core::Context::Background()).ok());
  auto t = std::make_shared<table::LSTable>();
  t->LSExecuteFinallyBlockForSyncTransaction.push_back(std::make_shared<table::LSExecuteFinallyBlockForSyncTransaction>());
  auto range = std::make_shared<table::LSUpsertSyncGroupThreadsRange>();
  // No key store exists for group 3, and a range that cannot be stored fails the whole setup. The
  // number in the error text is this sync group.
  range->SyncGroup = 3;
  range->HasMoreBefore = true;
  t->LSUpsertSyncGroupThreadsRange.push_back(range);
  auto r = ClientTestPeer::setupConfigs(c, t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "failed to update thread ranges from js module data: could not find keyStore by database ID 3");
}

TEST_F(ClientTest, UnauthenticatedPageFailsTheLoad) {
  // Account "0" is how a logged-out page looks to the client. It must be set before the load, as
  // the page is built when it is requested.
  page_.account_id = "0";
  page_.user_id = "0";
  Client& c = NewTestClient();
  auto r = c.LoadMessagesPage(core::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("failed to load inbox: ", 0), 0u) << r.error().Text();
}

TEST_F(ClientTest, LoggedOutCookiesRefuseThePageLoad) {
  // The jar has a platform but no cookies. That is enough to construct a client, so the refusal
  // comes from the page load.
  auto jar = std::make_shared<cookies::Cookies>(types::Platform::Facebook);
  // Built without NewTestClient, which would add session cookies; the client lives in this local
  // result and client_ stays null.
  auto c = NewClient(jar, Settings(), log_);
  ASSERT_TRUE(c.ok());
  auto r = (*c)->LoadMessagesPage(core::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), httpclient::ErrTokenInvalid()));
}

}  // namespace
}  // namespace corvane::client
