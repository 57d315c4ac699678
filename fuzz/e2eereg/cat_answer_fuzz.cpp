// Fuzzes the decoding of the "MAWCatQuery" answer: the error members, the
// token and the GraphQL errors' texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/e2eereg/icdc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  auto r = core::FromJson<e2eereg::CATAnswer>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok()) return 0;
  if (const types::CryptoAuthToken* t = r->Token()) (void)t->encrypted_serialized_cat.size();
  if (r->ErrorCode != 0) (void)r->Text();
  if (!r->Errors.empty()) (void)types::WrapGQLErrors(r->Errors).Text();
  return 0;
}
