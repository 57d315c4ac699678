#include "bridge/cutover_watch.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace corvane::bridge {
namespace {

class LinesSink : public core::LogSink {
 public:
  void Write(std::string_view line) override { text += line; }
  std::string text;
};

TEST(CutoverRejectionWatchTest, VerdictsAreConsumedExpireAndStayInTheirGeneration) {
  auto clock = std::make_shared<corvane::testsupport::FakeClock>();
  CutoverRejectionWatch w(clock);
  w.record(1, "7001");
  w.record(0, "7002");  // no session: ignored
  w.record(1, "");      // no OTID: ignored
  EXPECT_EQ(w.Size(), 1u);
  EXPECT_FALSE(w.rejected(2, "7001"));  // another session's verdict
  EXPECT_TRUE(w.rejected(1, "7001"));
  EXPECT_FALSE(w.rejected(1, "7001"));  // consumed by the first send that asks

  w.record(1, "7003");
  clock->Advance(std::chrono::seconds(121));
  EXPECT_FALSE(w.rejected(1, "7003"));  // seen 121 s before the check

  w.record(1, "a");
  w.record(2, "b");
  w.purgeGeneration(1);
  EXPECT_FALSE(w.rejected(1, "a"));
  EXPECT_TRUE(w.rejected(2, "b"));
}

TEST(CutoverRejectionWatchTest, HoldsAtMost512AndDiscardsOldOnesFirst) {
  auto clock = std::make_shared<corvane::testsupport::FakeClock>();
  CutoverRejectionWatch w(clock);
  for (int i = 0; i < 600; ++i) w.record(1, std::to_string(i));
  EXPECT_EQ(w.Size(), 512u);
  EXPECT_FALSE(w.rejected(1, "599"));  // dropped while full
  clock->Advance(std::chrono::seconds(121));
  w.record(1, "new");  // the stale ones go first
  EXPECT_EQ(w.Size(), 1u);
}

TEST(CutoverLogWatcherTest, OnlyTheProcedureLineRecordsAndReachesTheConsole) {
  auto console = std::make_shared<LinesSink>();
  auto watch = std::make_shared<CutoverRejectionWatch>();
  uint64_t generation = 3;
  CutoverLogWatcher watcher(console, watch, [&] { return generation; });
  struct Case {
    std::string line;
    bool records;
  };
  const Case cases[] = {
      {R"({"level":"trace","reference_name":"cutoverHandleInvalidSendToOpen","data":[1,"9001",true],"message":"x"})" "\n",
       true},
      {R"({"level":"trace","reference_name":"cutoverHandleInvalidSendToOpenX","data":[1,"9002"]})", false},
      {R"({"reference_name":"cutoverHandleInvalidSendToOpen","data":[1]})", false},
      {R"({"reference_name":"cutoverHandleInvalidSendToOpen","data":[1,""]})", false},
      {R"({"reference_name":"cutoverHandleInvalidSendToOpen","data":[1,9004]})", false},
      {R"({"reference_name":"cutoverHandleInvalidSendToOpen","data":"1,9005"})", false},
      {R"({"reference_name":"cutoverHandleInvalidSendToOpen","data":[1,"9006"])", false},  // truncated
      {R"({"level":"info","message":"decoded","reference_name":"other"})", false},
  };
  for (const Case& c : cases) watcher.Write(c.line);
  EXPECT_EQ(watch->Size(), 1u);
  EXPECT_TRUE(watch->rejected(3, "9001"));
  EXPECT_EQ(console->text, kCutoverConsoleLine);

  generation = 0;  // no session: nothing recorded, nothing written
  watcher.Write(cases[0].line);
  EXPECT_EQ(watch->Size(), 0u);
  EXPECT_EQ(console->text, kCutoverConsoleLine);
}

TEST(CutoverLogWatcherTest, ReplacesTheDefaultLoggerAtTraceLevel) {
  auto console = std::make_shared<LinesSink>();
  auto watch = std::make_shared<CutoverRejectionWatch>();
  core::Logger before = core::DefaultLogger();
  watchCutoverRejections(console, watch, [] { return uint64_t{5}; });
  core::DefaultLogger().Trace().Str("reference_name", "cutoverHandleInvalidSendToOpen")
      .RawJSON("data", R"([100,"31337"])").Msg("skipping unknown stored procedure");
  core::DefaultLogger().Error().Msg("anything else");
  core::SetDefaultLogger(before);
  EXPECT_TRUE(watch->rejected(5, "31337"));
  EXPECT_EQ(console->text, kCutoverConsoleLine);  // nothing else reached the console
}

}  // namespace
}  // namespace corvane::bridge
