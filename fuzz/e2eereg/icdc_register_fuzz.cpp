// Fuzzes the decoding of the ICDC register answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/e2eereg/icdc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  auto r = core::FromJson<e2eereg::ICDCRegisterResponse>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.ok()) (void)core::ToJson(*r);
  return 0;
}
