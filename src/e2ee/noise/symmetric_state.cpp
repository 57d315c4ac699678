/*
 * Runs the key schedule of a Noise handshake: HKDF folds key material into the chaining key,
 * SHA-256 folds transcript bytes into h, and the current h authenticates each encrypted part. Both
 * sides must make matching calls in the same order, because ck and h depend on the whole sequence.
 * Split ends the schedule with two transport keys.
 */
#include "e2ee/noise/symmetric_state.h"

#include <algorithm>

#include "e2ee/crypto/hkdf.h"

namespace corvane::e2ee::noise {
namespace {

// HKDF(ck, ikm) to `outputs` 32-byte keys.
template <size_t N>
core::Error noiseHkdf(std::span<const uint8_t> ck, std::span<const uint8_t> ikm, crypto::SecretArray<N>& out) {
  return crypto::Hkdf(ikm, ck, {}, out.span());
}

}  // namespace

SymmetricState::SymmetricState(std::string_view protocol_name) {
  auto name = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(protocol_name.data()), protocol_name.size());
  if (name.size() <= kHashSize) {
    // A shorter name keeps the zeros h_ was initialised with: the 28 bytes of
    // "Noise_XX_25519_AESGCM_SHA256" leave four.
    std::copy(name.begin(), name.end(), h_.begin());
  } else {
    h_ = crypto::Sha256(name);
  }
  std::copy(h_.begin(), h_.end(), ck_.data());
}

core::Error SymmetricState::MixKey(std::span<const uint8_t> ikm) {
  crypto::SecretArray<2 * kHashSize> out;
  CORVANE_RETURN_IF_ERROR(noiseHkdf(ck_.span(), ikm, out));
  // ck_ is replaced only after HKDF has succeeded; the other 32 bytes become the cipher key.
  std::copy_n(out.data(), kHashSize, ck_.data());
  return cipher_.InitializeKey(std::span<const uint8_t, kKeySize>(out.data() + kHashSize, kKeySize));
}

void SymmetricState::MixHash(std::span<const uint8_t> data) {
  crypto::Sha256Hasher hasher;
  hasher.Update(h_);
  hasher.Update(data);
  h_ = hasher.Final();
}

core::Error SymmetricState::MixKeyAndHash(std::span<const uint8_t> ikm) {
  crypto::SecretArray<3 * kHashSize> out;
  CORVANE_RETURN_IF_ERROR(noiseHkdf(ck_.span(), ikm, out));
  std::copy_n(out.data(), kHashSize, ck_.data());
  MixHash(std::span<const uint8_t>(out.data() + kHashSize, kHashSize));
  return cipher_.InitializeKey(std::span<const uint8_t, kKeySize>(out.data() + 2 * kHashSize, kKeySize));
}

core::Error SymmetricState::EncryptAndHash(std::span<const uint8_t> plaintext, Bytes& out) {
  const size_t old = out.size();
  CORVANE_RETURN_IF_ERROR(cipher_.EncryptWithAd(h_, plaintext, out));
  // `out` may already hold earlier message parts, so only the bytes appended here are hashed.
  MixHash(std::span<const uint8_t>(out).subspan(old));
  return core::Error();
}

core::Error SymmetricState::DecryptAndHash(std::span<const uint8_t> ciphertext, Bytes& out) {
  CORVANE_RETURN_IF_ERROR(cipher_.DecryptWithAd(h_, ciphertext, out));
  // Mixes the ciphertext, as EncryptAndHash does, so both sides reach the same h.
  MixHash(ciphertext);
  return core::Error();
}

core::Result<SplitCiphers> SymmetricState::Split() {
  crypto::SecretArray<2 * kHashSize> out;
  CORVANE_RETURN_IF_ERROR(noiseHkdf(ck_.span(), {}, out));
  SplitCiphers s;
  CORVANE_RETURN_IF_ERROR(s.c1.InitializeKey(std::span<const uint8_t, kKeySize>(out.data(), kKeySize)));
  CORVANE_RETURN_IF_ERROR(s.c2.InitializeKey(std::span<const uint8_t, kKeySize>(out.data() + kHashSize, kKeySize)));
  return s;
}

}  // namespace corvane::e2ee::noise
