// Noise HandshakeState for Noise_<pattern>_25519_AESGCM_SHA256 (Noise
// Protocol Framework, revision 34, section 5.3); our connection uses the
// XX pattern.
//
// Each side writes and reads the handshake messages in turn; the last one
// leaves the transport cipher states, oriented for this side (Transport).
// Any failure (a short, oversize or forged message, a low-order key, the
// wrong turn) ends the handshake for good: every later call fails with
// ErrHandshakeFailed, and nothing of a failed read is returned. Messages
// and their parts are bounded by the framework's 65535 bytes.
//
// The peer's static key is authenticated by the handshake only as the key
// the peer holds; whose key it is, is the caller's question. A caller that
// knows which key to expect sets `expected_remote_static` and the handshake
// fails with ErrUnexpectedRemoteStatic as soon as another one arrives.
//
// Thread-safety: one thread at a time per object; secrets are wiped when
// the object is destroyed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "e2ee/crypto/random.h"
#include "e2ee/crypto/x25519.h"
#include "e2ee/noise/handshake_pattern.h"
#include "e2ee/noise/symmetric_state.h"

namespace corvane::e2ee::noise {

// "noise: handshake already failed"
const core::Error& ErrHandshakeFailed();
// "noise: message too short"
const core::Error& ErrMessageTooShort();
// "noise: remote static key is not the expected one"
const core::Error& ErrUnexpectedRemoteStatic();

struct HandshakeConfig {
  std::string pattern = "XX";
  bool initiator = true;
  Bytes prologue;
  // This side's static key pair, when the pattern uses one.
  std::optional<crypto::X25519KeyPair> s;
  // The peer's static public key, when the pattern has it known beforehand.
  std::optional<crypto::X25519PublicKey> rs;
  // When set, the peer's static key must be this one (checked as soon as
  // it is known: at once for a pre-message, else when it arrives).
  std::optional<crypto::X25519PublicKey> expected_remote_static;
  // Where ephemeral private keys come from.
  crypto::RandomFill random = crypto::SystemRandomFill();
};

// The transport cipher states of one side. A one-way pattern's responder
// only receives and its initiator only sends; the unused state refuses
// every operation.
struct TransportCiphers {
  CipherState send;
  CipherState receive;
};

class HandshakeState {
 public:
  static core::Result<HandshakeState> New(HandshakeConfig config);
  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;

  // "Noise_XX_25519_AESGCM_SHA256" for XX.
  static std::string ProtocolName(std::string_view pattern);

  // True when the next message is this side's to write.
  bool MyTurn() const;
  bool Finished() const { return transport_.has_value(); }

  // Appends the next handshake message carrying `payload` to `out`.
  core::Error WriteMessage(std::span<const uint8_t> payload, Bytes& out);
  // Reads the next handshake message and appends its payload to `payload`.
  core::Error ReadMessage(std::span<const uint8_t> message, Bytes& payload);

  // h: the same on both sides once the handshake is finished; channel
  // binding for anything that must be tied to this session.
  const crypto::Digest32& HandshakeHash() const { return symmetric_.HandshakeHash(); }
  // The peer's static key, once known.
  const std::optional<crypto::X25519PublicKey>& RemoteStatic() const { return rs_; }
  // The transport cipher states, once finished; can be taken once.
  core::Result<TransportCiphers> TakeTransport();

 private:
  HandshakeState(const HandshakePattern& pattern, HandshakeConfig config);
  core::Error write(std::span<const uint8_t> payload, Bytes& out);
  core::Error read(std::span<const uint8_t> message, Bytes& payload);
  core::Error mixDh(Token token);
  core::Error checkRemoteStatic() const;
  core::Error finishIfLast();

  const HandshakePattern* pattern_;
  bool initiator_;
  SymmetricState symmetric_;
  std::optional<crypto::X25519KeyPair> s_;
  std::optional<crypto::X25519KeyPair> e_;
  std::optional<crypto::X25519PublicKey> rs_;
  std::optional<crypto::X25519PublicKey> re_;
  std::optional<crypto::X25519PublicKey> expected_rs_;
  crypto::RandomFill random_;
  size_t next_message_ = 0;
  bool failed_ = false;
  bool taken_ = false;
  std::optional<SplitCiphers> transport_;
};

}  // namespace corvane::e2ee::noise
