// HKDF over HMAC-SHA256 (RFC 5869): extract, expand, and both.
//
// Noise's chaining-key derivation is HkdfExtract then HkdfExpand with an
// empty info; media keys are Hkdf with no salt and the media type's info.
// Outputs go into the caller's buffer (or a SecretBytes), never into a
// plain vector that could be freed unwiped.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/result.h"
#include "e2ee/crypto/secret.h"

namespace corvane::e2ee::crypto {

// RFC 5869's bound on the output of one expansion: 255 blocks.
inline constexpr size_t kHkdfMaxOutput = 255 * 32;

// "hkdf: output longer than 8160 bytes"
const core::Error& ErrHkdfOutputTooLong();

// PRK = HMAC-SHA256(salt, ikm); an empty salt stands for 32 zero bytes.
SecretArray<32> HkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// Fills `out` (at most kHkdfMaxOutput bytes) with the expansion of `prk`
// under `info`. On failure `out` is left zeroed.
core::Error HkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info, std::span<uint8_t> out);
// Extract then expand.
core::Error Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                 std::span<uint8_t> out);
// Extract then expand to a new buffer of `length` bytes.
core::Result<SecretBytes> Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                               std::span<const uint8_t> info, size_t length);

}  // namespace corvane::e2ee::crypto
