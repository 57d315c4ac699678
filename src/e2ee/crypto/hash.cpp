/*
 * Wraps BoringSSL's SHA-256 and HMAC contexts in heap-held State objects, so that a hasher moves
 * by handing over a pointer. The one-shot HMAC runs through the incremental class, and the tag
 * check builds on that HMAC and a constant-time compare. A hasher that has been moved from has no
 * State, so it may only be destroyed or assigned to.
 */
#include "e2ee/crypto/hash.h"

#include <cstdlib>

#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/sha.h>

#include "e2ee/crypto/secret.h"

namespace corvane::e2ee::crypto {

Digest32 Sha256(std::span<const uint8_t> data) {
  Digest32 d{};
  SHA256(data.data(), data.size(), d.data());
  return d;
}

struct Sha256Hasher::State {
  SHA256_CTX ctx;
  State() { SHA256_Init(&ctx); }
  // The context holds buffered input as well as the running hash, and either may be secret.
  ~State() { OPENSSL_cleanse(&ctx, sizeof ctx); }
};

Sha256Hasher::Sha256Hasher() : s_(std::make_unique<State>()) {}
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::span<const uint8_t> data) { SHA256_Update(&s_->ctx, data.data(), data.size()); }

Digest32 Sha256Hasher::Final() {
  Digest32 d{};
  SHA256_Final(d.data(), &s_->ctx);
  // A finished context can't take more input; initialising it again is what lets the same object
  // hash another message.
  SHA256_Init(&s_->ctx);
  return d;
}

Digest32 HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  HmacSha256Hasher h(key);
  h.Update(message);
  return h.Final();
}

bool VerifyHmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message,
                      std::span<const uint8_t> tag) {
  // The lower bound keeps a tag of no or few bytes from matching by chance; the upper one keeps
  // first(tag.size()) inside the 32-byte digest.
  if (tag.size() < kMinHmacTagSize || tag.size() > kSha256Size) return false;
  Digest32 want = HmacSha256(key, message);
  const bool same = ConstantTimeEqual(std::span<const uint8_t>(want).first(tag.size()), tag);
  // After a mismatch this would still be a valid tag for the message, so it must not stay on the
  // stack.
  Wipe(want);
  return same;
}

struct HmacSha256Hasher::State {
  HMAC_CTX ctx;
  State() { HMAC_CTX_init(&ctx); }
  ~State() { HMAC_CTX_cleanup(&ctx); }  // wipes the keyed state
};

HmacSha256Hasher::HmacSha256Hasher(std::span<const uint8_t> key) : s_(std::make_unique<State>()) {
  // HMAC_Init_ex fails only when memory runs out; nothing sensible is left
  // to do then, and a hasher that silently used no key would be worse.
  if (HMAC_Init_ex(&s_->ctx, key.data(), key.size(), EVP_sha256(), nullptr) != 1) std::abort();
}
HmacSha256Hasher::HmacSha256Hasher(HmacSha256Hasher&&) noexcept = default;
HmacSha256Hasher& HmacSha256Hasher::operator=(HmacSha256Hasher&&) noexcept = default;
HmacSha256Hasher::~HmacSha256Hasher() = default;

void HmacSha256Hasher::Update(std::span<const uint8_t> data) {
  if (HMAC_Update(&s_->ctx, data.data(), data.size()) != 1) std::abort();
}

Digest32 HmacSha256Hasher::Final() {
  Digest32 d{};
  unsigned len = 0;
  if (HMAC_Final(&s_->ctx, d.data(), &len) != 1 || len != d.size()) std::abort();
  return d;
}

}  // namespace corvane::e2ee::crypto
