/*
 * Checks how cancellation, deadlines, causes and values travel through a tree of contexts. An end
 * passes from a context to those derived from it and not upwards, and a context derived from one
 * that has already ended is ended from the start. Err gives the kind of end, while Cause gives the
 * specific reason passed by the canceller. The last test races waiters, callback registration and
 * cancel to check that no wake-up is lost and no callback repeats.
 */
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
  // A context that only adds a value still ends with its parent, and the value stays readable
  // afterwards. A context without one reads as generation 0.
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
  // Nothing waits between WaitFor and this check, so the callback must have run by the time the
  // waiter is released.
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
  // False means the wait ran out before the context ended.
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Deadline().has_value());
}

// Waiters, callbacks registered while the cancel runs, and the cancel
// itself: every waiter wakes to the cancellation, and every callback runs
// exactly once, whether it was registered before or after the cancel.
TEST(ContextTest, ConcurrentCancelAndWaitersAreSafe) {
  constexpr int kWaiters = 4;
  constexpr int kCallbacks = 8;
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<int> woke_canceled{0};
    std::atomic<int> ran{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([c = ctx, &woke_canceled] {
        c.Wait();
        if (c.Done() && Is(c.Err(), Canceled())) ++woke_canceled;
      });
    }
    // Declared outside the registrar thread so the registrations are held until the round ends;
    // only that thread touches the vector.
    std::vector<Context::Registration> regs;
    std::thread registrar([c = ctx, &regs, &ran] {
      for (int i = 0; i < kCallbacks; ++i) regs.push_back(c.OnDone([&ran] { ++ran; }));
    });
    std::thread canceller([c = cancel] { c(); });
    canceller.join();
    // Callbacks may run in the cancel or during registration, so both threads are joined before
    // the count is read.
    registrar.join();
    for (auto& t : waiters) t.join();
    ASSERT_EQ(woke_canceled.load(), kWaiters) << "round " << round;
    ASSERT_EQ(ran.load(), kCallbacks) << "round " << round;
    cancel();  // a second cancel runs nothing again
    ASSERT_EQ(ran.load(), kCallbacks) << "round " << round;
  }
}

}  // namespace
}  // namespace corvane::core
