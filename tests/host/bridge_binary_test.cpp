// Drives the built bridge binary through pipes and compares bytes.
#include <gtest/gtest.h>

#include <thread>

#include "host/pipe_io.h"

namespace corvane::host::testing {
namespace {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

RunResult runBridge(const std::string& input) {
  Pipe in, out, err;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.read_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out.write_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err.write_fd, 2);
  char* argv[] = {const_cast<char*>(CORVANE_BRIDGE_BINARY), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  RunResult r;
  if (posix_spawn(&pid, CORVANE_BRIDGE_BINARY, &fa, nullptr, argv, envp) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  in.CloseRead();
  out.CloseWrite();
  err.CloseWrite();
  std::thread writer([&] {
    WriteAll(in.write_fd, input);
    in.CloseWrite();
  });
  std::thread err_reader([&] { r.err = LineSource(err.read_fd).Rest(); });
  r.out = LineSource(out.read_fd).Rest();
  writer.join();
  err_reader.join();
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

}  // namespace
}  // namespace corvane::host::testing
