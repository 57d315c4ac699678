// The bridge binary end to end against the local Meta simulator: connect,
// send, receive, reconnect and disconnect as a host would drive them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/pipe_io.h"
#include "metasim/simulator.h"

namespace corvane::host::testing {
namespace {

using std::chrono::seconds;

// The raw JSON literals in the tests below spell this id out again, so a change here has to be
// made in those strings as well.
constexpr int64_t kFriendThread = 200000000000001;
// The answer to `connect` (id 2) for the simulator's account.
constexpr const char* kConnected =
    R"({"id":2,"ok":true,"data":{"user":{"id":100000000000001,"name":"Fiona Example","username":"Fiona"}}})";

// Params is pasted in verbatim as ready-made JSON and nothing is escaped, so callers pass a
// complete object. When it is empty the member is left out altogether: request(3, "isConnected")
// gives {"id":3,"method":"isConnected"}.
std::string request(uint64_t id, const std::string& method, const std::string& params = "") {
  std::string out = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"";
  if (!params.empty()) out += ",\"params\":" + params;
  return out + "}";
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A bridge child aimed at a fresh simulator.
class BridgeOnMetasim : public ::testing::Test {
 protected:
  // Only starts the two processes' worth of fixtures; no request is sent yet, so a test can still
  // arrange faults in the simulator before it connects.
  void SetUp() override {
    auto sim = metasim::Simulator::Start();
    ASSERT_TRUE(sim.ok()) << sim.error().Text();
    sim_ = std::move(*sim);
    bridge_.emplace(CORVANE_BRIDGE_BINARY);
    ASSERT_TRUE(bridge_->Started());
  }
  // Whatever a test checks, the bridge must not have broken the protocol.
  void TearDown() override { expectNoViolations(); }
  // Kept apart from TearDown because a test that replaces sim_ has to check the old simulator
  // before it is gone.
  void expectNoViolations() {
    // GoogleTest runs TearDown even when an assertion in SetUp failed, and then there may be no
    // simulator to ask.
    if (sim_) {
      EXPECT_EQ(sim_->Violations(), std::vector<std::string>{});
    }
  }

  // The next output line for which `match` holds, skipping others (raw
  // table events and the like); nullopt after `timeout`.
  std::optional<std::string> await(const std::function<bool(const std::string&)>& match,
                                   std::chrono::milliseconds timeout = seconds(15)) {
    // One deadline covers the whole search, so a steady flow of lines that do not match cannot
    // stretch the wait beyond the timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = bridge_->Next(left);
      if (!line) return std::nullopt;
      if (match(*line)) return line;
      // A line passed over is consumed for good and survives only as text here. Tests must
      // therefore await lines in the order the bridge writes them: an event that comes before an
      // awaited response can no longer be found by event().
      skipped_ += *line + "\n";
    }
  }
  // The comma after the id is part of the prefix, so waiting for id 1 does not accept the answer
  // to id 10. Without an answer the result is a readable placeholder, which an exact comparison
  // then prints.
  std::string response(uint64_t id) {
    const std::string head = "{\"id\":" + std::to_string(id) + ",";
    auto line = await([&](const std::string& l) { return l.rfind(head, 0) == 0; });
    return line.value_or("<no response " + std::to_string(id) + ">");
  }
  // The closing quote after the type keeps "message" from also matching "messageEdit" or
  // "messageUnsend". The optional part may stand anywhere in the line and usually is a message id,
  // which singles out one event among several of the same type.
  std::string event(const std::string& type, const std::string& part = "") {
    const std::string head = "{\"event\":{\"type\":\"" + type + "\"";
    auto line = await([&](const std::string& l) { return l.rfind(head, 0) == 0 && contains(l, part); });
    return line.value_or("<no " + type + " event with " + part + ">\nskipped:\n" + skipped_);
  }

  // Uses up ids 1 and 2, which is why the tests number their own requests from 3. The steps build
  // on each other: the client must exist before it can connect, and the ready event follows the
  // answer to connect. A failed ASSERT here returns from this helper, not from the calling test.
  void connect() {
    bridge_->Send(request(1, "newClient", sim_->NewClientParams()));
    ASSERT_EQ(response(1), R"({"id":1,"ok":true,"data":{"ready":true}})");
    bridge_->Send(request(2, "connect"));
    ASSERT_EQ(response(2), kConnected);
    ASSERT_TRUE(contains(event("ready"), "\"ready\""));
    // Injected messages travel over this stream, so it has to be up before a test injects
    // anything. Tests that get a second connection repeat the wait for the same reason.
    ASSERT_TRUE(sim_->WaitDatabaseStream(1));
  }

  // Declared before bridge_ and therefore destroyed after it, so the simulator outlives the handle
  // of the child that talks to it.
  std::unique_ptr<metasim::Simulator> sim_;
  std::optional<ChildBridge> bridge_;
  // Lines that await() passed over, each ended by a newline. It grows through the whole test
  // unless the test clears it, and it serves both as failure output and as a record that can be
  // searched.
  std::string skipped_;
};

TEST_F(BridgeOnMetasim, ConnectsSendsReceivesAndDisconnects) {
  connect();
  bridge_->Send(request(3, "isConnected"));
  EXPECT_EQ(response(3), R"({"id":3,"ok":true,"data":{"connected":true,"e2eeConnected":false}})");

  bridge_->Send(request(4, "sendMessage", R"({"threadId":200000000000001,"text":"hello from the host"})"));
  std::string sent = response(4);
  EXPECT_TRUE(contains(sent, R"("ok":true)") && contains(sent, R"("confirmed":true)")) << sent;
  // The simulator's own state is searched, not just the bridge's answer: some message in some
  // thread must have both the sent text and the account as its sender.
  bool in_world = false;
  for (const auto& t : sim_->Threads())
    for (const auto& m : t.messages) in_world |= m.text == "hello from the host" && m.sender == metasim::kAccountID;
  EXPECT_TRUE(in_world);

  auto injected = sim_->InjectMessage(kFriendThread, metasim::kFriendID, "hi back");
  ASSERT_TRUE(injected.ok()) << injected.error().Text();
  // The id given out by the simulator selects the event, so an event for the account's own earlier
  // message is passed over.
  std::string got = event("message", injected->id);
  EXPECT_TRUE(contains(got, R"("threadId":200000000000001,"senderId":100000000000002,"text":"hi back")")) << got;

  bridge_->Send(request(5, "disconnect"));
  EXPECT_EQ(response(5), R"({"id":5,"ok":true,"data":{}})");
  // The client still exists after a disconnect, so this request succeeds and reports false instead
  // of failing.
  bridge_->Send(request(6, "isConnected"));
  EXPECT_EQ(response(6), R"({"id":6,"ok":true,"data":{"connected":false,"e2eeConnected":false}})");
  EXPECT_EQ(bridge_->Finish(), 0);
  const std::string& err = bridge_->ErrText();
  // Looked at after Finish so that whatever is logged during shutdown is searched too.
  EXPECT_FALSE(contains(err, "metasim-session")) << "the session cookie reached the log";
}

TEST_F(BridgeOnMetasim, InitialSyncComesFromThePageOrElseOverGraphQL) {
  // The default page carries the first databases: nothing is asked over
  // GraphQL.
  connect();
  EXPECT_TRUE(sim_->GraphQLSyncs().empty());
  EXPECT_EQ(bridge_->Finish(), 0);

  metasim::Options options;
  // With the page left without the initial data, the bridge has to ask for it over GraphQL, which
  // is the second half of the test.
  options.initial_sync_in_page = false;
  auto sim = metasim::Simulator::Start(options);
  ASSERT_TRUE(sim.ok()) << sim.error().Text();
  // The assignment below drops the first simulator, and TearDown will see only the second, so the
  // first one's violations are checked now.
  expectNoViolations();
  sim_ = std::move(*sim);
  // Replaces the finished child with a new one. It comes after the new simulator is in place
  // because connect() takes the client parameters from sim_.
  bridge_.emplace(CORVANE_BRIDGE_BINARY);
  ASSERT_TRUE(bridge_->Started());
  connect();
  // Comparing whole vectors fixes the order and the number of the syncs: one for each database,
  // none repeated.
  EXPECT_EQ(sim_->GraphQLSyncs(), (std::vector<int64_t>{1, 2, 95}));
  auto injected = sim_->InjectMessage(kFriendThread, metasim::kFriendID, "synced without the page");
  ASSERT_TRUE(injected.ok()) << injected.error().Text();
  EXPECT_TRUE(contains(event("message", injected->id), "synced without the page"));
  EXPECT_EQ(bridge_->Finish(), 0);
  EXPECT_TRUE(contains(bridge_->ErrText(), "Syncing initial data via graphql"));
}

// A close with this code counts as a passing failure: the bridge dials again by itself, without a
// new request from the host. The 4003 test further down shows the opposite outcome.
TEST_F(BridgeOnMetasim, ReconnectsAfterTheServerClosesTheSocketAndKeepsReceiving) {
  connect();
  sim_->CloseWebsocket(1011);
  EXPECT_TRUE(contains(event("reconnected"), "reconnected"));
  // The count runs from the simulator's start and includes the first connection, so 2 means one
  // reconnect.
  ASSERT_TRUE(sim_->WaitConnections(2));
  ASSERT_TRUE(sim_->WaitDatabaseStream(1));
  auto injected = sim_->InjectMessage(kFriendThread, metasim::kFriendID, "after the reconnect");
  ASSERT_TRUE(injected.ok()) << injected.error().Text();
  EXPECT_TRUE(contains(event("message", injected->id), "after the reconnect"));
  EXPECT_EQ(bridge_->Finish(), 0);
}

TEST_F(BridgeOnMetasim, ConnectAgainAfterDisconnect) {
  connect();
  bridge_->Send(request(3, "disconnect"));
  EXPECT_EQ(response(3), R"({"id":3,"ok":true,"data":{}})");
  // Sent without another newClient: the client made by connect() is used for the second session as
  // well.
  bridge_->Send(request(4, "connect"));
  EXPECT_TRUE(contains(response(4), R"("ok":true)"));
  EXPECT_TRUE(contains(event("ready"), "ready"));
  ASSERT_TRUE(sim_->WaitConnections(2));
  ASSERT_TRUE(sim_->WaitDatabaseStream(1));
  auto injected = sim_->InjectMessage(kFriendThread, metasim::kFriendID, "second session");
  ASSERT_TRUE(injected.ok()) << injected.error().Text();
  EXPECT_TRUE(contains(event("message", injected->id), "second session"));
  EXPECT_EQ(bridge_->Finish(), 0);
}

// Events of a session that has ended never reach the host, not even those
// already queued when the disconnect came; the next session's do.
TEST_F(BridgeOnMetasim, NoEventOfAnEndedSessionFollowsItsDisconnect) {
  connect();
  std::vector<std::string> burst;
  // Nothing is read from the bridge during this loop, so events pile up on their way to the host
  // and some can still be queued when the disconnect arrives.
  for (int i = 0; i < 300; ++i) {
    auto m = sim_->InjectMessage(kFriendThread, metasim::kFriendID, "burst " + std::to_string(i));
    ASSERT_TRUE(m.ok()) << m.error().Text();
    burst.push_back(m->id);
  }
  bridge_->Send(request(3, "disconnect"));
  EXPECT_EQ(response(3), R"({"id":3,"ok":true,"data":{}})");
  // Burst events written before the disconnect's answer are legitimate, and response(3) has just
  // collected them here. Clearing leaves only what follows the answer.
  skipped_.clear();
  bridge_->Send(request(4, "connect"));
  EXPECT_TRUE(contains(response(4), R"("ok":true)"));
  ASSERT_TRUE(sim_->WaitConnections(2));
  ASSERT_TRUE(sim_->WaitDatabaseStream(1));
  auto next = sim_->InjectMessage(kFriendThread, metasim::kFriendID, "second session");
  ASSERT_TRUE(next.ok()) << next.error().Text();
  // Everything after the disconnect's answer, up to the new session's
  // message, holds no message event of the burst.
  std::string after = event("message", next->id);
  ASSERT_TRUE(contains(after, "second session")) << after;
  std::string messages;
  // Walks the record line by line. Since await() ends each line with a newline, find() succeeds
  // for each one and end + 1 is the start of the next.
  for (size_t at = 0, end; at < skipped_.size(); at = end + 1) {
    end = skipped_.find('\n', at);
    std::string line = skipped_.substr(at, end - at);
    // Only message events are held against the bridge; other lines in the record, such as
    // responses, are left out of the search.
    if (line.rfind(R"({"event":{"type":"message")", 0) == 0) messages += line + "\n";
  }
  // The quotes around the id make it match as a whole, so an id that is the beginning of a longer
  // one raises no false alarm.
  for (const auto& id : burst) EXPECT_FALSE(contains(messages, "\"" + id + "\"")) << id;
  EXPECT_EQ(bridge_->Finish(), 0);
}

TEST_F(BridgeOnMetasim, CloseCode4003EndsWithThePermanentError) {
  connect();
  sim_->CloseWebsocket(4003);
  std::string err = event("error", "\"code\":1");
  EXPECT_TRUE(contains(err, "\"code\":1")) << err;
  // The loop gave up: no new websocket is dialled.
  EXPECT_FALSE(sim_->WaitConnections(2, std::chrono::milliseconds(2500)));
  EXPECT_EQ(bridge_->Finish(), 0);
}

TEST_F(BridgeOnMetasim, EndOfInputDuringActivityAnswersEveryRequest) {
  connect();
  for (uint64_t id = 10; id < 20; ++id) {
    // The literal stops inside the text value and the id completes it: for id 10 the params end in
    // "text":"burst 10"}.
    bridge_->Send(request(id, "sendMessage",
                          R"({"threadId":200000000000001,"text":"burst )" + std::to_string(id) + "\"}"));
  }
  bridge_->CloseInput();
  // Answers may come in any order; each exactly once.
  std::map<uint64_t, int> answered;
  // Runs until no further line comes, at the end of the output or after 15 seconds of silence, so
  // that a second answer to the same id would be counted too.
  while (auto l = bridge_->Next(seconds(15))) {
    for (uint64_t id = 10; id < 20; ++id) {
      // The prefix stops before the value of ok, so a refusal counts as an answer just like a
      // success. What matters is that no request is left hanging.
      if (l->rfind("{\"id\":" + std::to_string(id) + ",\"ok\":", 0) == 0) ++answered[id];
    }
  }
  // Indexing the map yields 0 for an id that was never seen, so a missing answer fails in the same
  // way as a doubled one.
  for (uint64_t id = 10; id < 20; ++id) EXPECT_EQ(answered[id], 1) << id;
  // Wait rather than Finish, since the input has already been closed above.
  EXPECT_EQ(bridge_->Wait(), 0);
}


TEST_F(BridgeOnMetasim, TenThousandPushesReachASlowHostOnceAndInOrder) {
  connect();
  // The peak is a high-water mark that does not fall again, so the baseline must be taken before
  // the load and the difference later bounds the growth.
  const long idle_kib = PeakRssKiB(bridge_->Pid());
  constexpr int kMessages = 10000;
  std::vector<std::string> ids;
  ids.reserve(kMessages);
  // Pushing needs its own thread because this one first sleeps and then reads. The vector of ids
  // belongs to the pusher until the join; reading it earlier would be a data race.
  std::thread pusher([&] {
    for (int i = 0; i < kMessages; ++i) {
      auto m = sim_->InjectMessage(kFriendThread, metasim::kFriendID, "load " + std::to_string(i));
      // An assertion here would leave only the lambda. Stopping early leaves ids short, and the
      // size check after the join reports it.
      if (!m.ok()) break;
      ids.push_back(m->id);
    }
  });
  // The host does not read for a while: the event queue fills and pushes back.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<std::string> seen;
  // The 30 seconds apply to each message anew, so a slow run goes on as long as messages keep
  // coming, while a lost one ends the loop.
  while (seen.size() < kMessages) {
    auto line = await([](const std::string& l) { return l.rfind(R"({"event":{"type":"message")", 0) == 0; },
                      seconds(30));
    if (!line) break;
    auto at = line->find(R"("id":")");
    // The searched text "id":" is six characters long, so at + 6 is the first character of the id
    // and the next quote ends it. From "id":"m1" this takes m1.
    seen.push_back(line->substr(at + 6, line->find('"', at + 6) - at - 6));
    skipped_.clear();  // raw events are not kept
  }
  pusher.join();
  ASSERT_EQ(ids.size(), static_cast<size_t>(kMessages));
  // One comparison of the two sequences covers loss, duplication and reordering.
  EXPECT_EQ(seen, ids);
  // Taken before Finish, while the child is still running and its pid can be asked about.
  const long loaded_kib = PeakRssKiB(bridge_->Pid());
  // Back pressure holds the backlog in the server, not in the bridge.
  // (Sanitizers keep freed memory in quarantine and shadow, which hides it.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(loaded_kib, idle_kib + 64 * 1024) << "idle " << idle_kib << " KiB, loaded " << loaded_kib << " KiB";
#endif
  // Recorded in sanitizer builds too, where the limit above is not applied.
  RecordProperty("idle_peak_rss_kib", std::to_string(idle_kib));
  RecordProperty("loaded_peak_rss_kib", std::to_string(loaded_kib));
  EXPECT_EQ(bridge_->Finish(), 0);
}

TEST_F(BridgeOnMetasim, GarbageFromTheServerIsSurvivedAndNothingAfterItIsLost) {
  connect();
  // Each fault either ends the connection (a push whose envelope does not
  // decode fails the stream's frame handler; a cut is a cut) or is dropped
  // with a warning while the connection goes on. Frames keep their order on
  // the socket, so a push sent after a dropped fault arrives after it.
  struct Fault {
    const char* name;
    // Looks up the current connection when it is called, not when the table is built, so a fault
    // after a reconnect hits the new socket.
    std::function<void()> inject;
    // Decides whether the loop waits for another connection before it pushes the next message.
    bool ends_connection;
  };
  const Fault faults[] = {
      {"payload that is not LightSpeed", [&] { (void)sim_->Peer().PushRaw(1, "{\"step\":[1,[99,"); }, true},
      {"unknown frame type", [&] { (void)sim_->Peer().Current()->SendRaw({0xEE, 0x01, 0x02, 0x03}); }, false},
      {"truncated data frame", [&] { (void)sim_->Peer().Current()->SendRaw({0x0D, 0xFF, 0xFF, 0x00, 0x00, 0x01}); },
       false},
      {"text message", [&] { (void)sim_->Peer().Current()->SendText("not a frame"); }, false},
      {"empty message", [&] { (void)sim_->Peer().Current()->SendRaw({}); }, false},
      {"connection cut", [&] { sim_->Peer().Current()->Abort(); }, true},
  };
  int pushed = 0;
  for (const Fault& f : faults) {
    // Read before the fault is injected: a quick reconnect would otherwise already be included,
    // and the wait would be for one connection too many.
    const int before = sim_->Peer().Connections();
    f.inject();
    if (f.ends_connection) {
      ASSERT_TRUE(sim_->WaitConnections(before + 1)) << f.name;
    }
    ASSERT_TRUE(sim_->WaitDatabaseStream(1)) << f.name;
    auto m = sim_->InjectMessage(kFriendThread, metasim::kFriendID, std::string("after ") + f.name);
    ASSERT_TRUE(m.ok()) << f.name << ": " << m.error().Text();
    ++pushed;
    std::string got = event("message", m->id);
    EXPECT_TRUE(contains(got, m->id)) << f.name << "\n" << got;
  }
  EXPECT_EQ(pushed, 6);
  // The first connection plus one for each row marked true: 1 + 2 = 3. A new row with that mark
  // raises this number, and any new row raises the 6 above.
  EXPECT_EQ(sim_->Peer().Connections(), 3) << "only the two faults that end a connection did";
  EXPECT_EQ(bridge_->Finish(), 0);
  const std::string& err = bridge_->ErrText();
  // These texts are the bridge's own log wording, so rewording its warnings means changing them
  // here.
  EXPECT_TRUE(contains(err, "Encountered unknown unsupported frame")) << err;
  EXPECT_TRUE(contains(err, "Unexpected non-binary DGW message")) << err;
}

// The data member of an event line: the bytes between "data": and the
// envelope's timestamp, with `"timestampMs":` values stamped by the bridge's
// own clock (edit events) replaced by N when `own_clock` is set.
std::string eventData(const std::string& line, bool own_clock = false) {
  auto from = line.find("\"data\":");
  auto to = line.rfind(",\"timestamp\":");
  if (from == std::string::npos || to == std::string::npos || to < from) return "<not an event: " + line + ">";
  std::string data = line.substr(from + 7, to - from - 7);
  if (own_clock) {
    auto at = data.rfind("\"timestampMs\":");
    if (at != std::string::npos) {
      // The key with its quotes and colon is 14 characters long, so the digits start at at + 14;
      // "timestampMs":1700} becomes "timestampMs":N}.
      auto end = data.find_first_not_of("0123456789", at + 14);
      data.replace(at + 14, end - at - 14, "N");
    }
  }
  return data;
}

TEST_F(BridgeOnMetasim, EveryInboundEventTypeReachesTheHostWithExactBytes) {
  connect();
  // Serves as both the thread id and the user id, which is why threadId and senderId are equal in
  // the expected events.
  constexpr int64_t kCarol = 100000000000003;
  auto thread = sim_->InjectThread(kCarol, "Carol");
  ASSERT_TRUE(thread.ok()) << thread.error().Text();
  std::string info = eventData(event("threadInfo", "Carol"));
  // Cut off before the activity time, whose value the test does not know; the expected text
  // therefore has no closing brace. The reaction and read receipt checks below do the same.
  EXPECT_EQ(info.substr(0, info.find(R"(,"lastActivityTimestampMs")")), R"({"id":100000000000003,"type":1,"name":"Carol")");

  auto m = sim_->InjectMessage(kCarol, kCarol, "hi <you> & \"all\"");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(eventData(event("message", m->id)),
            R"({"id":")" + m->id + R"(","threadId":100000000000003,"threadName":"Carol","threadType":1,)"
            R"("senderId":100000000000003,"text":"hi \u003cyou\u003e \u0026 \"all\"","timestampMs":)" +
                std::to_string(m->timestamp_ms) + "}");

