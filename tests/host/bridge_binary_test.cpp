// Drives the built bridge binary through pipes and compares bytes.
#include <gtest/gtest.h>

#include <thread>

#include "host/pipe_io.h"
#include "support/https_server.h"
#include "support/proxies.h"
#include "support/test_ca.h"

namespace corvane::host::testing {
namespace {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

RunResult runBridge(const std::string& input) {
  ChildBridge b(CORVANE_BRIDGE_BINARY);
  RunResult r;
  if (!b.Started()) return r;
  std::thread writer([&] {
    b.SendRaw(input);
    b.CloseInput();
  });
  r.status = b.Wait();
  writer.join();
  r.out = b.RestOfOutput();
  r.err = b.ErrText();
  return r;
}

// A request line of exactly `total` bytes including its newline.
std::string requestOfSize(uint64_t id, size_t total) {
  std::string head = "{\"id\":" + std::to_string(id) + ",\"method\":\"isConnected\",\"params\":\"";
  std::string tail = "\"}\n";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

const std::string kNotConnected = "{\"connected\":false,\"e2eeConnected\":false}";
std::string okLine(uint64_t id) { return "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"data\":" + kNotConnected + "}\n"; }
std::string failLine(uint64_t id, const char* cls) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"" + cls + "\"}\n";
}

TEST(BridgeBinaryTest, LineLimitIsSixteenMebibytesWithTheNewline) {
  std::string input = requestOfSize(7, 16 * 1024 * 1024) + requestOfSize(9, 16 * 1024 * 1024 + 1) +
                      "{\"id\":8,\"method\":\"isConnected\"}\n";
  RunResult r = runBridge(input);
  // The 16 MiB line is parsed (its id echoed, over the queue budget); the
  // longer one is dropped unparsed; the next line is served.
  EXPECT_EQ(r.out, failLine(7, "BRIDGE_ERROR") + failLine(0, "FRAME_TOO_LARGE") + okLine(8));
  EXPECT_EQ(r.status, 0);
}

TEST(BridgeBinaryTest, OversizedLastLineWithoutNewline) {
  std::string last = requestOfSize(3, 16 * 1024 * 1024 + 2);
  last.pop_back();
  RunResult r = runBridge("{\"id\":1,\"method\":\"isConnected\"}\n" + last);
  EXPECT_EQ(r.out, okLine(1) + failLine(0, "FRAME_TOO_LARGE"));
  EXPECT_EQ(r.status, 0);
}

TEST(BridgeBinaryTest, QueueBudgetBoundary) {
  RunResult r = runBridge(requestOfSize(5, 4 * 1024 * 1024) + requestOfSize(6, 4 * 1024 * 1024 + 1));
  EXPECT_EQ(r.out, okLine(5) + failLine(6, "BRIDGE_ERROR"));
}

TEST(BridgeBinaryTest, LastLineWithoutNewlineIsAFrame) {
  RunResult r = runBridge("{\"id\":4,\"method\":\"isConnected\"}");
  EXPECT_EQ(r.out, okLine(4));
  EXPECT_EQ(r.status, 0);
}

TEST(BridgeBinaryTest, EveryRejectionAnswersOnceAndReadingGoesOn) {
  struct Case {
    const char* line;
    std::string want;
  };
  const std::string invalid = failLine(0, "BRIDGE_ERROR");
  const Case cases[] = {
      {"", ""},
      {"   \t ", ""},
      {"{\"id\":1,", invalid},
      {"[1]", invalid},
      {"\"text\"", invalid},
      {"{\"id\":1,\"method\":\"isConnected\"} x", invalid},
      {"{\"id\":0,\"method\":\"isConnected\"}", invalid},
      {"{\"method\":\"isConnected\"}", invalid},
      {"{\"id\":1,\"method\":null}", invalid},
      {"{\"id\":1,\"method\":\"\"}", invalid},
      {"{\"id\":\"1\",\"method\":\"isConnected\"}", invalid},
      {"{\"id\":-1,\"method\":\"isConnected\"}", invalid},
      {"{\"id\":1.5,\"method\":\"isConnected\"}", invalid},
      {"{\"id\":18446744073709551616,\"method\":\"isConnected\"}", invalid},
      {"{\"id\":1,\"method\":7}", invalid},
      // Reverse responses: none is awaited, and malformed ones are invalid.
      {"{\"id\":1,\"ok\":true}", invalid},
      {"{\"id\":1,\"ok\":true,\"error\":\"PERSISTENCE_UNAVAILABLE\"}", invalid},
      {"{\"id\":1,\"ok\":false}", invalid},
      {"{\"id\":1,\"ok\":false,\"error\":\"OTHER\"}", invalid},
      {"{\"id\":1,\"ok\":true,\"extra\":1}", invalid},
      {"{\"id\":1,\"id\":1,\"ok\":true}", invalid},
      {"{\"id\":\"1\",\"ok\":true}", invalid},
      {"{}", invalid},
      // Requests that reach the worker fail with their own id.
      {"{\"id\":11,\"method\":\"Connect\"}", failLine(11, "BRIDGE_ERROR")},
      {"{\"id\":12,\"method\":\"noSuchMethod\"}", failLine(12, "BRIDGE_ERROR")},
      {"{\"id\":13,\"method\":\"connect\"}", failLine(13, "BRIDGE_ERROR")},
      {"{\"id\":14,\"method\":\"sendMessage\",\"params\":{}}", failLine(14, "BRIDGE_ERROR")},
      {"{\"id\":15,\"method\":\"disconnect\"}", "{\"id\":15,\"ok\":true,\"data\":{}}\n"},
      {"{\"id\":16,\"method\":\"isConnected\",\"params\":null,\"other\":[1,2]}", okLine(16)},
      {"{\"id\":18446744073709551615,\"method\":\"isConnected\"}", okLine(18446744073709551615ull)},
  };
  for (const Case& c : cases) {
    RunResult r = runBridge(std::string(c.line) + "\n{\"id\":99,\"method\":\"isConnected\"}\n");
    EXPECT_EQ(r.out, c.want + okLine(99)) << c.line;
    EXPECT_EQ(r.status, 0) << c.line;
  }
}

TEST(BridgeBinaryTest, FailureLogCarriesOnlyValidatedTrace) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  const std::string long_method(65, 'm');
  RunResult r = runBridge("{\"id\":1,\"method\":\"sendMessage\",\"traceId\":\"" + hex + "\",\"params\":{}}\n" +
                          "{\"id\":2,\"method\":\"sendMessage\",\"traceId\":\"" + upper + "\",\"params\":{}}\n" +
                          "{\"id\":3,\"method\":\"" + long_method + "\"}\n" +
                          "{\"id\":4,\"method\":\"s\u00e9nd\"}\n");
  EXPECT_EQ(r.err,
            "{\"level\":\"warn\",\"err_class\":\"BRIDGE_ERROR\",\"rpc\":\"sendMessage\",\"trace_id\":\"" + hex +
                "\",\"message\":\"rpc failed\"}\n"
                "{\"level\":\"warn\",\"err_class\":\"BRIDGE_ERROR\",\"rpc\":\"sendMessage\",\"message\":\"rpc failed\"}\n"
                "{\"level\":\"warn\",\"err_class\":\"BRIDGE_ERROR\",\"message\":\"rpc failed\"}\n"
                "{\"level\":\"warn\",\"err_class\":\"BRIDGE_ERROR\",\"message\":\"rpc failed\"}\n");
}

TEST(BridgeBinaryTest, EndOfInputWithRequestsQueuedAnswersThemAll) {
  // Eight requests and the end of input in one write: at most eight ever
  // wait, so every one is answered, in order, before the exit.
  std::string input, want;
  for (uint64_t id = 1; id <= 8; ++id) {
    input += "{\"id\":" + std::to_string(id) + ",\"method\":\"isConnected\"}\n";
    want += okLine(id);
  }
  RunResult r = runBridge(input);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.status, 0);
}

