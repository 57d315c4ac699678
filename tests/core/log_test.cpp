#include "core/log.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::core {
namespace {

class MemorySink : public LogSink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(LoggerTest, FieldsInOrderChildFieldsFirstMessageLast) {
  auto sink = std::make_shared<MemorySink>();
  Logger root(sink, LogLevel::kDebug);
  Logger child = root.With().Str("component", "dgw").Uint("conn", 3).Build();
  child.Info().Int("stream_id", -1).Bool("ok", true).Str("text", "<&>").Msg("hello");
  child.Debug().Err(Error::New("boom")).Send();
  child.Trace().Msg("dropped");
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0],
            "{\"level\":\"info\",\"component\":\"dgw\",\"conn\":3,\"stream_id\":-1,\"ok\":true,"
            "\"text\":\"\\u003c\\u0026\\u003e\",\"message\":\"hello\"}\n");
  EXPECT_EQ(sink->lines[1], "{\"level\":\"debug\",\"component\":\"dgw\",\"conn\":3,\"error\":\"boom\"}\n");
}

TEST(LoggerTest, LevelsAndNone) {
  auto sink = std::make_shared<MemorySink>();
  Logger none(sink, LogLevel::kNone);
  none.Error().Msg("x");
  EXPECT_TRUE(sink->lines.empty());
  for (const char* name : {"trace", "debug", "info", "warn", "error", "none"}) {
    auto lvl = ParseLogLevel(name);
    ASSERT_TRUE(lvl.ok());
    EXPECT_EQ(LogLevelName(*lvl), name);
  }
  EXPECT_FALSE(ParseLogLevel("verbose").ok());
}

TEST(LoggerTest, TimestampSitsBeforeTheMessage) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink, LogLevel::kInfo, true);
  l.Info().Str("k", "v").Msg("m");
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::string& line = sink->lines[0];
  EXPECT_EQ(line.rfind("{\"level\":\"info\",\"k\":\"v\",\"time\":\"", 0), 0u) << line;
  EXPECT_NE(line.find("Z\",\"message\":\"m\"}\n"), std::string::npos) << line;
}

TEST(LoggerTest, DefaultLoggerIsReplaceable) {
  auto sink = std::make_shared<MemorySink>();
  Logger saved = DefaultLogger();
  SetDefaultLogger(Logger(sink, LogLevel::kWarn));
  DefaultLogger().Warn().Msg("w");
  SetDefaultLogger(saved);
  EXPECT_EQ(sink->lines.size(), 1u);
}

}  // namespace
}  // namespace corvane::core
