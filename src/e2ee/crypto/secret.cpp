/*
 * Implements the zeroing and constant-time compare behind the secret holders, and the SecretBytes
 * operations that replace contents, which zero the old bytes before their memory is freed or
 * reused.
 */
#include "e2ee/crypto/secret.h"

#include <openssl/crypto.h>
#include <openssl/mem.h>

namespace corvane::e2ee::crypto {

void Wipe(std::span<uint8_t> b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  // Without this test, self-assignment would wipe the source before copying it.
  if (this != &o) {
    Clear();
    Append(o.span());
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    // The vector move below gives up the old block, so it is zeroed while still owned.
    Wipe(b_);
    b_ = std::move(o.b_);
    o.b_.clear();
  }
  return *this;
}

void SecretBytes::Append(std::span<const uint8_t> b) {
  if (b_.size() + b.size() <= b_.capacity()) {
    b_.insert(b_.end(), b.begin(), b.end());
    return;
  }
  // Grow by hand: vector's own growth would free the old block unwiped.
  std::vector<uint8_t> next;
  // At least doubling keeps repeated small appends cheap: a full 32-byte block given one more byte
  // grows to 64.
  next.reserve(std::max(b_.size() + b.size(), 2 * b_.capacity()));
  next.insert(next.end(), b_.begin(), b_.end());
  next.insert(next.end(), b.begin(), b.end());
  Wipe(b_);
  b_.swap(next);
}

void SecretBytes::Clear() {
  Wipe(b_);
  b_.clear();
}

}  // namespace corvane::e2ee::crypto
