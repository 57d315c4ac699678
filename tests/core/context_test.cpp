#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/generation.h"

namespace corvane::core {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  Context valued = WithSessionGeneration(child, 7);
  cancel_child();
  EXPECT_TRUE(Is(child.Err(), Canceled()));
  EXPECT_TRUE(Is(valued.Err(), Canceled()));
  EXPECT_FALSE(parent.Err());
  auto [other, cancel_other] = Context::WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(Is(other.Err(), Canceled()));
  EXPECT_EQ(SessionGeneration(valued), 7u);
  EXPECT_EQ(SessionGeneration(parent), 0u);
}

TEST(ContextTest, DeadlineFiresWithoutAnyoneLooking) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  EXPECT_TRUE(fired);
  // A child inherits the earlier deadline and its error.
  auto [child, cancel_child] = Context::WithTimeout(ctx, 1h);
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded()));
}

TEST(ContextTest, CauseIsKeptBesideErr) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  static const Error& kWhy = Error::Sentinel("session ended");
  cancel.WithCause(kWhy);
  EXPECT_TRUE(Is(ctx.Err(), Canceled()));
  EXPECT_TRUE(Is(ctx.Cause(), kWhy));
  cancel.WithCause(Error::New("later"));  // first cancellation wins
  EXPECT_TRUE(Is(ctx.Cause(), kWhy));
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, ConcurrentCancelAndWaitersAreSafe) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) waiters.emplace_back([c = ctx] { c.Wait(); });
    std::thread canceller([c = cancel] { c(); });
    canceller.join();
    for (auto& t : waiters) t.join();
  }
}

}  // namespace
}  // namespace corvane::core
