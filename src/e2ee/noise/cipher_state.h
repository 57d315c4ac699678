// Noise CipherState for the AESGCM cipher (Noise Protocol Framework,
// revision 34, sections 5.1, 11.2 and 12.3).
//
// A cipher state holds a key (or none) and a 64-bit nonce n. With no key,
// encryption and decryption return their input unchanged, as the framework
// says. The nonce 2^64-1 is reserved: once n reaches it, every further
// EncryptWithAd and DecryptWithAd fails with ErrNonceExhausted, and the
// session must end. A failed decryption leaves n unchanged. The AESGCM
// nonce is 32 zero bits followed by n big-endian. No Noise message exceeds
// 65535 bytes: a ciphertext that would (or does) is refused.
//
// Thread-safety: one thread at a time per object. The key schedule is
// wiped when the object is destroyed or rekeyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/base64.h"
#include "core/result.h"
#include "e2ee/crypto/aes_gcm.h"

namespace corvane::e2ee::noise {

using core::Bytes;

inline constexpr size_t kMaxMessageSize = 65535;
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr uint64_t kReservedNonce = UINT64_MAX;

// "noise: nonce exhausted"
const core::Error& ErrNonceExhausted();
// "noise: decryption failed"
const core::Error& ErrDecrypt();
// "noise: message longer than 65535 bytes"
const core::Error& ErrMessageTooLarge();

class CipherState {
 public:
  CipherState() = default;
  CipherState(CipherState&&) noexcept = default;
  CipherState& operator=(CipherState&&) noexcept = default;
  // A state that refuses every operation: stands where a side has no
  // cipher (a one-way pattern's direction it must not use), so that a
  // mistaken use fails instead of passing plaintext through.
  static CipherState Unusable();

  // Sets the key and n = 0.
  core::Error InitializeKey(std::span<const uint8_t, kKeySize> key);
  bool HasKey() const { return aead_.has_value(); }
  void SetNonce(uint64_t n) { n_ = n; }
  uint64_t Nonce() const { return n_; }

  // Appends ENCRYPT(k, n++, ad, plaintext) to `out` (the plaintext itself
  // without a key).
  core::Error EncryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext, Bytes& out);
  // Appends the plaintext of `ciphertext` to `out`; on failure appends
  // nothing and n stays.
  core::Error DecryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext, Bytes& out);
  // k = the first 32 bytes of ENCRYPT(k, 2^64-1, empty, 32 zero bytes);
  // n is unchanged.
  core::Error Rekey();

 private:
  std::optional<crypto::AesGcm256> aead_;
  uint64_t n_ = 0;
  // Unusable, or a key could not be set up: every later operation fails.
  bool broken_ = false;
};

}  // namespace corvane::e2ee::noise
