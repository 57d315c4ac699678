// Holders for secret bytes that wipe themselves.
//
// Keys, shared secrets and derived key material live in SecretArray or
// SecretBytes: their memory is overwritten (OPENSSL_cleanse, which the
// compiler may not drop) when they are destroyed, resized or cleared, so a
// secret does not outlive its use in freed heap or stack. Copies are
// allowed and each copy wipes itself; prefer moving or borrowing a span.
//
// Thread-safety: plain values; one thread at a time per object.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::e2ee::crypto {

// Overwrites `b` with zeros in a way the optimiser keeps.
void Wipe(std::span<uint8_t> b);

// Constant-time equality of two byte strings (lengths are not secret).
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

template <size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(std::span<const uint8_t, N> b) { std::copy(b.begin(), b.end(), b_.begin()); }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { Wipe(b_); }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  static constexpr size_t size() { return N; }
  std::span<uint8_t, N> span() { return b_; }
  std::span<const uint8_t, N> span() const { return b_; }
  uint8_t& operator[](size_t i) { return b_[i]; }
  uint8_t operator[](size_t i) const { return b_[i]; }

 private:
  std::array<uint8_t, N> b_{};
};

// A growable secret buffer. Growth moves the bytes to a new block and wipes
// the old one, so no stale copy stays behind in the heap.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n) {}
  explicit SecretBytes(std::span<const uint8_t> b) : b_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes(SecretBytes&& o) noexcept = default;
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { Wipe(b_); }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  std::span<uint8_t> span() { return b_; }
  std::span<const uint8_t> span() const { return b_; }

  void Append(std::span<const uint8_t> b);
  // Wipes and forgets the contents.
  void Clear();

 private:
  std::vector<uint8_t> b_;
};

}  // namespace corvane::e2ee::crypto
