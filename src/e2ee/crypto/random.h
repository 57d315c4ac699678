// Where key generation draws its randomness from.
//
// A RandomFill fills its span completely or fails. SystemRandomFill is the
// process's cryptographically secure source (BoringSSL's RAND_bytes); tests
// pass fills that return fixed bytes or fail.
//
// Thread-safety: SystemRandomFill may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/error.h"

namespace corvane::e2ee::crypto {

using RandomFill = std::function<core::Error(std::span<uint8_t>)>;

const RandomFill& SystemRandomFill();

}  // namespace corvane::e2ee::crypto
