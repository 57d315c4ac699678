// Noise SymmetricState over SHA-256 (Noise Protocol Framework, revision 34,
// section 5.2): the chaining key ck, the handshake hash h and the cipher
// state of the handshake. HKDF(ck, ikm) is RFC 5869 HKDF with ck as salt
// and an empty info, which is exactly the framework's construction.
//
// Thread-safety: one thread at a time per object; ck and the derived keys
// are wiped when no longer needed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"
#include "e2ee/crypto/hash.h"
#include "e2ee/crypto/secret.h"
#include "e2ee/noise/cipher_state.h"

namespace corvane::e2ee::noise {

inline constexpr size_t kHashSize = 32;

// The two cipher states of Split: c1 carries initiator-to-responder
// messages, c2 the other way.
struct SplitCiphers {
  CipherState c1;
  CipherState c2;
};

class SymmetricState {
 public:
  // h = the protocol name padded with zeros to 32 bytes, or its SHA-256
  // when longer; ck = h; no key.
  explicit SymmetricState(std::string_view protocol_name);

  core::Error MixKey(std::span<const uint8_t> input_key_material);
  void MixHash(std::span<const uint8_t> data);
  core::Error MixKeyAndHash(std::span<const uint8_t> input_key_material);
  const crypto::Digest32& HandshakeHash() const { return h_; }
  bool HasKey() const { return cipher_.HasKey(); }

  // Appends EncryptWithAd(h, plaintext) and mixes the ciphertext into h.
  core::Error EncryptAndHash(std::span<const uint8_t> plaintext, Bytes& out);
  // Appends the plaintext of `ciphertext` and mixes the ciphertext into h;
  // on failure h is unchanged and nothing is appended.
  core::Error DecryptAndHash(std::span<const uint8_t> ciphertext, Bytes& out);
  core::Result<SplitCiphers> Split();

 private:
  CipherState cipher_;
  crypto::SecretArray<kHashSize> ck_;
  crypto::Digest32 h_{};
};

}  // namespace corvane::e2ee::noise
