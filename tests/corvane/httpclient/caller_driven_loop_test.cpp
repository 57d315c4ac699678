// The loop that waiting threads run: who runs the handlers, one at a time,
// hand-over to and from the background thread, bounds and stopping.
#include "corvane/httpclient/caller_driven_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvane::httpclient {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

core::TimePoint in(core::Duration d) {
  return core::SteadyClock::now() + d;
}

TEST(CallerDrivenLoopTest, HandlersRunOnTheWaitingThread) {
  CallerDrivenLoop loop;
  bool done = false;
  std::thread::id ran_on;
  bool in_loop = false;
  asio::post(loop.Context(), [&] {
    ran_on = std::this_thread::get_id();
    in_loop = loop.InLoop();
    loop.Publish([&] { done = true; });
  });
  ASSERT_TRUE(loop.RunUntil([&] { return done; }, in(seconds(10))));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(in_loop);
  EXPECT_FALSE(loop.InLoop());
}

TEST(CallerDrivenLoopTest, TheBackgroundThreadServesTheLoopWhileNoOneWaits) {
  CallerDrivenLoop loop(milliseconds(5));
  std::promise<std::thread::id> ran_on;
  // A timer, as an idle connection's would be, fires with no caller around.
  asio::steady_timer timer(loop.Context());
  timer.expires_after(milliseconds(20));
  timer.async_wait([&](boost::system::error_code) { ran_on.set_value(std::this_thread::get_id()); });
  auto f = ran_on.get_future();
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST(CallerDrivenLoopTest, ACallerTakesTheLoopBackFromTheBackgroundThread) {
  CallerDrivenLoop loop(milliseconds(1));
  // Let the background thread take the loop and block in it.
  std::promise<void> background_ran;
  asio::post(loop.Context(), [&] { background_ran.set_value(); });
  ASSERT_EQ(background_ran.get_future().wait_for(seconds(10)), std::future_status::ready);
  std::this_thread::sleep_for(milliseconds(10));

  for (int i = 0; i < 20; ++i) {
    bool done = false;
    asio::steady_timer timer(loop.Context());
    timer.expires_after(milliseconds(2));
    timer.async_wait([&](boost::system::error_code) { loop.Publish([&] { done = true; }); });
    ASSERT_TRUE(loop.RunUntil([&] { return done; }, in(seconds(10)))) << "round " << i;
    std::this_thread::sleep_for(milliseconds(i % 3 == 0 ? 5 : 0));
  }
}

TEST(CallerDrivenLoopTest, ConcurrentWaitersEachGetTheirResultAndHandlersNeverOverlap) {
  CallerDrivenLoop loop(milliseconds(2));
  constexpr int kThreads = 6;
  constexpr int kRounds = 150;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        int done = 0;  // published under the loop's lock
        auto timer = std::make_shared<asio::steady_timer>(loop.Context());
        timer->expires_after(std::chrono::microseconds((t * 37 + i * 11) % 500));
        timer->async_wait([&, timer](boost::system::error_code) {
          if (inside.fetch_add(1) != 0) overlapped = true;
          std::this_thread::yield();
          inside.fetch_sub(1);
          loop.Publish([&] { done = 1; });
        });
        if (!loop.RunUntil([&] { return done == 1; }, in(seconds(10)))) ++failures;
        if (i % 50 == 0) std::this_thread::sleep_for(milliseconds(3));  // let the background thread in
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(overlapped.load());
}

TEST(CallerDrivenLoopTest, AWaitEndsAtItsBound) {
  CallerDrivenLoop loop;
  const auto start = core::SteadyClock::now();
  EXPECT_FALSE(loop.RunUntil([] { return false; }, in(milliseconds(50))));
  EXPECT_GE(core::SteadyClock::now() - start, milliseconds(50));

  // So does a waiter that sleeps while another thread runs the loop: it
  // returns while that thread still runs it, long before that one's bound.
  bool release = false;  // published under the loop's lock
  std::atomic<bool> runner_done{false};
  std::promise<std::thread::id> runner_id;
  std::thread runner([&] {
    runner_id.set_value(std::this_thread::get_id());
    loop.RunUntil([&] { return release; }, in(seconds(60)));
    runner_done = true;
  });
  const std::thread::id id = runner_id.get_future().get();
  // Until a handler has run on the runner's thread, the background thread
  // may still hold the loop.
  for (int i = 0; i < 10000; ++i) {
    std::promise<std::thread::id> ran_on;
    asio::post(loop.Context(), [&] { ran_on.set_value(std::this_thread::get_id()); });
    auto f = ran_on.get_future();
    ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
    if (f.get() == id) break;
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_FALSE(loop.RunUntil([] { return false; }, in(milliseconds(50))));
  EXPECT_FALSE(runner_done.load()) << "the waiter slept until the runner gave the loop up";
  // From a handler: the runner looks at its condition after each one.
  asio::post(loop.Context(), [&] { loop.Publish([&] { release = true; }); });
  runner.join();
}

TEST(CallerDrivenLoopTest, StopRunsTheLastHandlerAndEndsLaterWaits) {
  CallerDrivenLoop loop;
  bool last_ran = false;
  asio::steady_timer forever(loop.Context());
  forever.expires_after(std::chrono::hours(1));
  forever.async_wait([](boost::system::error_code) {});
  loop.Stop([&] {
    last_ran = true;
    forever.cancel();
  });
  EXPECT_TRUE(last_ran);
  EXPECT_FALSE(loop.RunUntil([] { return false; }, in(seconds(10))));
}

}  // namespace
}  // namespace corvane::httpclient
