#include "e2ee/signal_log.h"

#include <gtest/gtest.h>

#include <signal/curve.h>

#include "corvane/table/capture_log.h"
#include "e2ee/signal_provider.h"

namespace corvane::e2ee {
namespace {

TEST(SignalLog, LevelsFieldsAndTheCap) {
  auto [logger, sink] = corvane::testing::CaptureLogger(core::LogLevel::kTrace);
  InstallSignalLogger(logger);
  struct Case {
    int level;
    std::string text;
    std::string want;
  };
  const std::string long_text(kSignalLogMessageMax + 10, 'x');
  const Case cases[] = {
      {SG_LOG_ERROR, "Bad MAC",
       R"({"level":"error","caller":"libsignal-protocol-c","component":"libsignal","message":"Bad MAC"})"},
      {SG_LOG_WARNING, "w",
       R"({"level":"warn","caller":"libsignal-protocol-c","component":"libsignal","message":"w"})"},
      {SG_LOG_NOTICE, "n", R"({"level":"info","caller":"libsignal-protocol-c","message":"n"})"},
      {SG_LOG_DEBUG, "d", R"({"level":"debug","caller":"libsignal-protocol-c","message":"d"})"},
      {SG_LOG_DEBUG, long_text,
       R"({"level":"debug","caller":"libsignal-protocol-c","message":")" + long_text.substr(0, kSignalLogMessageMax) +
           "\"}"},
  };
  for (const Case& c : cases) {
    size_t before = sink->Lines().size();
    SignalLogFunction(c.level, c.text.data(), c.text.size(), nullptr);
    ASSERT_EQ(sink->Lines().size(), before + 1) << c.text;
    std::string got = sink->Lines().back();
    if (!got.empty() && got.back() == '\n') got.pop_back();
    EXPECT_EQ(got, c.want);
  }
}

TEST(SignalLog, LibraryContextsWriteThroughTheInstalledLogger) {
  auto [logger, sink] = corvane::testing::CaptureLogger(core::LogLevel::kTrace);
  InstallSignalLogger(logger);
  std::recursive_mutex mu;
  auto ctx = NewSignalContext(&mu);
  ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
  // A public key with an unknown type byte: the library logs and refuses it.
  uint8_t point[33] = {0x07};
  ec_public_key* key = nullptr;
  EXPECT_NE(curve_decode_point(&key, point, sizeof point, ctx->get()), 0);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(sink->Count(R"("level":"error","caller":"libsignal-protocol-c","component":"libsignal","message":"Invalid key type)"),
            1u)
      << (sink->Lines().empty() ? "" : sink->Lines().back());

  // A later installation replaces the logger for every context.
  auto [second, second_sink] = corvane::testing::CaptureLogger(core::LogLevel::kTrace);
  InstallSignalLogger(second);
  EXPECT_NE(curve_decode_point(&key, point, sizeof point, ProcessSignalContext()), 0);
  EXPECT_EQ(second_sink->Count("Invalid key type"), 1u);
  EXPECT_EQ(sink->Count("Invalid key type"), 1u);
}

}  // namespace
}  // namespace corvane::e2ee
