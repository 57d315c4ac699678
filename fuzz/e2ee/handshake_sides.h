// Deterministic sides of our XX handshake for the fuzz targets: fixed
// static keys and counting "random" bytes, so that every run of an input
// takes the same path.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "e2ee/noise/handshake_state.h"

namespace corvane::e2ee::fuzzing {

inline crypto::RandomFill Counting(uint8_t seed) {
  return [seed](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(seed + 7 * i);
    return core::Error();
  };
}

inline noise::HandshakeState Side(bool initiator, noise::Bytes prologue) {
  noise::HandshakeConfig c;
  c.pattern = "XX";
  c.initiator = initiator;
  c.prologue = std::move(prologue);
  std::array<uint8_t, 32> priv{};
  for (size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<uint8_t>((initiator ? 11 : 23) + i);
  c.s = crypto::X25519KeyPair::FromPrivate(priv);
  c.random = Counting(initiator ? 101 : 202);
  auto hs = noise::HandshakeState::New(std::move(c));
  if (!hs.ok()) std::abort();
  return std::move(*hs);
}

}  // namespace corvane::e2ee::fuzzing
