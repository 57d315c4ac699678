#include "e2ee/crypto/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::e2ee::crypto {
namespace {

TEST(SecretTest, SecretBytesKeepsContentAcrossGrowthAndClears) {
  SecretBytes s;
  std::vector<uint8_t> want;
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> chunk(static_cast<size_t>(i % 7 + 1), static_cast<uint8_t>(i));
    s.Append(chunk);
    want.insert(want.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(std::vector<uint8_t>(s.span().begin(), s.span().end()), want);
  SecretBytes copy = s;
  SecretBytes moved = std::move(copy);
  EXPECT_EQ(std::vector<uint8_t>(moved.span().begin(), moved.span().end()), want);
  s.Clear();
  EXPECT_TRUE(s.empty());
  moved = s;
  EXPECT_TRUE(moved.empty());
}

TEST(SecretTest, WipeZeroesAndConstantTimeEqualComparesLengthAndBytes) {
  SecretArray<4> a;
  a[0] = 1;
  a[3] = 9;
  Wipe(a.span());
  EXPECT_EQ(a[0] + a[3], 0);
  const std::vector<uint8_t> x = {1, 2, 3}, y = {1, 2, 4}, z = {1, 2};
  EXPECT_TRUE(ConstantTimeEqual(x, x));
  EXPECT_FALSE(ConstantTimeEqual(x, y));
  EXPECT_FALSE(ConstantTimeEqual(x, z));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

}  // namespace
}  // namespace corvane::e2ee::crypto
