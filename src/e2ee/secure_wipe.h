// Wiping secrets before their memory is given back.
//
// Key material and Signal state (private keys, sessions, sender keys, the
// serialised device data) must not linger in freed heap or stack memory.
// These helpers overwrite memory in a way the compiler may not drop
// (OPENSSL_cleanse), including the unused capacity of strings and vectors,
// where an earlier, longer content may still sit.
//
// Thread-safety: pure functions on the caller's memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::e2ee {

void SecureWipe(void* data, size_t size);

template <size_t N>
void SecureWipe(std::array<uint8_t, N>& a) {
  SecureWipe(a.data(), a.size());
}

// Overwrites the whole capacity and empties the container; the capacity
// is kept for reuse.
void SecureWipe(std::string& s);
void SecureWipe(std::vector<uint8_t>& b);

// Makes room for at least `need` bytes in `s` (growing geometrically):
// when the storage must move, the old storage is wiped before it is freed.
// Appending to `s` after this call, up to `need` bytes in total, moves
// nothing.
void ReserveWiping(std::string& s, size_t need);

}  // namespace corvane::e2ee
