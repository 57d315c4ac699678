// AES-256-GCM with a 96-bit nonce and a 128-bit tag (NIST SP 800-38D).
//
// An AesGcm256 holds one key, expanded once, for many messages (a Noise
// cipher state seals every transport message with the same key). Seal
// appends ciphertext and tag; Open appends the plaintext only when the tag
// verifies and appends nothing otherwise. Other key and nonce sizes are
// refused rather than handled: nothing of ours uses them.
//
// Thread-safety: Seal and Open are const and may run concurrently on one
// object; the key schedule is wiped when the object is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/base64.h"
#include "core/result.h"

namespace corvane::e2ee::crypto {

inline constexpr size_t kAesGcmKeySize = 32;
inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;

// "aes-gcm: key must be 32 bytes"
const core::Error& ErrAesGcmKeySize();
// "aes-gcm: nonce must be 12 bytes"
const core::Error& ErrAesGcmNonceSize();
// "aes-gcm: message authentication failed" (also for input shorter than a
// tag)
const core::Error& ErrAesGcmAuth();

class AesGcm256 {
 public:
  static core::Result<AesGcm256> New(std::span<const uint8_t> key);
  AesGcm256(AesGcm256&&) noexcept;
  AesGcm256& operator=(AesGcm256&&) noexcept;
  ~AesGcm256();

  core::Error Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                   core::Bytes& out) const;
  core::Error Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                   std::span<const uint8_t> ciphertext, core::Bytes& out) const;

 private:
  struct State;
  explicit AesGcm256(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// One-shot forms.
core::Result<core::Bytes> AesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                     std::span<const uint8_t> ad, std::span<const uint8_t> plaintext);
core::Result<core::Bytes> AesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                     std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext);

}  // namespace corvane::e2ee::crypto