  // Changes to the account's own message.
  bridge_->Send(request(3, "sendMessage", R"({"threadId":100000000000003,"text":"mine"})"));
  std::string sent = response(3);
  auto mid_at = sent.find(R"("messageId":")");
  // Must stop the test when the id is missing, because the arithmetic on the position below would
  // wrap around. The searched key with its opening quote is 13 characters long.
  ASSERT_NE(mid_at, std::string::npos) << sent;
  const std::string mine = sent.substr(mid_at + 13, sent.find('"', mid_at + 13) - mid_at - 13);

  auto edit = sim_->InjectEdit(mine, "mine, edited");
  ASSERT_TRUE(edit.ok()) << edit.error().Text();
  EXPECT_EQ(eventData(event("messageEdit", mine), true),
            R"({"messageId":")" + mine + R"(","threadId":0,"newText":"mine, edited","editCount":1,"timestampMs":N})");

  auto react = sim_->InjectReaction(mine, kCarol, "❤");
  ASSERT_TRUE(react.ok()) << react.error().Text();
  std::string reaction = eventData(event("reaction", mine));
  EXPECT_EQ(reaction.substr(0, reaction.find(R"(,"timestampMs")")),
            R"({"messageId":")" + mine + R"(","threadId":100000000000003,"actorId":100000000000003,"reaction":"❤")");
  auto unreact = sim_->InjectReaction(mine, kCarol, "");
  ASSERT_TRUE(unreact.ok()) << unreact.error().Text();
  // Both reaction events carry the same message id, so this one is selected by its empty reaction.
  // Its timestamp is 0 and can be compared in full.
  EXPECT_EQ(eventData(event("reaction", R"("reaction":"")")),
            R"({"messageId":")" + mine + R"(","threadId":100000000000003,"actorId":100000000000003,"reaction":"","timestampMs":0})");