TEST(BridgeBinaryTest, EmptyInputExitsCleanly) {
  RunResult r = runBridge("");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Account methods through the binary, one request at a time (input stays
// open: a newClient still queued at end of input meets the shutdown). The
// configurations keep the device state with the host, so no device file is
// written.
const std::string kReadyOne = "{\"id\":1,\"ok\":true,\"data\":{\"ready\":true}}";
std::string newClientLine(uint64_t id, const std::string& extra = "") {
  return "{\"id\":" + std::to_string(id) +
         R"(,"method":"newClient","params":{"cookies":{"xs":"x","c_user":"1"},"platform":"messenger",)"
         R"("deviceDataMode":true,"logLevel":"info")" +
         extra + "}}";
}
std::string line(uint64_t id, const char* method) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"}";
}
// `s` as a JSON string literal.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out + "\"";
}
std::string chomp(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(AccountMethodsBinaryTest, BeforeAnyClient) {
  ChildBridge b(CORVANE_BRIDGE_BINARY);
  ASSERT_TRUE(b.Started());
  b.Send(line(1, "isConnected"));
  EXPECT_EQ(b.Next(), chomp(okLine(1)));
  b.Send(line(2, "connect"));
  EXPECT_EQ(b.Next(), chomp(failLine(2, "BRIDGE_ERROR")));
  b.Send(line(3, "disconnect"));
  EXPECT_EQ(b.Next(), R"({"id":3,"ok":true,"data":{}})");
  EXPECT_EQ(b.Finish(), 0);
}

TEST(AccountMethodsBinaryTest, NewClientTwiceKeepsTheFirst) {
  ChildBridge b(CORVANE_BRIDGE_BINARY);
  b.Send(newClientLine(1));
  EXPECT_EQ(b.Next(), kReadyOne);
  b.Send(newClientLine(2));
  EXPECT_EQ(b.Next(), chomp(failLine(2, "BRIDGE_ERROR")));
  b.Send(line(3, "isConnected"));
  EXPECT_EQ(b.Next(), chomp(okLine(3)));
  b.Send(line(4, "disconnect"));
  EXPECT_EQ(b.Next(), R"({"id":4,"ok":true,"data":{}})");
  b.Send(line(5, "isConnected"));
  EXPECT_EQ(b.Next(), chomp(okLine(5)));
  EXPECT_EQ(b.Finish(), 0);
  EXPECT_EQ(b.RestOfOutput(), "");
}

TEST(AccountMethodsBinaryTest, FailedConstructionLeavesRoomForAnother) {
  struct Case {
    std::string extra;
    bool ok;
  };
  const Case cases[] = {
      {R"(,"platform":"instagram")", false},
      {R"(,"platform":"Instagram")", true},
      {R"(,"browser":{"userAgent":"UA","secChUa":"","secChUaPlatform":"\"Linux\""})", false},
      {R"(,"browser":{"userAgent":"UA","secChUa":"x","secChUaPlatform":"\"Linux\""})", true},
      {R"(,"proxy":{"url":"socks5://127.0.0.1"})", false},
      {R"(,"proxy":{"url":"http://127.0.0.1:3128/path"})", false},
      {R"(,"proxy":{"url":"ftp://127.0.0.1:21"})", false},
      {R"(,"proxy":{"url":"socks5://127.0.0.1:1080"})", true},
      {R"(,"endpointOverride":{"host":"127.0.0.1:1"})", false},
      {R"(,"deviceData":"{\"not\":\"a device\"}")", false},
  };
  for (const Case& c : cases) {
    ChildBridge b(CORVANE_BRIDGE_BINARY);
    b.Send(newClientLine(1, c.extra));
    if (c.ok) {
      EXPECT_EQ(b.Next(), kReadyOne) << c.extra;
      continue;
    }
    EXPECT_EQ(b.Next(), chomp(failLine(1, "BRIDGE_ERROR"))) << c.extra;
    b.Send(newClientLine(2));
    EXPECT_EQ(b.Next(), R"({"id":2,"ok":true,"data":{"ready":true}})") << c.extra;
  }
}

// A loopback web host that refuses the messages page, so a connect fails at
// once (a status below 500 is not retried) instead of trying Meta.
struct RefusingWebHost {
  testsupport::TestHttpsServer server;
  RefusingWebHost() {
    server.SetHandler([](const testsupport::TestRequest&) { return testsupport::TestResponse{404, {}, "no"}; });
  }
  std::string Param() const {
    return R"(,"endpointOverride":{"host":")" + server.HostPort() + R"(","caPem":)" +
           jsonString(testsupport::TestCA::Get().ca_cert_pem) + "}";
  }
};

TEST(AccountMethodsBinaryTest, ProxyUserInformationNeverReachesTheLog) {
  RefusingWebHost web;
  testsupport::TestProxy proxy({testsupport::TestProxy::Kind::kHttpConnect, "alice", "hunter2"});
  const std::string proxy_url = "http://alice:hunter2@127.0.0.1:" + std::to_string(proxy.Port());
  ChildBridge b(CORVANE_BRIDGE_BINARY);
  b.Send(newClientLine(1, R"(,"logLevel":"trace","proxy":{"url":")" + proxy_url + R"("},"faultSend":true)" + web.Param()));
  EXPECT_EQ(b.Next(), kReadyOne);
  b.Send(line(2, "connect"));
  EXPECT_EQ(b.Next(), chomp(failLine(2, "BRIDGE_ERROR")));
  EXPECT_EQ(b.Finish(), 0);
  // The page request went through the proxy with the credentials.
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{web.server.HostPort()});
  EXPECT_EQ(proxy.Refused(), 0);
  EXPECT_EQ(web.server.Requests().size(), 1u);
  const std::string& err = b.ErrText();
  EXPECT_NE(err.find(R"("proxy":")" + proxy.URL() + "\""), std::string::npos) << err;
  EXPECT_NE(err.find(R"("message":"client uses the profile proxy")"), std::string::npos) << err;
  EXPECT_NE(err.find(R"("event":"fault.send")"), std::string::npos) << err;
  EXPECT_NE(err.find(R"("rpc":"connect")"), std::string::npos) << err;  // the dispatch line
  EXPECT_NE(err.find("404"), std::string::npos) << err;                 // the page failure
  EXPECT_EQ(err.find("alice"), std::string::npos) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
}

TEST(AccountMethodsBinaryTest, LogLevelNoneSilencesTheClientButNotFailures) {
  RefusingWebHost web;
  ChildBridge b(CORVANE_BRIDGE_BINARY);
  b.Send(newClientLine(1, R"(,"logLevel":"none","faultSend":true)" + web.Param()));
  EXPECT_EQ(b.Next(), kReadyOne);
  b.Send(line(2, "connect"));
  EXPECT_EQ(b.Next(), chomp(failLine(2, "BRIDGE_ERROR")));
  EXPECT_EQ(b.Finish(), 0);
  EXPECT_EQ(b.ErrText(), "{\"level\":\"warn\",\"err_class\":\"BRIDGE_ERROR\",\"rpc\":\"connect\",\"message\":\"rpc failed\"}\n");
}

// Every writer of standard error shares one sink, so lines never tear: a
// client line longer than a pipe holds (its write blocks part-way) and the
// failure lines the reading thread writes meanwhile stay whole, each on its
// own line.
TEST(AccountMethodsBinaryTest, ConcurrentLongAndShortLogLinesStayWhole) {
  // A messages page whose scripts are not JSON: at trace level the page
  // parser logs each one in Base64, cut at 64 KiB, as one line.
  constexpr int kScripts = 40;
  std::string page = "<!DOCTYPE html><html><body>";
  for (int i = 0; i < kScripts; ++i) page += "<script>" + std::string(50000, static_cast<char>('a' + i % 26)) + "</script>";
  page += "</body></html>";
  testsupport::TestHttpsServer web;
  web.SetHandler([page](const testsupport::TestRequest&) {
    return testsupport::TestResponse{200, {{"content-type", "text/html"}}, page};
  });
  const std::string endpoint = R"(,"endpointOverride":{"host":")" + web.HostPort() + R"(","caPem":)" +
                               jsonString(testsupport::TestCA::Get().ca_cert_pem) + "}";
  ChildBridge b(CORVANE_BRIDGE_BINARY);
  b.Send(newClientLine(1, R"(,"logLevel":"trace")" + endpoint));
  ASSERT_EQ(b.Next(), kReadyOne);
  b.Send(line(2, "connect"));
  // Rejected on the reading thread while the worker parses the page.
  constexpr int kRejected = 3000;
  std::thread rejects([&b] {
    for (int i = 0; i < kRejected; ++i) b.SendRaw("[1]\n");
  });
  int rejected = 0;
  bool answered = false;
  while (rejected < kRejected || !answered) {
    auto out = b.Next(std::chrono::seconds(120));
    if (!out) break;
    if (*out == chomp(failLine(0, "BRIDGE_ERROR"))) ++rejected;
    if (out->rfind("{\"id\":2,", 0) == 0) answered = true;
  }
  rejects.join();
  EXPECT_EQ(rejected, kRejected);
  EXPECT_TRUE(answered);
  EXPECT_EQ(b.Finish(), 0);

  const std::string& err = b.ErrText();
  int long_lines = 0, failure_lines = 0;
  size_t start = 0;
  while (start < err.size()) {
    size_t nl = err.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "last line unfinished";
    std::string_view l(err.data() + start, nl - start);
    start = nl + 1;
    // Whole lines: one object, its level first and its message last.
    ASSERT_EQ(l.rfind("{\"level\":\"", 0), 0u) << l.substr(0, 200);
    ASSERT_EQ(l.find("{\"level\":\"", 1), std::string_view::npos) << "two lines in one";
    ASSERT_GE(l.size(), 2u);
    ASSERT_EQ(l.substr(l.size() - 2), "\"}") << l.substr(l.size() > 200 ? l.size() - 200 : 0);
    if (l.find("\"message\":\"Errored script tag data\"") != std::string_view::npos) {
      ++long_lines;
      EXPECT_GT(l.size(), size_t{64} << 10);
    }
    if (l.find("\"message\":\"rpc failed\"") != std::string_view::npos) ++failure_lines;
  }
  EXPECT_EQ(long_lines, kScripts);
  EXPECT_GE(failure_lines, kRejected);
}

TEST(AccountMethodsBinaryTest, EndOfInputRightAfterNewClientCreatesNoClientOrOne) {
  // newClient queued as input ends: either it ran before the shutdown began
  // or it meets "bridge is shutting down"; the process exits cleanly.
  RunResult r = runBridge(newClientLine(1) + "\n");
  EXPECT_TRUE(r.out == kReadyOne + "\n" || r.out == failLine(1, "BRIDGE_ERROR")) << r.out;
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace corvane::host::testing
