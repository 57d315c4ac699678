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
  if (!jid.ok()) return 0;
  if (jid->IsEmpty()) std::abort();  // whatever parses names a server
  const std::string written = jid->String();
  // The written form spells out a device number the text may have left out,
  // so it can outgrow the length bound by a few bytes.
  if (written.size() > corvane::e2ee::kMaxJIDText) return 0;
  auto again = ParseJID(written);
  if (!again.ok() || !(*again == *jid)) std::abort();
  if (again->String() != written) std::abort();
  return 0;
}
