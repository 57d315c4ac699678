// Fixed-width big-endian encodings (most significant byte first) of the
// widths registration forms and wire formats use: 3 bytes (the low 24 bits
// of a value) and 4 bytes.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace corvane::core {

// The low 24 bits of `v`, most significant first; the top byte is dropped.
constexpr std::array<uint8_t, 3> PutUint24BE(uint32_t v) {
  return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

constexpr std::array<uint8_t, 4> PutUint32BE(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

constexpr uint32_t Uint24BE(std::span<const uint8_t, 3> b) {
  return (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | uint32_t(b[2]);
}

constexpr uint32_t Uint32BE(std::span<const uint8_t, 4> b) {
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

}  // namespace corvane::core
