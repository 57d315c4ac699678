#include "core/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "core/sync.h"

namespace corvane::core {
namespace {

TEST(ErrorTest, WrapKeepsCauseAndText) {
  static const Error& kSentinel = Error::Sentinel("base");
  Error wrapped = Error::Wrap(Error::Wrap(kSentinel, "middle"), "outer");
  EXPECT_EQ(wrapped.Text(), "outer: middle: base");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(wrapped, Error::New("base")));
}

TEST(ErrorTest, SentinelsKeepTheirIdentity) {
  static const Error& kBase = Error::Sentinel("base");
  static const Error& kDerived = Error::Sentinel("derived: base", kBase);
  EXPECT_EQ(kDerived.Text(), "derived: base");
  EXPECT_TRUE(Is(kDerived, kBase));
  EXPECT_FALSE(Is(kBase, kDerived));
  Error copy = kBase;
  EXPECT_TRUE(copy.SameAs(kBase));
  EXPECT_FALSE(Error::New("base").SameAs(kBase));
}

TEST(ErrorDeathTest, SentinelsOutliveProcessExit) {
  // A detached thread (like the deadline timer) still using sentinels, the
  // clock and "no error" while the process runs its exit handlers: nothing
  // it touches may be destroyed under it (the address sanitizer build turns
  // a use after destruction into a failed exit).
  EXPECT_EXIT(
      {
        std::atomic<bool> started{false};
        std::thread([&started] {
          for (;;) {
            Error e = Error::Wrap(Canceled(), "x");
            if (!Is(e, Canceled()) || DeadlineExceeded().Text().empty() || ErrQueueClosed().Text().empty() ||
                ErrJsonSyntax().Text().empty() || !Error().Text().empty() || !Error().Causes().empty())
              std::_Exit(3);
            (void)SystemClock()->UnixNanos();
            started.store(true);
          }
        }).detach();
        while (!started.load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ResultDeathTest, ValueOfAFailedResultIsAReportedAbort) {
  Result<int> failed = Error::New("no number here");
  EXPECT_DEATH((void)failed.value(), "value of a failed result: no number here");
  EXPECT_DEATH((void)*failed, "no number here");
  Result<std::string> text = Error::New("no text");
  EXPECT_DEATH((void)text->size(), "no text");
  Result<int> fine = 5;
  EXPECT_EQ(fine.value(), 5);
}

}  // namespace
}  // namespace corvane::core
