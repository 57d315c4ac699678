#include "e2ee/device.h"

#include <gtest/gtest.h>

#include "e2ee/device_store.h"

namespace corvane::e2ee {
namespace {

Device freshDevice() {
  auto s = newFreshInMemoryDeviceStore(SystemRandom());
  EXPECT_TRUE(s.ok());
  return (*s)->LiveDeviceCopy();
}

// Every key pair of a clone holds the public key of its own private key,
// also when the source's stored public key does not belong to it, when
// the same private key is cloned again (the remembered derivation), and
// after more keys than are remembered went through.
TEST(CloneDeviceTest, PublicKeysAlwaysBelongToTheirPrivateKeys) {
  Device d = freshDevice();
  auto check = [](const Device& c) {
    EXPECT_EQ(c.noise_key.pub, DerivePublicKey(c.noise_key.priv));
    EXPECT_EQ(c.identity_key.pub, DerivePublicKey(c.identity_key.priv));
    EXPECT_EQ(c.signed_pre_key.key_pair.pub, DerivePublicKey(c.signed_pre_key.key_pair.priv));
  };
  const Device first = CloneDevice(d);
  check(first);
  EXPECT_EQ(first.identity_key, d.identity_key);
  EXPECT_EQ(first.signed_pre_key, d.signed_pre_key);

  // A stored public key that lies is not copied.
  Device lying = CloneDevice(d);
  lying.identity_key.pub[0] ^= 1;
  check(CloneDevice(lying));

  // A new private key gets its own public key, not a remembered one.
  Device changed = CloneDevice(d);
  changed.identity_key = freshDevice().identity_key;
  const Device c2 = CloneDevice(changed);
  check(c2);
  EXPECT_NE(c2.identity_key.pub, first.identity_key.pub);

  // Many other devices later, the first one still clones right.
  for (int i = 0; i < 40; ++i) check(CloneDevice(freshDevice()));
  check(CloneDevice(d));
}

TEST(CloneDeviceTest, TheCopySharesNothingMutable) {
  Device d = freshDevice();
  d.id = JID{"100", 0, 3, "msgr"};
  d.account = PlaceholderDeviceIdentity();
  d.adv_secret_key = {1, 2, 3};
  Device c = CloneDevice(d);
  EXPECT_EQ(c.id, d.id);
  ASSERT_TRUE(c.account);
  EXPECT_NE(c.account.get(), d.account.get());
  EXPECT_EQ(c.account->SerializeAsString(), d.account->SerializeAsString());
  EXPECT_EQ(c.adv_secret_key, d.adv_secret_key);
  c.adv_secret_key[0] = 9;
  EXPECT_EQ(d.adv_secret_key[0], 1);
  EXPECT_EQ(c.sessions, d.sessions);
}

}  // namespace
}  // namespace corvane::e2ee
