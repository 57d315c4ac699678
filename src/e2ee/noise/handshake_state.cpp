/*
 * Runs a Noise handshake by walking a pattern's token lists, one message per call, with the two
 * sides taking turns. New checks that the needed keys are present and hashes the prologue and the
 * static keys known beforehand. WriteMessage and ReadMessage then carry out the same tokens on
 * either side, so both arrive at the same hash and keys. After the last message the symmetric
 * state is split into two transport ciphers, which TakeTransport hands out once. A failed write or
 * read ends the handshake for good, since the symmetric state may have changed halfway through the
 * message.
 */
#include "e2ee/noise/handshake_state.h"

#include <algorithm>

#include "e2ee/crypto/secret.h"

namespace corvane::e2ee::noise {

const core::Error& ErrHandshakeFailed() {
  static const core::Error& e = core::Error::Sentinel("noise: handshake already failed");
  return e;
}
const core::Error& ErrMessageTooShort() {
  static const core::Error& e = core::Error::Sentinel("noise: message too short");
  return e;
}
const core::Error& ErrUnexpectedRemoteStatic() {
  static const core::Error& e = core::Error::Sentinel("noise: remote static key is not the expected one");
  return e;
}

namespace {

constexpr size_t kDhSize = crypto::kX25519KeySize;

}  // namespace

std::string HandshakeState::ProtocolName(std::string_view pattern) {
  // XX gives Noise_XX_25519_AESGCM_SHA256. Both sides must build the same text, because the Noise
  // handshake hash starts from it.
  return "Noise_" + std::string(pattern) + "_25519_AESGCM_SHA256";
}

HandshakeState::HandshakeState(const HandshakePattern& pattern, HandshakeConfig config)
    : pattern_(&pattern),
      initiator_(config.initiator),
      symmetric_(ProtocolName(pattern.name)),
      s_(std::move(config.s)),
      rs_(config.rs),
      expected_rs_(config.expected_remote_static),
      random_(std::move(config.random)) {}

core::Result<HandshakeState> HandshakeState::New(HandshakeConfig config) {
  const HandshakePattern* pattern = FindPattern(config.pattern);
  if (!pattern) return core::Error::Format("noise: unknown handshake pattern {}", config.pattern);
  const bool init = config.initiator;
  if (pattern->NeedsLocalStatic(init) && !config.s) {
    return core::Error::Format("noise: pattern {} needs this side's static key", pattern->name);
  }
  if (pattern->NeedsRemoteStatic(init) && !config.rs) {
    return core::Error::Format("noise: pattern {} needs the peer's static key", pattern->name);
  }
  if (!pattern->NeedsRemoteStatic(init)) config.rs.reset();  // learnt during the handshake, if at all
  if (!config.random) return core::Error::New("noise: no random source");
  // Taken out first, because the next line moves the whole config away.
  Bytes prologue = std::move(config.prologue);
  HandshakeState hs(*pattern, std::move(config));
  // Catches a configured peer key that differs from the expected one before any message is made; a
  // key learnt later gets the same check in read.
  CORVANE_RETURN_IF_ERROR(hs.checkRemoteStatic());
  hs.symmetric_.MixHash(prologue);
  // Pre-message keys, the initiator's first. Only static keys occur in the
  // patterns of the table.
  const auto mixPre = [&](const std::vector<Token>& pre, bool of_initiator) {
    for (Token t : pre) {
      if (t != Token::kS) continue;
      // Both sides must hash the same keys in the same order, each taking its own from s_ and the
      // peer's from rs_. The checks above ensure that the one used here holds a value.
      const bool mine = of_initiator == init;
      hs.symmetric_.MixHash(mine ? std::span<const uint8_t>(hs.s_->pub) : std::span<const uint8_t>(*hs.rs_));
    }
  };
  mixPre(pattern->initiator_pre, true);
  mixPre(pattern->responder_pre, false);
  return hs;
}

bool HandshakeState::MyTurn() const {
  if (Finished() || failed_) return false;
  // Even messages are the initiator's: at next_message_ = 1 only the responder may write.
  return (next_message_ % 2 == 0) == initiator_;
}

core::Error HandshakeState::checkRemoteStatic() const {
  // Succeeds while either key is absent, so the call in New passes when the peer's key is still to
  // come.
  if (expected_rs_ && rs_ && !crypto::ConstantTimeEqual(*expected_rs_, *rs_)) return ErrUnexpectedRemoteStatic();
  return core::Error();
}

core::Error HandshakeState::mixDh(Token token) {
  // Which of our keys meets which of theirs: the first letter is the
  // initiator's key, the second the responder's.
  const crypto::X25519KeyPair* local = nullptr;
  const crypto::X25519PublicKey* remote = nullptr;
  const bool init = initiator_;
  switch (token) {
    case Token::kEE:
      local = e_ ? &*e_ : nullptr;
      remote = re_ ? &*re_ : nullptr;
      break;
    // The initiator pairs its ephemeral key with the peer's static one, the responder its static
    // key with the peer's ephemeral one; X25519 gives both the same secret.
    case Token::kES:
      local = init ? (e_ ? &*e_ : nullptr) : (s_ ? &*s_ : nullptr);
      remote = init ? (rs_ ? &*rs_ : nullptr) : (re_ ? &*re_ : nullptr);
      break;
    case Token::kSE:
      local = init ? (s_ ? &*s_ : nullptr) : (e_ ? &*e_ : nullptr);
      remote = init ? (re_ ? &*re_ : nullptr) : (rs_ ? &*rs_ : nullptr);
      break;
    case Token::kSS:
      local = s_ ? &*s_ : nullptr;
      remote = rs_ ? &*rs_ : nullptr;
      break;
    default:
      return core::Error::New("noise: not a DH token");
  }
  if (!local || !remote) return core::Error::New("noise: DH with a missing key");
  auto shared = crypto::X25519Agree(local->priv.span(), *remote);
  if (!shared.ok()) return core::Error::Wrap(shared.error(), "noise");
  return symmetric_.MixKey(shared->span());
}

core::Error HandshakeState::finishIfLast() {
  // The caller has already advanced the index: after message 2 of XX it is 3, the number of
  // messages, and the split takes place.
  if (next_message_ < pattern_->messages.size()) return core::Error();
  auto split = symmetric_.Split();
  if (!split.ok()) return split.error();
  transport_.emplace(std::move(*split));
  // The ephemeral private key has done its work.
  e_.reset();
  return core::Error();
}

core::Error HandshakeState::WriteMessage(std::span<const uint8_t> payload, Bytes& out) {
  if (failed_) return ErrHandshakeFailed();
  // Built in a local buffer, so a failure partway leaves the caller's out unchanged.
  Bytes msg;
  core::Error e = write(payload, msg);
  if (e) {
    // Calling out of turn or after the end also lands here and spends the handshake.
    failed_ = true;
    return e;
  }
  out.insert(out.end(), msg.begin(), msg.end());
  return core::Error();
}

core::Error HandshakeState::write(std::span<const uint8_t> payload, Bytes& out) {
  if (Finished()) return core::Error::New("noise: handshake already finished");
  if (!MyTurn()) return core::Error::New("noise: not this side's turn to write");
  // The order of the tokens matters, as each one changes the hash or the key that the next one
  // works with.
  for (Token t : pattern_->messages[next_message_]) {
    switch (t) {
      case Token::kE: {
        auto kp = crypto::GenerateX25519KeyPair(random_);
        if (!kp.ok()) return kp.error();
        e_.emplace(std::move(*kp));
        out.insert(out.end(), e_->pub.begin(), e_->pub.end());
        symmetric_.MixHash(e_->pub);
        break;
      }
      case Token::kS:
        // New refuses a pattern in which this side sends its static key unless s_ is set, so the
        // dereference holds.
        CORVANE_RETURN_IF_ERROR(symmetric_.EncryptAndHash(s_->pub, out));
        break;
      default:
        CORVANE_RETURN_IF_ERROR(mixDh(t));
    }
  }
  const size_t overhead = symmetric_.HasKey() ? kTagSize : 0;
  // The first test keeps the subtraction in the second from wrapping. In message 1 of XX the keys
  // take 32 + 48 = 80 bytes, which leaves 65535 - 80 - 16 = 65439 for the payload.
  if (out.size() + overhead > kMaxMessageSize || payload.size() > kMaxMessageSize - out.size() - overhead) {
    return ErrMessageTooLarge();
  }
  CORVANE_RETURN_IF_ERROR(symmetric_.EncryptAndHash(payload, out));
  ++next_message_;
  return finishIfLast();
}

core::Error HandshakeState::ReadMessage(std::span<const uint8_t> message, Bytes& payload) {
  if (failed_) return ErrHandshakeFailed();
  Bytes plain;
  core::Error e = read(message, plain);
  if (e) {
    // plain may already hold the decrypted payload when the split after the last message fails.
    crypto::Wipe(plain);
    failed_ = true;
    return e;
  }
  payload.insert(payload.end(), plain.begin(), plain.end());
  return core::Error();
}

core::Error HandshakeState::read(std::span<const uint8_t> message, Bytes& payload) {
  if (Finished()) return core::Error::New("noise: handshake already finished");
  if (MyTurn()) return core::Error::New("noise: not this side's turn to read");
  if (message.size() > kMaxMessageSize) return ErrMessageTooLarge();
  for (Token t : pattern_->messages[next_message_]) {
    switch (t) {
      case Token::kE: {
        if (message.size() < kDhSize) return ErrMessageTooShort();
        crypto::X25519PublicKey re{};
        std::copy_n(message.begin(), kDhSize, re.begin());
        // The view shrinks as keys are consumed, so what remains after the last token is the
        // payload.
        message = message.subspan(kDhSize);
        re_ = re;
        symmetric_.MixHash(re);
        break;
      }
      case Token::kS: {
        // Before a DH result is mixed in, the static key travels in clear and takes 32 bytes, as
        // in message 0 of IX. Afterwards it is sealed and takes 32 + 16 = 48, as in XX.
        const size_t n = kDhSize + (symmetric_.HasKey() ? kTagSize : 0);
        if (message.size() < n) return ErrMessageTooShort();
        Bytes rs;
        CORVANE_RETURN_IF_ERROR(symmetric_.DecryptAndHash(message.first(n), rs));
        message = message.subspan(n);
        crypto::X25519PublicKey key{};
        std::copy_n(rs.begin(), kDhSize, key.begin());
        rs_ = key;
        // Checked as soon as the key is known, so the payload of an unexpected peer is not
        // decrypted.
        CORVANE_RETURN_IF_ERROR(checkRemoteStatic());
        break;
      }
      default:
        CORVANE_RETURN_IF_ERROR(mixDh(t));
    }
  }
  // An empty payload still carries its 16-byte tag once there is a key; without a key an empty
  // rest is valid.
  if (symmetric_.HasKey() && message.size() < kTagSize) return ErrMessageTooShort();
  CORVANE_RETURN_IF_ERROR(symmetric_.DecryptAndHash(message, payload));
  ++next_message_;
  return finishIfLast();
}

core::Result<TransportCiphers> HandshakeState::TakeTransport() {
  if (!transport_ || taken_) return core::Error::New("noise: no transport cipher states to take");
  // transport_ stays engaged after the move, so this flag is what makes a second call fail.
  taken_ = true;
  TransportCiphers t{CipherState::Unusable(), CipherState::Unusable()};
  if (initiator_) {
    // c1 serves initiator to responder and c2 the way back, so the initiator's send state matches
    // the responder's receive state.
    t.send = std::move(transport_->c1);
    if (!pattern_->one_way) t.receive = std::move(transport_->c2);
  } else {
    t.receive = std::move(transport_->c1);
    if (!pattern_->one_way) t.send = std::move(transport_->c2);
  }
  transport_->c1 = CipherState();
  // In a one-way pattern c2 was not handed out, and this assignment destroys its key.
  transport_->c2 = CipherState();
  return t;
}

}  // namespace corvane::e2ee::noise
