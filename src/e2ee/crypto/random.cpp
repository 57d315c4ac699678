/*
 * Provides the default random source: one shared function object that fills a span through
 * RAND_bytes and accepts an empty span.
 */
#include "e2ee/crypto/random.h"

#include <openssl/rand.h>

namespace corvane::e2ee::crypto {

const RandomFill& SystemRandomFill() {
  static const RandomFill fill = [](std::span<uint8_t> out) -> core::Error {
    if (!out.empty() && RAND_bytes(out.data(), out.size()) != 1) return core::Error::New("system random source failed");
    return core::Error();
  };
  return fill;
}

}  // namespace corvane::e2ee::crypto
