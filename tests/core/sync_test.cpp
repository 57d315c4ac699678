/*
 * Checks the blocking primitives: a bounded queue, an event and a wait group. Waits that take a
 * context end with that context's error, and an empty error means success, which is why successful
 * calls appear under EXPECT_FALSE. The queue tests cover a full queue, closing, first-in first-out
 * order and the mark at which blocked pushers are woken. Where a second thread is needed, it is
 * joined before the test returns because it uses the test's local objects.
 */
#include "core/sync.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::core {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, OfferWithoutWaitingAndDrainAfterClose) {
  BoundedQueue<int> q(2);
  EXPECT_EQ(q.TryPush(1), PushStatus::kOk);
  EXPECT_EQ(q.TryPush(2), PushStatus::kOk);
  EXPECT_EQ(q.TryPush(3), PushStatus::kFull);
  q.Close();
  EXPECT_EQ(q.TryPush(4), PushStatus::kClosed);
  // Closing refuses new items but keeps the queued ones, so 1 and 2 still come out before the
  // queue reports its end.
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_TRUE(Is(q.Pop(Context::Background()).error(), ErrQueueClosed()));
}

TEST(BoundedQueueTest, PushWaitsForRoomAndEndsWithTheContext) {
  BoundedQueue<int> q(1);
  ASSERT_EQ(q.TryPush(1), PushStatus::kOk);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  // The failed push must not leave its item behind: the consumer takes 1, and the next item out is
  // 3, not 2.
  EXPECT_TRUE(Is(q.Push(ctx, 2), DeadlineExceeded()));
  std::thread consumer([&] {
    std::this_thread::sleep_for(10ms);
    (void)q.Pop();
  });
  EXPECT_FALSE(q.Push(Context::Background(), 3));
  consumer.join();
  EXPECT_EQ(q.Pop(), 3);
}

TEST(BoundedQueueTest, PopEndsWithTheContext) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(Is(q.Pop(ctx).error(), Canceled()));
  t.join();
}

TEST(BoundedQueueTest, PushersBlockedOnAFullQueueWakeOnceTakersReachTheMark) {
  // Capacity 4 with a wake mark of 1: three pops bring the full queue down to one item.
  BoundedQueue<int> q(4, 1);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(q.TryPush(i), PushStatus::kOk);
  Event pushed;
  std::thread pusher([&] {
    EXPECT_FALSE(q.Push(Context::Background(), 4));
    pushed.Set();
  });
  EXPECT_EQ(q.Pop(), 0);
  EXPECT_EQ(q.Pop(), 1);
  // Two items left: the pusher may still sleep; at one it must be woken.
  EXPECT_EQ(q.Pop(), 2);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  EXPECT_FALSE(pushed.Wait(ctx));
  pusher.join();
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), 4);
}

// Both kinds of queue, many pushers: nothing is lost or stuck.
class BoundedQueueWakeTest : public ::testing::TestWithParam<size_t> {};

TEST_P(BoundedQueueWakeTest, ManyProducersOneConsumerLoseNothing) {
  BoundedQueue<int> q(4, GetParam());
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_FALSE(q.Push(Context::Background(), 1));
    });
  }
  int64_t sum = 0;
  // Each producer pushes the value 1, so the sum counts the items. The loop pops exactly 6000
  // times, and a lost item would leave the last Pop waiting.
  for (int i = 0; i < 3 * kPerProducer; ++i) sum += *q.Pop();
  for (auto& t : producers) t.join();
  EXPECT_EQ(sum, 3 * kPerProducer);
}
// The marks cover the full capacity, half of it and an empty queue.
INSTANTIATE_TEST_SUITE_P(WakeMarks, BoundedQueueWakeTest, ::testing::Values(size_t{4}, size_t{2}, size_t{0}));

TEST(EventTest, SetResetWait) {
  Event e;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  EXPECT_TRUE(Is(e.Wait(ctx), DeadlineExceeded()));
  std::thread t([&] { e.Set(); });
  // Set may run before or after this wait begins. Both orders pass, because the event stays set
  // until Reset.
  EXPECT_FALSE(e.Wait(Context::Background()));
  t.join();
  e.Reset();
  EXPECT_FALSE(e.IsSet());
}

TEST(WaitGroupTest, WaitsUntilZero) {
  WaitGroup wg;
  wg.Add(2);
  std::thread a([&] { wg.Done(); });
  std::thread b([&] { wg.Done(); });
  EXPECT_FALSE(wg.Wait());
  a.join();
  b.join();
  EXPECT_EQ(wg.Count(), 0);
}

TEST(WaitGroupDeathTest, ReleasingTwiceAborts) {
  // A clamped count would hide the double release and let Wait() return
  // while work still runs.
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Add(1);
        wg.Done();
        wg.Done();
      },
      "negative WaitGroup counter");
}

}  // namespace
}  // namespace corvane::core
