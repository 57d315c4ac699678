// Fuzzes the ICDC fetch answer as registration uses it: the JSON record,
// the identities decoded to 32-byte keys, the list with the device's own
// key planned and serialised, and the identities hash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/e2eereg/icdc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  auto r = core::FromJson<e2eereg::ICDCFetchResponse>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok()) return 0;
  auto keys = e2eereg::DeviceIdentityBytes(*r);
  if (!keys.ok()) return 0;
  e2ee::Key32 own{};
  own.fill(0x42);
  auto plan = e2eereg::PlanIdentityList(*keys, own, r->icdc_seq);
  if (plan.devices.empty() || plan.signing_index < 0 ||
      plan.devices[static_cast<size_t>(plan.signing_index)] != own)
    __builtin_trap();
  (void)e2eereg::MarshalIdentityList(plan, 1700000000);
  (void)e2eereg::calculateIdentitiesHash(plan.devices);
  return 0;
}
