// DeviceStore operations for the Signal session layer: synchronised access
// to the live device and the caps check of changes whose writes are known
// only after they ran.
#include "e2ee/device_store.h"

namespace corvane::e2ee {

Device DeviceStore::LiveDeviceCopy() const {
  std::lock_guard lock(live_mu_);
  return CloneDevice(*device_);
}

core::Error DeviceStore::CommitLiveDevice(const core::Context& ctx) {
  Device copy = LiveDeviceCopy();
  return PutDevice(ctx, &copy);
}

core::Error DeviceStore::CheckWrites(std::span<const BatchEntry> identities, std::span<const BatchEntry> sessions,
                                     std::span<const BatchEntry> sender_keys) const {
  // The committed tables change only under the save lock, which the
  // running transaction holds; the shared lock orders this read after any
  // install.
  std::shared_lock lock(mu_);
  return preflightLocked(identities, sessions, sender_keys, 0);
}

}  // namespace corvane::e2ee
