#include <gtest/gtest.h>

#include <thread>

#include "e2ee/device_store.h"

namespace corvane::e2ee {
namespace {

using core::Context;

TEST(DeviceStoreLiveTest, LiveChangesReachTheCommittedDeviceOnlyWhenCommitted) {
  auto s = newFreshInMemoryDeviceStore(SystemRandom());
  ASSERT_TRUE(s.ok());
  DeviceStore& store = **s;
  store.WithLiveDevice([](Device& d) { d.id = JID{"42", 0, 5, "msgr"}; });
  EXPECT_FALSE(store.CommittedDevice()->id);
  Device copy = store.LiveDeviceCopy();
  ASSERT_TRUE(copy.id);
  EXPECT_EQ(copy.id->String(), "42:5@msgr");
  // The copy is deep: changing it leaves the live device alone.
  copy.id->user = "43";
  EXPECT_EQ(store.WithLiveDevice([](Device& d) { return d.id->user; }), "42");

  ASSERT_FALSE(store.CommitLiveDevice(Context::Background()));
  EXPECT_EQ(store.CommittedDevice()->id->String(), "42:5@msgr");
}

TEST(DeviceStoreLiveTest, ConcurrentLiveAccessAndCommits) {
  auto s = newFreshInMemoryDeviceStore(SystemRandom());
  ASSERT_TRUE(s.ok());
  DeviceStore& store = **s;
  std::thread writer([&] {
    for (uint16_t i = 1; i <= 50; ++i) store.WithLiveDevice([&](Device& d) { d.id = JID{"7", 0, i, "msgr"}; });
  });
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(store.CommitLiveDevice(Context::Background()));
  writer.join();
  ASSERT_FALSE(store.CommitLiveDevice(Context::Background()));
  EXPECT_EQ(store.CommittedDevice()->id->device, 50);
}

}  // namespace
}  // namespace corvane::e2ee
