/*
 * Checks how a set of indices becomes a bit array and then a short text. The text starts from the
 * first bit, followed by the length of each run of equal bits in Elias gamma code, padded with
 * zeros to a multiple of six and written six bits per character. The text is cached in the bitmap,
 * so the tests also cover when an update drops it.
 */
#include "corvane/crypto/bitmap.h"

#include <gtest/gtest.h>

namespace corvane::crypto {
namespace {

std::string compress(std::vector<int64_t> indices) {
  Bitmap b;
  b.Update(indices);
  return b.ToCompressedString();
}

// Indices 2 and 3 give bits 0011: "0" + gamma(2) "010" + gamma(2) "010", padded to 001001 000000,
// which is 9 and 0.
TEST(BitmapTest, CompressedForms) {
  struct Case {
    std::vector<int64_t> indices;
    std::string want;
  } cases[] = {
      {{2, 3}, "90"},
      {{0}, "M"},
      {{3, 2, 3, 2}, "90"},  // duplicates set the same bit once
      {{}, ""},
      {{1}, "o"},  // bits 01: "0" + "1" + "1" -> 011000 = 24
  };
  for (const auto& c : cases) EXPECT_EQ(compress(c.indices), c.want);
}

TEST(BitmapTest, NegativeAndHugeIndicesAreSkipped) {
  Bitmap b;
  // The array ends at the highest accepted index, here 3, so a skipped huge index must not make it
  // grow.
  b.Update({-1, 2, -7, kMaxBitmapIndex + 1, 3});
  EXPECT_EQ(b.BMap, (std::vector<int64_t>{0, 0, 1, 1}));
  EXPECT_EQ(b.ToCompressedString(), "90");
  Bitmap only_negative;
  only_negative.Update({-5});
  EXPECT_TRUE(only_negative.BMap.empty());
  EXPECT_EQ(only_negative.ToCompressedString(), "");
}

TEST(BitmapTest, UpdateClearsStaleCompressedText) {
  Bitmap b;
  b.Update({0});
  EXPECT_EQ(b.ToCompressedString(), "M");
  b.Update({0});  // no new bit: the text stays
  EXPECT_EQ(b.CompressedStr, "M");
  b.Update({2, 3});
  EXPECT_EQ(b.CompressedStr, "");
  // bits 1011: "1" + gamma(1) "1" + gamma(1) "1" + gamma(2) "010" = 111010 -> 58 = 'W'
  EXPECT_EQ(b.ToCompressedString(), "W");
  EXPECT_EQ(core::ToJson(b), R"({"compressed_str":"W"})");
}

TEST(BitmapTest, LongRuns) {
  // 300 zeros then one 1: "0" + gamma(300) + gamma(1).
  Bitmap b;
  b.Update({300});
  // gamma(300): 300 = 100101100 (9 bits) -> 8 zeros + 100101100
  std::string bits = "0" + std::string(8, '0') + "100101100" + "1";
  while (bits.size() % 6) bits.push_back('0');
  // The 19 bits are padded to 24, so four characters are expected.
  std::string want;
  const char* alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
  for (size_t i = 0; i < bits.size(); i += 6) want.push_back(alphabet[std::stoi(bits.substr(i, 6), nullptr, 2)]);
  EXPECT_EQ(b.ToCompressedString(), want);
}

}  // namespace
}  // namespace corvane::crypto
