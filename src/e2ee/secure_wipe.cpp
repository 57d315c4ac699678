#include "e2ee/secure_wipe.h"

#include <algorithm>

#include <openssl/mem.h>

namespace corvane::e2ee {

void SecureWipe(void* data, size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void SecureWipe(std::string& s) {
  // Bytes past size() are not ours to write through data(): grow the size
  // over the whole capacity first (no reallocation), then wipe.
  s.resize(s.capacity());
  SecureWipe(s.data(), s.size());
  s.clear();
}

void SecureWipe(std::vector<uint8_t>& b) {
  b.resize(b.capacity());
  SecureWipe(b.data(), b.size());
  b.clear();
}

void ReserveWiping(std::string& s, size_t need) {
  if (need <= s.capacity()) return;
  std::string bigger;
  bigger.reserve(std::max(need, 2 * s.capacity()));
  bigger.append(s);
  SecureWipe(s);
  s.swap(bigger);
}

}  // namespace corvane::e2ee
