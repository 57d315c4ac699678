// Fuzzes the JID text parser. Whatever parses must write back to a text
// that parses to the same JID and writes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "e2ee/jid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::e2ee::ParseJID;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto jid = ParseJID(text);
  if (!jid.ok()) {
    if (text.empty()) std::abort();  // the empty text is the empty JID
    return 0;
  }
  if (jid->IsEmpty() != text.empty()) std::abort();
  const std::string written = jid->String();
  auto again = ParseJID(written);
  if (!again.ok() || !(*again == *jid)) std::abort();
  if (again->String() != written) std::abort();
  if (written.size() > text.size()) std::abort();  // numbers lose leading zeros, nothing grows
  return 0;
}
