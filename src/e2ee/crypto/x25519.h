// X25519 (RFC 7748): key pairs and Diffie-Hellman agreement.
//
// Private keys are 32 random bytes kept as drawn (the scalar is clamped
// while multiplying). An agreement whose result is all zero (the peer sent
// a low-order point) is refused: it would make the shared secret known to
// anyone, and both Noise and Signal allow refusing it.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/result.h"
#include "e2ee/crypto/random.h"
#include "e2ee/crypto/secret.h"

namespace corvane::e2ee::crypto {

inline constexpr size_t kX25519KeySize = 32;
using X25519PublicKey = std::array<uint8_t, kX25519KeySize>;
using X25519PrivateKey = SecretArray<kX25519KeySize>;
using SharedSecret = SecretArray<kX25519KeySize>;

// "x25519: public key must be 32 bytes"
const core::Error& ErrBadPublicKey();
// "x25519: shared secret is all zero"
const core::Error& ErrZeroSharedSecret();

struct X25519KeyPair {
  X25519PublicKey pub{};
  X25519PrivateKey priv;

  // The pair of `priv`; the public key is derived from it.
  static X25519KeyPair FromPrivate(std::span<const uint8_t, kX25519KeySize> priv);
};

// A new key pair whose private key is 32 bytes of `random`.
core::Result<X25519KeyPair> GenerateX25519KeyPair(const RandomFill& random = SystemRandomFill());

// X25519(priv, peer): the shared secret, or ErrBadPublicKey /
// ErrZeroSharedSecret.
core::Result<SharedSecret> X25519Agree(std::span<const uint8_t, kX25519KeySize> priv,
                                       std::span<const uint8_t> peer_public);

}  // namespace corvane::e2ee::crypto
