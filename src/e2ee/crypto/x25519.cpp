/*
 * Builds X25519 key pairs and shared secrets on BoringSSL. A new private key is drawn from the
 * given random source and passed to FromPrivate, which derives the public half, so a pair made
 * here always matches. Errors are fixed sentinels, except that a random source's failure is
 * wrapped and passed on.
 */
#include "e2ee/crypto/x25519.h"

#include <algorithm>

#include <openssl/curve25519.h>

namespace corvane::e2ee::crypto {

const core::Error& ErrBadPublicKey() {
  static const core::Error& e = core::Error::Sentinel("x25519: public key must be 32 bytes");
  return e;
}

const core::Error& ErrZeroSharedSecret() {
  static const core::Error& e = core::Error::Sentinel("x25519: shared secret is all zero");
  return e;
}

X25519KeyPair X25519KeyPair::FromPrivate(std::span<const uint8_t, kX25519KeySize> priv) {
  X25519KeyPair kp;
  std::copy(priv.begin(), priv.end(), kp.priv.data());
  X25519_public_from_private(kp.pub.data(), kp.priv.data());
  return kp;
}

core::Result<X25519KeyPair> GenerateX25519KeyPair(const RandomFill& random) {
  // Held in a wiping array, so bytes drawn before a failure don't outlive this call.
  X25519PrivateKey priv;
  if (core::Error e = random(priv.span())) return core::Error::Wrap(e, "x25519 key generation");
  return X25519KeyPair::FromPrivate(priv.span());
}

core::Result<SharedSecret> X25519Agree(std::span<const uint8_t, kX25519KeySize> priv,
                                       std::span<const uint8_t> peer_public) {
  // X25519 takes bare pointers and reads 32 bytes, so the peer key's length must be settled here;
  // the type already fixes that of priv.
  if (peer_public.size() != kX25519KeySize) return ErrBadPublicKey();
  SharedSecret out;
  // BoringSSL's X25519 returns 0 exactly when the result is all zero; the
  // buffer is wiped by SharedSecret either way.
  if (X25519(out.data(), priv.data(), peer_public.data()) != 1) return ErrZeroSharedSecret();
  return out;
}

}  // namespace corvane::e2ee::crypto
