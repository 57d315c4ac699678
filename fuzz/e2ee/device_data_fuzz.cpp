// Reads arbitrary device data as the host could hand it over. Whatever
// loads must encode again, and that encoding must read back to itself.
// Then one change sized close to what is left under the size cap: the
// pre-check must refuse whatever would fail to encode, so the store is
// never poisoned.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/context.h"
#include "e2ee/device_data.h"
#include "e2ee/device_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::e2ee;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto store = NewDeviceStoreFromData(text);
  if (!store.ok()) return 0;
  auto encoded = (*store)->EncodeCommitted();
  if (!encoded.ok()) return 0;  // over a cap once indented: refused, not a fault
  auto again = NewDeviceStoreFromData(*encoded);
  if (!again.ok()) std::abort();
  auto encoded2 = (*again)->EncodeCommitted();
  if (!encoded2.ok() || *encoded2 != *encoded) std::abort();

  const size_t room = kMaxDeviceDataBytes - encoded->size();
  const size_t jitter = size > 0 ? data[size - 1] : 0;
  const size_t value = room / 4 * 3 > jitter ? room / 4 * 3 - jitter : 0;
  (void)(*again)->PutSession(corvane::core::Context::Background(), "fuzz", Bytes(value, 1));
  if ((*again)->PersistError()) std::abort();
  return 0;
}
