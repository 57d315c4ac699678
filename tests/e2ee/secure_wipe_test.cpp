#include "e2ee/secure_wipe.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "e2ee/device_data.h"

namespace corvane::e2ee {
namespace {

TEST(SecureWipeTest, StringsAndVectorsAreWipedOverTheirWholeCapacity) {
  // A shorter content leaves the longer one's tail in the capacity: that
  // tail must be wiped too.
  std::string s(200, 'k');
  s.resize(5);
  const char* storage = s.data();
  const size_t capacity = s.capacity();
  SecureWipe(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.capacity(), capacity);  // kept for reuse
  EXPECT_EQ(s.data(), storage);
  EXPECT_TRUE(std::all_of(storage, storage + capacity, [](char c) { return c == 0; }));

  std::vector<uint8_t> b(300, 0xee);
  b.resize(3);
  const uint8_t* bytes = b.data();
  SecureWipe(b);
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(std::all_of(bytes, bytes + 300, [](uint8_t c) { return c == 0; }));

  std::string empty;
  SecureWipe(empty);  // the small buffer is fine too
  EXPECT_TRUE(empty.empty());
}

TEST(SecureWipeTest, ReserveWipingKeepsContentAndMakesRoomOnce) {
  std::string s = "secret";
  ReserveWiping(s, 3);  // enough room already: nothing moves
  const char* before = s.data();
  ReserveWiping(s, s.capacity());
  EXPECT_EQ(s.data(), before);
  ReserveWiping(s, 1000);
  EXPECT_EQ(s, "secret");
  EXPECT_GE(s.capacity(), 1000u);
  const char* moved = s.data();
  s.append(994, 'x');
  EXPECT_EQ(s.data(), moved);  // the promised room: no further move
  EXPECT_EQ(s.size(), 1000u);
}

// The encoder grows its buffer through ReserveWiping; from an empty buffer
// and from a small reused one the text must be the same.
TEST(SecureWipeTest, DeviceDataEncodesAlikeFromAnyBuffer) {
  DeviceStoreState st;
  st.device.emplace();
  st.device->adv_secret_key = Bytes(32, 4);
  st.device->id = JID{std::string(3000, '<'), 0, 2, "msgr"};
  for (int i = 0; i < 200; ++i) st.SetSession("peer" + std::to_string(i) + ".0", Bytes(500 + i, uint8_t(i)));
  st.SetSenderKey("g:peer.0", Bytes(40000, 9));
  auto whole = encodeDeviceData(st);
  ASSERT_TRUE(whole.ok());
  std::string reused = "left over";
  ASSERT_FALSE(AppendDeviceData(st, reused));
  EXPECT_EQ(reused, *whole);
  auto doc = readDeviceDocument(reused, "bad");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_EQ(doc->tables.sessions.size(), 200u);
  EXPECT_EQ(doc->device.id->user, std::string(3000, '<'));
}

}  // namespace
}  // namespace corvane::e2ee
