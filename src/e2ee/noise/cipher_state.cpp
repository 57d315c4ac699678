/*
 * Seals and opens Noise messages with AES-256-GCM under a counter nonce. Encryption and decryption
 * pass the same gates in order: the broken flag, the size limit, the keyless pass-through, then
 * the reserved nonce. With a key, only a successful call advances the counter, so two peers stay
 * in step while messages are opened in the order they were sealed.
 */
#include "e2ee/noise/cipher_state.h"

#include <array>

#include "e2ee/crypto/secret.h"

namespace corvane::e2ee::noise {

const core::Error& ErrNonceExhausted() {
  static const core::Error& e = core::Error::Sentinel("noise: nonce exhausted");
  return e;
}
const core::Error& ErrDecrypt() {
  static const core::Error& e = core::Error::Sentinel("noise: decryption failed");
  return e;
}
const core::Error& ErrMessageTooLarge() {
  static const core::Error& e = core::Error::Sentinel("noise: message longer than 65535 bytes");
  return e;
}

namespace {

std::array<uint8_t, crypto::kAesGcmNonceSize> nonceBytes(uint64_t n) {
  std::array<uint8_t, crypto::kAesGcmNonceSize> b{};
  // The first four bytes stay zero and the counter follows, high byte first: n = 258 ends in 01
  // 02.
  for (int i = 0; i < 8; ++i) b[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return b;
}

const core::Error& ErrBroken() {
  static const core::Error& e = core::Error::Sentinel("noise: cipher state is unusable");
  return e;
}

}  // namespace

CipherState CipherState::Unusable() {
  CipherState c;
  c.broken_ = true;
  return c;
}

core::Error CipherState::InitializeKey(std::span<const uint8_t, kKeySize> key) {
  auto aead = crypto::AesGcm256::New(key);
  if (!aead.ok()) {
    // Never fall back to "no key", which would pass plaintext through.
    aead_.reset();
    broken_ = true;
    return aead.error();
  }
  aead_.emplace(std::move(*aead));
  broken_ = false;
  n_ = 0;
  return core::Error();
}

core::Error CipherState::EncryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext, Bytes& out) {
  if (broken_) return ErrBroken();
  const size_t overhead = HasKey() ? kTagSize : 0;
  // The tag counts toward the limit, so a keyed state takes at most 65535 - 16 = 65519 plaintext
  // bytes.
  if (plaintext.size() > kMaxMessageSize - overhead) return ErrMessageTooLarge();
  if (!HasKey()) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return core::Error();
  }
  if (n_ == kReservedNonce) return ErrNonceExhausted();
  CORVANE_RETURN_IF_ERROR(aead_->Seal(nonceBytes(n_), ad, plaintext, out));
  ++n_;
  return core::Error();
}

core::Error CipherState::DecryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext, Bytes& out) {
  if (broken_) return ErrBroken();
  if (ciphertext.size() > kMaxMessageSize) return ErrMessageTooLarge();
  if (!HasKey()) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return core::Error();
  }
  if (n_ == kReservedNonce) return ErrNonceExhausted();
  // The cause is dropped and one error stands for every failure; n_ is untouched, so the next
  // attempt uses the same nonce.
  if (aead_->Open(nonceBytes(n_), ad, ciphertext, out)) return ErrDecrypt();
  ++n_;
  return core::Error();
}

core::Error CipherState::Rekey() {
  if (broken_) return ErrBroken();
  if (!HasKey()) return core::Error::New("noise: rekey without a key");
  static constexpr std::array<uint8_t, kKeySize> kZeros{};
  Bytes block;
  // EncryptWithAd refuses the reserved nonce, so sealing with it here cannot repeat the nonce of a
  // message under this key.
  CORVANE_RETURN_IF_ERROR(aead_->Seal(nonceBytes(kReservedNonce), {}, kZeros, block));
  crypto::SecretArray<kKeySize> next(std::span<const uint8_t, kKeySize>(block.data(), kKeySize));
  crypto::Wipe(block);
  const uint64_t n = n_;
  // InitializeKey sets n_ to 0, hence the saved copy that is put back afterwards.
  CORVANE_RETURN_IF_ERROR(InitializeKey(next.span()));
  n_ = n;
  return core::Error();
}

}  // namespace corvane::e2ee::noise
