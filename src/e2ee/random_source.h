// The random source the device store draws keys from.
//
// Production code uses SystemRandom() (the system's cryptographically secure
// source); tests pass sources that return fixed bytes or fail.
//
// Thread-safety: implementations must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/error.h"

namespace corvane::e2ee {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely, or fails.
  virtual core::Error Read(std::span<uint8_t> out) = 0;
};

// The system's cryptographically secure random source.
std::shared_ptr<RandomSource> SystemRandom();

}  // namespace corvane::e2ee
