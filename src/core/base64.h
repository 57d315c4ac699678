// Standard Base64 (RFC 4648 section 4, alphabet A-Z a-z 0-9 + /, '='
// padding), and the URL-safe alphabet without padding (section 5: "-" and
// "_" for "+" and "/", no "=").
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::core {

using Bytes = std::vector<uint8_t>;

// Padded standard encoding.
std::string Base64Encode(const uint8_t* data, size_t size);
inline std::string Base64Encode(const Bytes& data) { return Base64Encode(data.data(), data.size()); }
inline std::string Base64Encode(std::string_view data) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}
// Appends the padded encoding to `out`.
void Base64EncodeAppend(std::string& out, const uint8_t* data, size_t size);
size_t Base64EncodedSize(size_t n);

// Strict padded standard decoding: the length must be a multiple of four,
// padding only at the end, unused bits zero. Carriage returns and line
// feeds are skipped, as JSON byte-string readers expect.
Result<Bytes> Base64Decode(std::string_view text);

// URL-safe unpadded encoding.
std::string Base64URLEncode(const uint8_t* data, size_t size);
inline std::string Base64URLEncode(const Bytes& data) { return Base64URLEncode(data.data(), data.size()); }
// Strict URL-safe unpadded decoding: only the URL-safe alphabet (no "=",
// "+", "/", line breaks or spaces), a length that is not 1 modulo 4, and
// zero unused bits in the last character, so that each byte string has
// exactly one accepted text.
Result<Bytes> Base64URLDecode(std::string_view text);

}  // namespace corvane::core
