// The three ways a device store comes into being, and fresh devices.
#include <cstring>

#include "e2ee/device_file.h"
#include "e2ee/device_store.h"
#include "e2ee/uuid.h"

namespace corvane::e2ee {

using core::Context;
using core::Error;
using core::Result;

namespace {

// The label names the draw that failed, since several draws share one source.
Error readEntropy(RandomSource& random, std::span<uint8_t> out, std::string_view what) {
  if (Error e = random.Read(out)) return Error::Wrap(e, std::string(what));
  return Error();
}

}  // namespace

// The draws run in a fixed order: noise key, identity key, registration seed, adv secret, then
// UUID. Moving one changes which bytes each of them gets from a replayed source. A failed draw
// returns before a device is built.
Result<Device> freshDevice(RandomSource& random) {
  Key32 noise{}, identity{}, adv{};
  uint8_t seed[4] = {};
  if (Error e = readEntropy(random, noise, "read noise key entropy")) return e;
  if (Error e = readEntropy(random, identity, "read identity key entropy")) return e;
  if (Error e = readEntropy(random, seed, "read registration entropy")) return e;
  if (Error e = readEntropy(random, adv, "read adv secret entropy")) return e;
  auto uuid = NewUUIDv4(random);
  if (!uuid.ok()) return Error::Wrap(uuid.error(), "read facebook UUID entropy");

  Device d;
  d.noise_key = KeyPair::FromPrivate(noise);
  d.identity_key = KeyPair::FromPrivate(identity);
  const uint32_t seed16 = (uint32_t(seed[0]) << 8) | seed[1];
  // The result stays in 1 to 16380, so it is not zero. Seed bytes 1 and 2 give 258, then 259 %
  // 16380 + 1 = 260; the largest seed, 65535, wraps round to 16 + 1 = 17.
  d.registration_id = ((seed16 + 1) % 16380) + 1;
  d.adv_secret_key = Bytes(adv.begin(), adv.end());
  d.facebook_uuid = *uuid;
  // The identity key signs this pre-key, so the call has to follow the assignment of identity_key
  // above.
  auto spk = NewSignedPreKey(d.identity_key, 1);
  if (!spk.ok()) return spk.error();
  d.signed_pre_key = std::move(*spk);
  return d;
}

void DeviceStore::finish() {
  Device& d = *device_;
  d.identities = this;
  d.sessions = this;
  d.pre_keys = this;
  d.sender_keys = this;
  d.container = this;
  d.app_state_keys = this;
  d.app_state = this;
  d.contacts = this;
  d.chat_settings = this;
  d.msg_secrets = this;
  d.privacy_tokens = this;
  d.lids = this;
  d.event_buffer = this;
  d.initialized = true;
  if (!d.account) d.account = PlaceholderDeviceIdentity();
  // The clone is taken last, so the committed device starts from a live device whose account and
  // initialised flag are already set.
  std::unique_lock lock(mu_);
  committed_device_ = CloneDevice(d);
}

Result<std::unique_ptr<DeviceStore>> NewDeviceStoreFromData(std::string_view text) {
  // Checked before parsing; a text of exactly kMaxDeviceDataBytes still passes.
  if (text.size() > kMaxDeviceDataBytes) return ErrDeviceDataTooLarge();
  std::unique_ptr<DeviceStore> store(new DeviceStore(std::string(), SystemRandom()));
  auto doc = readDeviceDocument(text, "invalid key lengths in device data");
  if (!doc.ok()) return doc.error();
  store->device_ = std::make_unique<Device>(std::move(doc->device));
  store->tables_ = std::move(doc->tables);
  store->next_pre_key_id_ = doc->next_pre_key_id;
  store->finish();
  return store;
}

Result<std::unique_ptr<DeviceStore>> newDeviceStore(const std::string& given_path,
                                                     std::shared_ptr<RandomSource> random) {
  // Reading, creating directories and committing all use the path as it
  // resolves, so a ".." never leaves a stray directory behind.
  const std::string path = ResolveDotDot(given_path);
  static const Error& kTooLarge = Error::Sentinel("stored device data exceeds 2MiB cap");
  std::unique_ptr<DeviceStore> store(new DeviceStore(path, random));
  auto content = ReadFileBounded(path, kMaxDeviceDataBytes, kTooLarge);
  if (!content.ok()) return content.error();
  if (!content->has_value()) {
    auto dev = freshDevice(*random);
    if (!dev.ok()) return dev.error();
    store->device_ = std::make_unique<Device>(std::move(*dev));
    // finish() has not run yet, so without this line the committed device would still be empty
    // when PutDevice is called. No lock is taken, as nobody else holds the store yet.
    store->committed_device_ = CloneDevice(*store->device_);
    const std::string dir = ParentDirectory(path);
    // An empty parent or "." means the working directory, which needs no creating.
    if (!dir.empty() && dir != ".") {
      if (Error e = MakeDirectories(dir, 0700)) return e;
    }
    // No admission is installed yet, so this first write happens outside
    // any session.
    if (Error e = store->PutDevice(Context::Background(), store->device_.get())) return e;
  } else {
    // A file that exists but does not parse ends in an error. It is not replaced by a fresh
    // device, which would destroy the keys it may hold.
    auto doc = readDeviceDocument(**content, "invalid key lengths in stored device");
    if (!doc.ok()) return doc.error();
    store->device_ = std::make_unique<Device>(std::move(doc->device));
    store->tables_ = std::move(doc->tables);
    store->next_pre_key_id_ = doc->next_pre_key_id;
  }
  store->finish();
  return store;
}

Result<std::unique_ptr<DeviceStore>> newFreshInMemoryDeviceStore(std::shared_ptr<RandomSource> random) {
  // This must precede the constructor call below, which moves `random` away and leaves the pointer
  // null.
  auto dev = freshDevice(*random);
  if (!dev.ok()) return dev.error();
  std::unique_ptr<DeviceStore> store(new DeviceStore(std::string(), std::move(random)));
  store->device_ = std::make_unique<Device>(std::move(*dev));
  store->finish();
  return store;
}

}  // namespace corvane::e2ee
