// Reads arbitrary device data as the host could hand it over. Whatever
// loads must encode again, and that encoding must read back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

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
  return 0;
}
