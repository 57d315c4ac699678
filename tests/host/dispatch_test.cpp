// The common handler shape that every method registered with Method() gets.
#include "host/dispatch.h"

#include <gtest/gtest.h>

#include "host/harness.h"

namespace corvane::host::testing {
namespace {

using namespace std::chrono_literals;

// Members that a request leaves out keep these defaults. Request 4 below sends params null, so the
// handler runs with threadId 0 and echoes that 0 in its answer.
struct ThreadParams {
  int64_t threadId = 0;
  std::string text;
  static constexpr auto JsonFields() {
    using core::JsonField;
    return std::make_tuple(JsonField("threadId", &ThreadParams::threadId), JsonField("text", &ThreadParams::text));
  }
};

struct EchoResult {
  int64_t threadId = 0;
  static constexpr auto JsonFields() { return std::make_tuple(core::JsonField("threadId", &EchoResult::threadId)); }
};

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    // This registration shows the full form: a handler that returns data or an error, and a
    // function that adds the method's own fields to the dispatch line. The text "fail" is the
    // switch by which a request picks the error path.
    dispatcher_.Method<ThreadParams>(
        "sendMessage",
        [this](AccountClient&, const ThreadParams& p) -> core::Result<EchoResult> {
          // Counted before the failure branch, so a handler that runs and then fails still shows
          // as one call, as request 5 expects.
          ++calls_;
          if (p.text == "fail") return core::Error::New("send failed");
          return EchoResult{p.threadId};
        },
        Dispatcher::DispatchFields<ThreadParams>(
            [](core::LogEvent& e, const ThreadParams& p) { e.Int("threadId", p.threadId); }));
    // The handler returns a bare Error, where an empty one means success and is answered with {}.
    // No field function is passed, and the last check of CommonShapeInOrder expects no dispatch
    // line for it.
    dispatcher_.Method<NoParams>("markRead", [this](AccountClient&, const NoParams&) {
      ++calls_;
      return core::Error();
    });
  }

  // The client gets its logger before it is put into state_. Its lines go to a pipe of their own,
  // so dispatch lines can be read apart from the frames and from the failure log of output_.
  void create() {
    auto c = std::make_shared<FakeClient>();
    c->logger_ = core::Logger(core::NewFdLogSink(client_log_.write_fd), core::LogLevel::kInfo);
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(state_.CreateNew([&] { return core::Result<std::shared_ptr<AccountClient>>(c); }).ok());
  }

  void handle(std::string_view line) {
    auto req = core::FromJson<Request>(line);
    ASSERT_TRUE(req.ok());
    dispatcher_.Handle(*req);
  }

  // The pipes come first because the members below are built from their descriptors, and members
  // are constructed in the order of declaration. The same holds for output_, persistence_ and
  // state_, which dispatcher_ takes.
  Pipe out_, fail_log_, client_log_;
  Output output_{out_.write_fd, core::Logger(core::NewFdLogSink(fail_log_.write_fd), core::LogLevel::kWarn)};
  Persistence persistence_{output_};
  ProcessClientState state_;
  Dispatcher dispatcher_{output_, persistence_, state_, nullptr, nullptr};
  LineSource frames_{out_.read_fd};
  LineSource client_logs_{client_log_.read_fd};
  int calls_ = 0;
};

TEST_F(DispatchTest, CommonShapeInOrder) {
  struct Case {
    bool with_client;
    std::string line;
    std::string want;
    // How many handler runs this one request adds, not the running total.
    int calls;
  };
  const Case cases[] = {
      // No client: refused before the params are looked at.
      {false, R"({"id":1,"method":"sendMessage","params":{"threadId":"x"}})",
       R"({"id":1,"ok":false,"error":"BRIDGE_ERROR"})", 0},
      {true, R"({"id":2,"method":"sendMessage"})", R"({"id":2,"ok":false,"error":"BRIDGE_ERROR"})", 0},
      {true, R"({"id":3,"method":"sendMessage","params":{"threadId":"7"}})",
       R"({"id":3,"ok":false,"error":"BRIDGE_ERROR"})", 0},
      {true, R"({"id":4,"method":"sendMessage","params":null})", R"({"id":4,"ok":true,"data":{"threadId":0}})", 1},
      {true, R"({"id":5,"method":"sendMessage","params":{"threadId":7,"text":"fail"}})",
       R"({"id":5,"ok":false,"error":"BRIDGE_ERROR"})", 1},
      {true, R"({"id":6,"method":"sendMessage","params":{"threadId":7,"extra":1}})",
       R"({"id":6,"ok":true,"data":{"threadId":7}})", 1},
      // A method that reads no params runs without them and answers {}.
      {true, R"({"id":7,"method":"markRead"})", R"({"id":7,"ok":true,"data":{}})", 1},
      {true, R"({"id":8,"method":"SendMessage","params":{}})", R"({"id":8,"ok":false,"error":"BRIDGE_ERROR"})", 0},
  };
  // The client is made at the first case that asks for one and then stays for the rest, so cases
  // without a client must come first in the table.
  for (const Case& c : cases) {
    if (c.with_client && !state_.Current()) create();
    int before = calls_;
    handle(c.line);
    // One frame is read per request. A second frame for the same request would be taken by the
    // next case and fail there.
    EXPECT_EQ(frames_.Next(), c.want) << c.line;
    EXPECT_EQ(calls_ - before, c.calls) << c.line;
  }
  // Dispatch lines only for calls that were made, with the method's fields.
  EXPECT_EQ(client_logs_.Next(), R"({"level":"info","rpc":"sendMessage","threadId":0,"message":"rpc: dispatch"})");
  // This line belongs to request 5: it is written although the handler then fails. The line before
  // it is request 4, where null params left threadId at 0, and the next one is request 6.
  EXPECT_EQ(client_logs_.Next(), R"({"level":"info","rpc":"sendMessage","threadId":7,"message":"rpc: dispatch"})");
  EXPECT_EQ(client_logs_.Next(), R"({"level":"info","rpc":"sendMessage","threadId":7,"message":"rpc: dispatch"})");
  EXPECT_TRUE(client_logs_.Silent(20ms));  // markRead has no dispatch line
}

