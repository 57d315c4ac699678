/*
 * Pins how time-based ids are packed: the millisecond value starts at bit 22, the low 12 bits hold
 * 42, and a repeat within one millisecond adds 4096, so ids keep rising.
 */
#include "corvane/methods/epoch_id.h"

#include <gtest/gtest.h>

namespace corvane::methods {
namespace {

TEST(EpochIDTest, SameMillisecondDiffersBy4096AndNewMillisecondRestarts) {
  const int64_t t = 1'700'000'000'123;
  int64_t a = GenerateEpochIDAt(t);
  int64_t b = GenerateEpochIDAt(t);
  int64_t c = GenerateEpochIDAt(t + 1);
  EXPECT_EQ(a, (t << 22) | 42);
  EXPECT_EQ(b - a, 4096);
  EXPECT_EQ(c, ((t + 1) << 22) | 42);
}

TEST(EpochIDTest, CurrentTimeIdsRise) {
  int64_t a = GenerateEpochID();
  int64_t b = GenerateEpochID();
  EXPECT_GT(b, a);
  EXPECT_EQ(a & 0xfff, 42);
  // The clock may tick between the two calls, so the exact step is checked only when both ids
  // share a millisecond.
  if ((a >> 22) == (b >> 22)) EXPECT_EQ(b - a, 4096);
}

}  // namespace
}  // namespace corvane::methods
