// Noise handshake patterns as a table (Noise Protocol Framework, revision
// 34, sections 7.4 and 7.5): the one-way patterns N, K, X and the twelve
// fundamental interactive ones. Each pattern is written in the framework's
// own notation in handshake_pattern.cpp and parsed once, so the table reads
// like the document it comes from.
//
// Thread-safety: the table is built once and immutable afterwards.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::e2ee::noise {

enum class Token : uint8_t { kE, kS, kEE, kES, kSE, kSS };

struct HandshakePattern {
  std::string_view name;
  // Public keys each side is known to have before the handshake ("e" or
  // "s" tokens only), hashed initiator's first.
  std::vector<Token> initiator_pre;
  std::vector<Token> responder_pre;
  // The handshake messages in order, alternating from the initiator.
  std::vector<std::vector<Token>> messages;
  // One-way patterns: one message, transport only from initiator to
  // responder.
  bool one_way = false;

  // True when the side (`initiator` or not) sends its static key in a
  // message or is known to have it beforehand, that is, needs one.
  bool NeedsLocalStatic(bool initiator) const;
  // True when the side must know the peer's static key beforehand.
  bool NeedsRemoteStatic(bool initiator) const;
};

// The pattern named `name` ("XX", "IK", ...), or null.
const HandshakePattern* FindPattern(std::string_view name);

// Every pattern of the table.
const std::vector<HandshakePattern>& AllPatterns();

}  // namespace corvane::e2ee::noise
