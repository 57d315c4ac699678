// SHA-256 and HMAC-SHA256, one-shot and incremental.
//
// HMAC keys may have any length (longer ones are hashed first, as RFC 2104
// says). The incremental objects wipe their state when destroyed; an HMAC
// result used as a key is the caller's to wipe.
//
// Thread-safety: the free functions are safe from any thread; Sha256Hasher
// and HmacSha256 objects are used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/result.h"

namespace corvane::e2ee::crypto {

inline constexpr size_t kSha256Size = 32;
using Digest32 = std::array<uint8_t, kSha256Size>;

Digest32 Sha256(std::span<const uint8_t> data);

class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  ~Sha256Hasher();

  void Update(std::span<const uint8_t> data);
  // The digest of everything given; the hasher starts again empty.
  Digest32 Final();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

Digest32 HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

// The shortest truncated tag VerifyHmacSha256 accepts: the 10 bytes the
// media format carries.
inline constexpr size_t kMinHmacTagSize = 10;

// True exactly when `tag` is HMAC-SHA256(key, message) or its first
// tag.size() bytes (kMinHmacTagSize..32), compared in constant time.
bool VerifyHmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message,
                      std::span<const uint8_t> tag);

class HmacSha256Hasher {
 public:
  explicit HmacSha256Hasher(std::span<const uint8_t> key);
  HmacSha256Hasher(HmacSha256Hasher&&) noexcept;
  HmacSha256Hasher& operator=(HmacSha256Hasher&&) noexcept;
  ~HmacSha256Hasher();

  void Update(std::span<const uint8_t> data);
  // The tag of everything given since construction; the hasher is spent.
  Digest32 Final();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace corvane::e2ee::crypto
