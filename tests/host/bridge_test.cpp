// The host channel in-process: queueing, dispatch with an account client,
// the event pump and shutdown.
#include "host/bridge.h"

#include <gtest/gtest.h>

#include "host/harness.h"

namespace corvane::host::testing {
namespace {

using namespace std::chrono_literals;

// The id is fixed, so this fits only a newClient sent as request 1.
const std::string kReady = R"({"id":1,"ok":true,"data":{"ready":true}})";
std::string connected(uint64_t id) {
  return "{\"id\":" + std::to_string(id) + R"(,"ok":true,"data":{"connected":true,"e2eeConnected":false}})";
}

// One worker takes the requests in turn. Id 2 occupies it, ids 3 to 10 fill the eight waiting
// places, and id 11 is the ninth. Its refusal is written at once, ahead of the answers to the
// earlier requests.
TEST(BridgeTest, NinthWaitingRequestIsRefusedWithItsOwnId) {
  BridgeHarness h;
  h.Send(kNewClient);
  EXPECT_EQ(h.Next(), kReady);
  h.Send(R"({"id":2,"method":"connect"})");
  // Without this wait connect might itself still be queued and take one of the eight places, and
  // id 10 would be refused instead of id 11.
  h.client()->WaitConnectStarted();  // the worker is now busy
  for (int id = 3; id <= 10; ++id) h.Send("{\"id\":" + std::to_string(id) + ",\"method\":\"isConnected\"}");
  h.Send(R"({"id":11,"method":"isConnected","traceId":"0123456789abcdef0123456789abcdef"})");
  EXPECT_EQ(h.Next(), R"({"id":11,"ok":false,"error":"BRIDGE_ERROR"})");
  h.client()->ReleaseConnect();
  EXPECT_EQ(h.Next(), R"({"id":2,"ok":true,"data":{"user":{"id":42,"name":"Ada","username":"ada"}}})");
  for (int id = 3; id <= 10; ++id) EXPECT_EQ(h.Next(), connected(id));
  EXPECT_EQ(h.Finish(), 0);
}

TEST(BridgeTest, EndOfInputAnswersEveryQueuedRequest) {
  BridgeHarness h;
  h.Send(kNewClient);
  EXPECT_EQ(h.Next(), kReady);
  h.Send(R"({"id":2,"method":"connect"})");
  h.client()->WaitConnectStarted();
  for (int id = 3; id <= 5; ++id) h.Send("{\"id\":" + std::to_string(id) + ",\"method\":\"isConnected\"}");
  // Shutdown cancels the blocked connect first, then the queue drains.
  EXPECT_EQ(h.Finish(), 0);
  EXPECT_EQ(h.Next(), R"({"id":2,"ok":false,"error":"BRIDGE_ERROR"})");
  for (int id = 3; id <= 5; ++id) EXPECT_EQ(h.Next(), connected(id));
  EXPECT_TRUE(h.client()->closed_);
}

TEST(BridgeTest, SecondNewClientFailsAndTheFirstKeepsWorking) {
  BridgeHarness h;
  h.Send(kNewClient);
  EXPECT_EQ(h.Next(), kReady);
  h.Send(R"({"id":2,"method":"newClient","params":{}})");
  EXPECT_EQ(h.Next(), R"({"id":2,"ok":false,"error":"BRIDGE_ERROR"})");
  // The refusal comes before a client is built, so the running one is not replaced.
  EXPECT_EQ(h.constructions(), 1);
  // The last field is the session number the pump compares with the client's current one. The
  // empty data comes out as null.
  h.client()->Emit(Event{"reconnected", {}, 1700000000000, 1});
  EXPECT_EQ(h.Next(), R"({"event":{"type":"reconnected","data":null,"timestamp":1700000000000}})");
  h.Send(R"({"id":3,"method":"disconnect"})");
  EXPECT_EQ(h.Next(), R"({"id":3,"ok":true,"data":{}})");
  EXPECT_EQ(h.client()->disconnects_, 1);
}

TEST(BridgeTest, NewClientDecodesConfigAndAttachesPersistence) {
  BridgeHarness h;
  h.Send(R"({"id":1,"method":"newClient","params":{"cookies":{"xs":"a","c_user":"1"},"platform":"facebook",)"
         R"("devicePath":"/tmp/d.json","deviceDataMode":true,"deviceDataSeq":18446744073709551615,)"
         R"("logLevel":"debug","browser":{"userAgent":"UA"},"proxy":{"url":"socks5://h:1"}}})");
  EXPECT_EQ(h.Next(), kReady);
  const ClientConfig& c = h.config();
  EXPECT_EQ(c.cookies.at("xs"), "a");
  EXPECT_EQ(c.platform, "facebook");
  EXPECT_TRUE(c.deviceDataMode);
  // The largest 64-bit unsigned value, 2^64 - 1: decoding it through a signed integer or a double
  // would not keep it.
  EXPECT_EQ(c.deviceDataSeq, 18446744073709551615ull);
  ASSERT_TRUE(c.browser.has_value());
  EXPECT_EQ(c.browser->userAgent, "UA");
  ASSERT_TRUE(c.proxy.has_value());
  EXPECT_EQ(c.proxy->url, "socks5://h:1");
  // The request has no such member; the bridge has to put the callback into the config itself.
  EXPECT_TRUE(static_cast<bool>(c.persistDeviceData));
}

TEST(BridgeTest, NewClientParamsRules) {
  struct Case {
    const char* line;
    const char* want;
  };
  // The order matters because the cases share one bridge. The three refused ones must leave no
  // client behind, or the last would fail as a second newClient. Null params are accepted, while
  // missing params are not.
  const Case cases[] = {
      {R"({"id":1,"method":"newClient"})", R"({"id":1,"ok":false,"error":"BRIDGE_ERROR"})"},
      {R"({"id":2,"method":"newClient","params":{"deviceDataSeq":"1"}})", R"({"id":2,"ok":false,"error":"BRIDGE_ERROR"})"},
      {R"({"id":3,"method":"newClient","params":{"cookies":[]}})", R"({"id":3,"ok":false,"error":"BRIDGE_ERROR"})"},
      {R"({"id":4,"method":"newClient","params":null})", R"({"id":4,"ok":true,"data":{"ready":true}})"},
  };
  BridgeHarness h;
  for (const Case& c : cases) {
    h.Send(c.line);
    EXPECT_EQ(h.Next(), c.want) << c.line;
  }
}

TEST(BridgeTest, PumpDropsEventsOfOtherSessionsAndOversizedOnes) {
  BridgeHarness h;
  h.Send(kNewClient);
  EXPECT_EQ(h.Next(), kReady);
  auto c = h.client();
  c->current_generation_ = 2;
  c->Emit(Event{"typing", {}, 1, 1});  // old session: dropped
  c->Emit(Event{"typing", std::string(3 * 1024 * 1024, 'x'), 2, 2});  // estimate refuses it
  c->Emit(Event{"typing", std::string("<ok>"), 3, 2});
  EXPECT_EQ(h.Next(), R"({"event":{"type":"typing","data":"\u003cok\u003e","timestamp":3}})");
  EXPECT_TRUE(h.Silent(100ms));
  // The oversized event and the delivered one each give back their admission, although only one
  // was written. The event of the old session is not counted.
  EXPECT_EQ(c->released_outputs_, 2);
}

TEST(BridgeTest, QueuedEventsGoOutTogetherInOrderAndEachReleasesItsAdmission) {
  BridgeHarness h;
  h.Send(kNewClient);
  EXPECT_EQ(h.Next(), kReady);
  auto c = h.client();
  c->current_generation_ = 2;
  // Queued while the pump may already be waiting: some go out alone, the
  // rest in batches; refused and oversized ones in between are dropped.
  constexpr int kEvents = 60;
  // Over 60 rounds the remainder 3 adds six events of an old session and the remainder 7 adds six
  // oversized ones, spread between the 60 that must arrive.
  for (int i = 0; i < kEvents; ++i) {
    c->Emit(Event{"typing", std::string("e") + std::to_string(i), i, 2});
    if (i % 10 == 3) c->Emit(Event{"typing", {}, i, 1});
    if (i % 10 == 7) c->Emit(Event{"typing", std::string(3 * 1024 * 1024, 'x'), i, 2});
  }
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_EQ(h.Next(), R"({"event":{"type":"typing","data":"e)" + std::to_string(i) + R"(","timestamp":)" +
                            std::to_string(i) + "}}");
  }
  EXPECT_TRUE(h.Silent(100ms));
  // 60 delivered plus 6 oversized make 66; the six of the old session release nothing.
  EXPECT_EQ(c->released_outputs_, kEvents + kEvents / 10);
}

TEST(BridgeTest, EndOfInputBeforeAnyClientExitsCleanly) {
  BridgeHarness h;
  EXPECT_EQ(h.Finish(), 0);
  // A client is built on request only, so none may appear during shutdown either.
  EXPECT_EQ(h.constructions(), 0);
}

TEST(BridgeTest, ReadErrorIsLoggedAndShutsDownCleanly) {
  Pipe out, err;
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // read() on it fails with EISDIR
  ASSERT_GE(dir, 0);
  BridgeOptions o;
  o.in_fd = dir;
  o.out_fd = out.write_fd;
  o.err_fd = err.write_fd;
  Bridge bridge(std::move(o));
  // Runs on the test's own thread and returns by itself, since the first read already fails. The
  // error is logged, yet the exit code stays 0.
  EXPECT_EQ(bridge.Run(), 0);
  ::close(dir);
  EXPECT_EQ(LineSource(err.read_fd).Next(), R"({"level":"warn","err_class":"STDIN_READ_FAILED","message":"stdin failed"})");
  EXPECT_TRUE(LineSource(out.read_fd).Silent(std::chrono::milliseconds(10)));
}

TEST(BridgeTest, EveryLoggerOfTheProcessWritesToItsOneStandardError) {
  // The plain failure logger and a client logger made on the process's
  // standard error sink end up in the same stream, whole lines each.
  Pipe in, out, err;
  BridgeOptions o;
  o.in_fd = in.read_fd;
  o.out_fd = out.write_fd;
  o.err_fd = err.write_fd;
  {
    Bridge bridge(std::move(o));
    // Made after the Bridge that was given err_fd, and expected to write to that same pipe.
    core::Logger client(core::StderrSink(), core::LogLevel::kInfo, false);
    client.Info().Str("component", "client").Msg("client line");
    // This line and the end of input are in place before Run starts, so Run logs one failure and
    // then returns without a second thread.
    WriteAll(in.write_fd, "not a frame\n");
    in.CloseWrite();
    EXPECT_EQ(bridge.Run(), 0);
  }
  // With the bridge and the logger gone and the write end closed, the reader meets the end of the
  // stream instead of waiting for more.
  err.CloseWrite();
  LineSource lines(err.read_fd);
  EXPECT_EQ(lines.Next(), R"({"level":"info","component":"client","message":"client line"})");
  auto failure = lines.Next();
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find(R"("message":"rpc failed")"), std::string::npos) << *failure;
}

}  // namespace
}  // namespace corvane::host::testing
