/*
 * Checks that 24-bit and 32-bit big-endian packing and unpacking agree, using one table for both
 * directions. The 3-byte form keeps only the low 24 bits, so its read-back is compared with the
 * masked value.
 */
#include "core/big_endian.h"

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(BigEndianTest, Table) {
  struct Case {
    uint32_t v;
    std::array<uint8_t, 3> be3;
    std::array<uint8_t, 4> be4;
  } cases[] = {
      {0, {0, 0, 0}, {0, 0, 0, 0}},
      {1, {0, 0, 1}, {0, 0, 0, 1}},
      {0x00010203, {0x01, 0x02, 0x03}, {0x00, 0x01, 0x02, 0x03}},
      // The top byte is dropped from the 3-byte form: 01 02 03 04 -> 02 03 04.
      {0x01020304, {0x02, 0x03, 0x04}, {0x01, 0x02, 0x03, 0x04}},
      {0x00ffffff, {0xff, 0xff, 0xff}, {0x00, 0xff, 0xff, 0xff}},
      {0xffffffff, {0xff, 0xff, 0xff}, {0xff, 0xff, 0xff, 0xff}},
      {16380, {0x00, 0x3f, 0xfc}, {0x00, 0x00, 0x3f, 0xfc}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PutUint24BE(c.v), c.be3) << c.v;
    EXPECT_EQ(PutUint32BE(c.v), c.be4) << c.v;
    EXPECT_EQ(Uint24BE(c.be3), c.v & 0x00ffffff) << c.v;
    EXPECT_EQ(Uint32BE(c.be4), c.v) << c.v;
  }
  // Being a static_assert, this also requires PutUint32BE to stay usable in constant expressions.
  static_assert(PutUint32BE(0x0a0b0c0d)[0] == 0x0a);
}

}  // namespace
}  // namespace corvane::core
