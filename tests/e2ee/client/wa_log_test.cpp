/*
 * Checks how a format string with Go verbs is filled in, and how CoreWALogger turns the result
 * into JSON lines through a core::Logger. The format test compares returned strings; the adapter
 * test collects the lines in memory and compares them whole, trailing newline included.
 */
#include "e2ee/client/wa_log.h"

#include <gtest/gtest.h>

namespace corvane::e2ee::client {
namespace {

class Lines final : public core::LogSink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(WALogTest, FormatSubstitutesGoVerbsInOrder) {
  EXPECT_EQ(FormatWALog("Node handling took %s for %s", {"5s", "messageDelivery"}),
            "Node handling took 5s for messageDelivery");
  EXPECT_EQ(FormatWALog("100%% of %v", {"x"}), "100% of x");
  // A verb with no argument left becomes Go's own missing marker, while a spare argument is
  // appended after a space.
  EXPECT_EQ(FormatWALog("a %v b %d", {"1"}), "a 1 b %!d(MISSING)");
  EXPECT_EQ(FormatWALog("plain", {"extra"}), "plain extra");
  EXPECT_EQ(FormatWALog("trailing %", {}), "trailing %");
  EXPECT_EQ(WALogArgs(core::Error::New("boom"), 42, std::string_view("s")),
            (std::vector<std::string>{"boom", "42", "s"}));
}

TEST(WALogTest, CoreAdapterWritesLevelsAndModule) {
  auto sink = std::make_shared<Lines>();
  CoreWALogger log(core::Logger(sink, core::LogLevel::kInfo));
  log.Debug("hidden %v", {"x"});
  log.Info("info %v", {"x"});
  log.Sub("conn")->Warn("Failed to decode node in frame: %v", {"bad"});
  log.Error("Error reconnecting after autoreconnect sleep: %v", {"refused"});
  // Four calls leave three lines, since the logger's kInfo level drops the debug one.
  ASSERT_EQ(sink->lines.size(), 3u);
  EXPECT_EQ(sink->lines[0], R"({"level":"info","message":"info x"})"
                            "\n");
  EXPECT_EQ(sink->lines[1], R"({"level":"warn","module":"conn","message":"Failed to decode node in frame: bad"})"
                            "\n");
  EXPECT_EQ(sink->lines[2], R"({"level":"error","message":"Error reconnecting after autoreconnect sleep: refused"})"
                            "\n");
}

}  // namespace
}  // namespace corvane::e2ee::client