  auto read = sim_->InjectReadReceipt(kCarol, kCarol);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  std::string receipt = eventData(event("readReceipt", R"("readerId":100000000000003)"));
  EXPECT_EQ(receipt.substr(0, receipt.find(R"(,"readWatermarkTimestampMs")")),
            R"({"threadId":100000000000003,"readerId":100000000000003)");

  // Unlike the injections above, this call's result tests false on success.
  ASSERT_FALSE(sim_->InjectTyping(kCarol, kCarol, true));
  EXPECT_EQ(eventData(event("typing", "100000000000003")),
            R"({"threadId":100000000000003,"senderId":100000000000003,"isTyping":true})");

  // Last of the changes, because it withdraws the message that the edit and the reactions refer
  // to.
  auto unsend = sim_->InjectUnsend(mine);
  ASSERT_TRUE(unsend.ok()) << unsend.error().Text();
  EXPECT_EQ(eventData(event("messageUnsend", mine)), R"({"messageId":")" + mine + R"(","threadId":100000000000003})");
  EXPECT_EQ(bridge_->Finish(), 0);
}

TEST_F(BridgeOnMetasim, EveryRegularMethodChangesTheWorld) {
  connect();
  auto theirs = sim_->InjectMessage(kFriendThread, metasim::kFriendID, "react to me");
  ASSERT_TRUE(theirs.ok());
  // Waiting for the event first means the bridge has already received the message that it is asked
  // to react to below.
  std::string pushed = event("message", theirs->id);
  EXPECT_TRUE(contains(pushed, R"("senderId":100000000000002,"text":"react to me")")) << pushed;
  bridge_->Send(request(3, "sendMessage", R"({"threadId":200000000000001,"text":"to be edited"})"));
  std::string sent = response(3);
  auto mid_at = sent.find(R"("messageId":")");
  ASSERT_NE(mid_at, std::string::npos) << sent;
  const std::string mine = sent.substr(mid_at + 13, sent.find('"', mid_at + 13) - mid_at - 13);

  bridge_->Send(request(4, "sendReaction",
                        R"({"threadId":200000000000001,"messageId":")" + theirs->id + R"(","emoji":"👍"})"));
  EXPECT_EQ(response(4), R"({"id":4,"ok":true,"data":{}})");
  bridge_->Send(request(5, "editMessage", R"({"messageId":")" + mine + R"(","newText":"edited"})"));
  EXPECT_EQ(response(5), R"({"id":5,"ok":true,"data":{}})");
  bridge_->Send(request(6, "sendTypingIndicator", R"({"threadId":200000000000001,"isTyping":true})"));
  EXPECT_EQ(response(6), R"({"id":6,"ok":true,"data":{}})");
  bridge_->Send(request(7, "markRead", R"({"threadId":200000000000001})"));
  EXPECT_EQ(response(7), R"({"id":7,"ok":true,"data":{}})");
  // The edit is checked in the simulator's state before the unsend that follows changes the same
  // message again.
  auto edited = sim_->Message(mine);
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->text, "edited");
  EXPECT_EQ(edited->edit_count, 1);
  bridge_->Send(request(8, "unsendMessage", R"({"messageId":")" + mine + R"("})"));
  EXPECT_EQ(response(8), R"({"id":8,"ok":true,"data":{}})");

  auto reacted = sim_->Message(theirs->id);
  ASSERT_TRUE(reacted.has_value());
  EXPECT_EQ(reacted->reactions.at(metasim::kAccountID), "👍");
  auto own = sim_->Message(mine);
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->unsent);
  EXPECT_GT(sim_->Thread(kFriendThread)->read_watermark_ms, 0);

  // History: older messages page through the world.
  ASSERT_TRUE(sim_->SeedHistory(kFriendThread, 45).ok());
  bridge_->Send(request(9, "fetchMessages", R"({"threadId":200000000000001,"referenceTimestampMs":0})"));
  std::string fetched = response(9);
  // The comma after 20 keeps the match exact, so 200 would not pass.
  EXPECT_TRUE(contains(fetched, R"("ok":true,"data":{"upsertThreads":1,"upsertMessages":20,)")) << fetched;
  // 86400000 milliseconds are 24 hours.
  const int64_t day_ago = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count() - 86400000;
  bridge_->Send(request(10, "readThreadHistory",
                        R"({"threadId":200000000000001,"sinceMs":)" + std::to_string(day_ago) +
                            R"(,"maxMessages":100,"maxPages":3,"timeoutMs":10000,"includeMessages":false})"));
  std::string history = response(10);
  EXPECT_TRUE(contains(history, R"("complete":true)")) << history << fetched;
  EXPECT_TRUE(contains(history, R"("stop":"END_OF_THREAD")")) << history;
  EXPECT_TRUE(contains(history, R"("pages":3)")) << history;
  // The 45 seeded messages plus theirs and mine make 47, so the unsent one still counts. The three
  // pages equal maxPages, yet the reported stop must be the end of the thread and not the page
  // limit.
  EXPECT_TRUE(contains(history, R"("messageCount":47)")) << history;
  EXPECT_EQ(bridge_->Finish(), 0);
}