// connectE2EE: the common shape, a dispatch line without fields, {} on
// success; isConnected then reports the E2EE channel.
TEST(DispatchE2EETest, ConnectE2EEAndIsConnected) {
  Pipe out, fail_log, client_log;
  Output output{out.write_fd, core::Logger(core::NewFdLogSink(fail_log.write_fd), core::LogLevel::kWarn)};
  Persistence persistence{output};
  ProcessClientState state;
  Dispatcher dispatcher{output, persistence, state, nullptr, nullptr};
  LineSource frames{out.read_fd}, client_logs{client_log.read_fd};
  auto handle = [&](std::string_view line) {
    auto req = core::FromJson<Request>(line);
    ASSERT_TRUE(req.ok());
    dispatcher.Handle(*req);
  };

  handle(R"({"id":1,"method":"connectE2EE"})");
  EXPECT_EQ(frames.Next(), R"({"id":1,"ok":false,"error":"BRIDGE_ERROR"})");

  auto c = std::make_shared<FakeClient>();
  c->logger_ = core::Logger(core::NewFdLogSink(client_log.write_fd), core::LogLevel::kInfo);
  // Released up front, so a call of Connect on this fake would return at once instead of waiting.
  c->ReleaseConnect();
  ASSERT_TRUE(state.CreateNew([&] { return core::Result<std::shared_ptr<AccountClient>>(c); }).ok());
  // While this text is not empty, ConnectE2EE counts the call, returns the text as an error and
  // leaves e2ee_connected_ false. The frame shows only the error class, not the text.
  c->e2ee_error_ = "E2EE connection already in progress";
  handle(R"({"id":2,"method":"connectE2EE","params":{"ignored":true}})");
  EXPECT_EQ(frames.Next(), R"({"id":2,"ok":false,"error":"BRIDGE_ERROR"})");
  handle(R"({"id":3,"method":"isConnected"})");
  // The two flags are independent: the fake always reports connected, while e2eeConnected turns
  // true only after a ConnectE2EE that succeeded.
  EXPECT_EQ(frames.Next(), R"({"id":3,"ok":true,"data":{"connected":true,"e2eeConnected":false}})");

  c->e2ee_error_.clear();
  handle(R"({"id":4,"method":"connectE2EE"})");
  EXPECT_EQ(frames.Next(), R"({"id":4,"ok":true,"data":{}})");
  // Requests 2 and 4 reached the client, the first of them failing. Request 1 came before there
  // was a client and is not counted.
  EXPECT_EQ(c->e2ee_connects_.load(), 2);
  handle(R"({"id":5,"method":"isConnected"})");
  EXPECT_EQ(frames.Next(), R"({"id":5,"ok":true,"data":{"connected":true,"e2eeConnected":true}})");

  EXPECT_EQ(client_logs.Next(), R"({"level":"info","rpc":"connectE2EE","message":"rpc: dispatch"})");
  // One line each for requests 2 and 4, so a failed connect is logged as well. Request 1 and both
  // isConnected requests leave none, which the silence check confirms.
  EXPECT_EQ(client_logs.Next(), R"({"level":"info","rpc":"connectE2EE","message":"rpc: dispatch"})");
  EXPECT_TRUE(client_logs.Silent(20ms));
}

TEST_F(DispatchTest, EveryMethodIsRegistered) {
  create();
  // Each frame is read before the next request is sent, so all requests can share the id 9. The
  // method name is attached to the general check to tell which one differed.
  for (std::string_view name : MethodNames()) {
    if (name == "newClient" || name == "disconnect" || name == "isConnected" || name == "connect" ||
        name == "sendMessage" || name == "markRead" || name == "connectE2EE")
      continue;  // own shapes or tests, or registered by this fixture
    handle("{\"id\":9,\"method\":\"" + std::string(name) + "\",\"params\":{}}");
    if (name == "downloadMediaBounded") {
      // Never a failure once a client exists: a size class it does not
      // serve is a result.
      EXPECT_EQ(frames_.Next(),
                R"({"id":9,"ok":true,"data":{"ok":false,"code":"UNSUPPORTED","declaredBytes":null,"observedBytes":0}})");
      continue;
    }
    if (name == "sendE2EEImage") {
      // Never a failure: a client without the E2EE channel answers offline.
      EXPECT_EQ(frames_.Next(),
                R"({"id":9,"ok":true,"data":{"kind":"NO_REMOTE_SEND_TRANSIENT","attemptId":"","errorCode":"E2EE_OFFLINE"}})");
      continue;
    }
    EXPECT_EQ(frames_.Next(), R"({"id":9,"ok":false,"error":"BRIDGE_ERROR"})") << name;
  }
}

}  // namespace
}  // namespace corvane::host::testing
