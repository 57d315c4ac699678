/*
 * Encrypts and authenticates with AES-256-GCM through the EVP_AEAD interface. AesGcm256::New runs
 * the key setup once and keeps the context in a heap-held State; Seal and Open then append to the
 * caller's buffer and put its length back if the cipher call fails. The one-shot functions at the
 * end build such an object for a single message. Nonces are not tracked here: the caller must
 * never seal twice with the same key and nonce.
 */
#include "e2ee/crypto/aes_gcm.h"

#include <openssl/aead.h>
#include <openssl/mem.h>

#include "e2ee/crypto/secret.h"

namespace corvane::e2ee::crypto {

const core::Error& ErrAesGcmKeySize() {
  static const core::Error& e = core::Error::Sentinel("aes-gcm: key must be 32 bytes");
  return e;
}
const core::Error& ErrAesGcmNonceSize() {
  static const core::Error& e = core::Error::Sentinel("aes-gcm: nonce must be 12 bytes");
  return e;
}
const core::Error& ErrAesGcmAuth() {
  static const core::Error& e = core::Error::Sentinel("aes-gcm: message authentication failed");
  return e;
}

struct AesGcm256::State {
  EVP_AEAD_CTX ctx;
  // Zeroing makes the cleanup in the destructor valid even when New fails before the context is
  // set up.
  State() { EVP_AEAD_CTX_zero(&ctx); }
  ~State() {
    // Cleanup has to run before the wipe, because it reads the context to find what to release.
    EVP_AEAD_CTX_cleanup(&ctx);
    // The GCM key schedule lives inside the context itself.
    OPENSSL_cleanse(&ctx, sizeof ctx);
  }
};

// These members are defined below State because unique_ptr needs the complete type to delete it. A
// moved-from object holds no State, so it may only be destroyed or assigned to.
AesGcm256::AesGcm256(std::unique_ptr<State> s) : s_(std::move(s)) {}
AesGcm256::AesGcm256(AesGcm256&&) noexcept = default;
AesGcm256& AesGcm256::operator=(AesGcm256&&) noexcept = default;
AesGcm256::~AesGcm256() = default;

core::Result<AesGcm256> AesGcm256::New(std::span<const uint8_t> key) {
  if (key.size() != kAesGcmKeySize) return ErrAesGcmKeySize();
  auto s = std::make_unique<State>();
  if (EVP_AEAD_CTX_init(&s->ctx, EVP_aead_aes_256_gcm(), key.data(), key.size(), kAesGcmTagSize, nullptr) != 1) {
    return core::Error::New("aes-gcm: key setup failed");
  }
  return AesGcm256(std::move(s));
}

core::Error AesGcm256::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                            std::span<const uint8_t> plaintext, core::Bytes& out) const {
  if (nonce.size() != kAesGcmNonceSize) return ErrAesGcmNonceSize();
  // With 5 bytes already in `out`, the sealed message starts at offset 5. Growing `out` may move
  // its storage, so `plaintext` and `ad` must not point into it.
  const size_t old = out.size();
  out.resize(old + plaintext.size() + kAesGcmTagSize);
  size_t n = 0;
  if (EVP_AEAD_CTX_seal(&s_->ctx, out.data() + old, &n, plaintext.size() + kAesGcmTagSize, nonce.data(),
                        nonce.size(), plaintext.data(), plaintext.size(), ad.data(), ad.size()) != 1) {
    out.resize(old);
    return core::Error::New("aes-gcm: seal failed");
  }
  out.resize(old + n);
  return core::Error();
}

core::Error AesGcm256::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                            std::span<const uint8_t> ciphertext, core::Bytes& out) const {
  if (nonce.size() != kAesGcmNonceSize) return ErrAesGcmNonceSize();
  // Without this check the unsigned subtraction below would wrap. Input of exactly the tag size is
  // allowed and opens to an empty plaintext.
  if (ciphertext.size() < kAesGcmTagSize) return ErrAesGcmAuth();
  const size_t old = out.size();
  out.resize(old + ciphertext.size() - kAesGcmTagSize);
  size_t n = 0;
  if (EVP_AEAD_CTX_open(&s_->ctx, out.data() + old, &n, ciphertext.size() - kAesGcmTagSize, nonce.data(),
                        nonce.size(), ciphertext.data(), ciphertext.size(), ad.data(), ad.size()) != 1) {
    // Shrinking does not clear memory, so output from a failed open is wiped while it still lies
    // within the buffer's size.
    Wipe(std::span<uint8_t>(out).subspan(old));
    out.resize(old);
    return ErrAesGcmAuth();
  }
  out.resize(old + n);
  return core::Error();
}

// Key setup is repeated on every call; for many messages under one key, keep an AesGcm256 instead.
core::Result<core::Bytes> AesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                     std::span<const uint8_t> ad, std::span<const uint8_t> plaintext) {
  auto aead = AesGcm256::New(key);
  if (!aead.ok()) return aead.error();
  core::Bytes out;
  CORVANE_RETURN_IF_ERROR(aead->Seal(nonce, ad, plaintext, out));
  return out;
}

core::Result<core::Bytes> AesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                     std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext) {
  auto aead = AesGcm256::New(key);
  if (!aead.ok()) return aead.error();
  core::Bytes out;
  CORVANE_RETURN_IF_ERROR(aead->Open(nonce, ad, ciphertext, out));
  return out;
}

}  // namespace corvane::e2ee::crypto