TEST_F(BridgeOnMetasim, RefusedConnectionsAreRetriedUntilTheServerAccepts) {
  // Set before connect is sent so that the first dial already meets the refusal. The 2.5 seconds
  // fit well within the 15 that event() waits for ready.
  ASSERT_FALSE(sim_->RefuseConnections(std::chrono::milliseconds(2500)));
  bridge_->Send(request(1, "newClient", sim_->NewClientParams()));
  ASSERT_EQ(response(1), R"({"id":1,"ok":true,"data":{"ready":true}})");
  bridge_->Send(request(2, "connect"));
  // Connecting starts the connection loop and does not wait for the first
  // dial: the refusal is the loop's to retry, and the connect succeeds.
  EXPECT_EQ(response(2), kConnected);
  EXPECT_TRUE(contains(event("ready"), "ready"));
  ASSERT_TRUE(sim_->WaitDatabaseStream(1));
  auto m = sim_->InjectMessage(kFriendThread, metasim::kFriendID, "after the refusals");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(contains(event("message", m->id), "after the refusals"));
  EXPECT_EQ(bridge_->Finish(), 0);
}

TEST_F(BridgeOnMetasim, AStalledSyncIsRetriedOnANewConnection) {
  // The sync time-out shortened from the protocol's 30 s, as a setting.
  bridge_->Send(request(1, "newClient", sim_->NewClientParams(800)));
  ASSERT_EQ(response(1), R"({"id":1,"ok":true,"data":{"ready":true}})");
  // Armed before connect, because the sync to be dropped is part of setting up the first
  // connection.
  ASSERT_FALSE(sim_->DropSync(1));
  bridge_->Send(request(2, "connect"));
  // The loop is started; the lost answer is its business, not connect's.
  EXPECT_EQ(response(2), kConnected);
  // The dropped answer fails the first connection; the next one syncs.
  EXPECT_TRUE(contains(event("ready"), "ready"));
  ASSERT_TRUE(sim_->WaitConnections(2));
  ASSERT_TRUE(sim_->WaitDatabaseStream(1));
  auto m = sim_->InjectMessage(kFriendThread, metasim::kFriendID, "after the stall");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(contains(event("message", m->id), "after the stall"));
  EXPECT_EQ(bridge_->Finish(), 0);
  // Ties the second connection to the sync time-out and not to some other cause of a reconnect.
  EXPECT_TRUE(contains(bridge_->ErrText(), "timeout waiting for database sync response")) << bridge_->ErrText();
}

}  // namespace
}  // namespace corvane::host::testing
