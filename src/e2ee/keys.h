// Curve25519 key material of the E2EE device: key pairs, pre-keys and
// XEdDSA signatures.
//
// A key pair is always built from its 32-byte private key; the public key is
// the X25519 base-point product of it, so a stored private key is enough to
// restore the pair. Private keys are kept exactly as given (X25519 clamps
// while multiplying), and wiped when the pair is destroyed. Signatures are XEdDSA (Curve25519 keys used for
// Ed25519-style signatures) made by libsignal-protocol-c; the signed form of
// a public key is the 33-byte serialisation with the 0x05 type prefix.
//
// Thread-safety: pure functions and plain values; the signature functions
// may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/result.h"
#include "e2ee/random_source.h"

namespace corvane::e2ee {

using Key32 = std::array<uint8_t, 32>;
using Signature64 = std::array<uint8_t, 64>;

// The type prefix of a serialised Curve25519 public key.
inline constexpr uint8_t kDjbKeyType = 0x05;

// The X25519 base-point product of `priv` (clamped as X25519 clamps).
Key32 DerivePublicKey(const Key32& priv);

struct KeyPair {
  Key32 pub{};
  Key32 priv{};

  // Wipes the private key.
  ~KeyPair();

  // The pair of `priv`; the public key is derived again.
  static KeyPair FromPrivate(const Key32& priv) { return KeyPair{DerivePublicKey(priv), priv}; }
  bool operator==(const KeyPair&) const = default;
};

// A pre-key: key pair, id and, for a signed pre-key, its signature.
struct PreKey {
  KeyPair key_pair;
  uint32_t key_id = 0;
  std::optional<Signature64> signature;

  bool operator==(const PreKey&) const = default;
};

// A copy that shares nothing with `k`: the key pair rebuilt from the private
// key, the signature copied into a new array.
PreKey ClonePreKey(const PreKey& k);

// The 33-byte serialised form of a public key (0x05 prefix).
std::array<uint8_t, 33> SerializePublicKey(const Key32& pub);

// `k` clamped as X25519 clamps (k[0] &= 248, k[31] &= 127, k[31] |= 64).
// libsignal uses private keys as they are, so keys handed to it are clamped
// first; otherwise its public key differs from the derived one.
Key32 ClampPrivateKey(Key32 k);

// XEdDSA signature of `message` by the Curve25519 private key `priv`. The
// signature's 64 random bytes come from `random`, or from the system's
// secure source when none is given.
core::Result<Signature64> SignXEdDSA(const Key32& priv, std::span<const uint8_t> message,
                                     RandomSource* random = nullptr);
// True exactly when `sig` is a valid XEdDSA signature of `message` by `pub`.
bool VerifyXEdDSA(const Key32& pub, std::span<const uint8_t> message, const Signature64& sig);

// A signed pre-key with id `key_id`: a new key pair whose serialised public
// key is signed by `identity`. Both the private key (32 bytes, clamped) and
// the signature's randomness (64 bytes) are read from `random`, in that
// order; a failed read is "read signed pre-key entropy: " and its cause.
core::Result<PreKey> NewSignedPreKey(const KeyPair& identity, uint32_t key_id, RandomSource& random);

}  // namespace corvane::e2ee
