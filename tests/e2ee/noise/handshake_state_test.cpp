#include "e2ee/noise/handshake_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "e2ee/vector_files.h"

namespace corvane::e2ee::noise {
namespace {

using testing::Hex;
using testing::Unhex;

crypto::X25519KeyPair keyPairOf(std::span<const uint8_t> priv) {
  return crypto::X25519KeyPair::FromPrivate(std::span<const uint8_t, 32>(priv.data(), 32));
}

crypto::X25519KeyPair seededPair(uint8_t seed) {
  Bytes priv(32);
  for (size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<uint8_t>(seed * 31 + i);
  return keyPairOf(priv);
}

// A random source that hands out the given private keys in order, then
// fails.
crypto::RandomFill scripted(std::vector<Bytes> keys) {
  auto left = std::make_shared<std::vector<Bytes>>(std::move(keys));
  return [left](std::span<uint8_t> out) -> core::Error {
    if (left->empty() || left->front().size() != out.size()) return core::Error::New("script exhausted");
    std::copy(left->front().begin(), left->front().end(), out.begin());
    left->erase(left->begin());
    return core::Error();
  };
}

// The cacophony vectors: every Noise_* vector of the suite (the NoisePSK_*
// ones follow an older pre-shared-key scheme) is run with both sides ours.
// Every handshake and transport message must come out byte for byte, each
// side must read the other's, and both must agree on the handshake hash
// (compared with the vector's where it gives one).
TEST(HandshakeStateTest, CacophonyVectorsByteForByte) {
  const auto file = testing::LoadVectors("noise/cacophony_25519_AESGCM_SHA256.json");
  std::set<std::string> covered;
  for (const auto& item : file.at("vectors").as_array()) {
    const auto& v = item.as_object();
    const std::string name(v.at("name").as_string());
    if (name.rfind("Noise_", 0) != 0) continue;
    const std::string pattern(v.at("pattern").as_string());
    ASSERT_EQ(name, HandshakeState::ProtocolName(pattern));
    SCOPED_TRACE(name);

    HandshakeConfig ic, rc;
    ic.pattern = rc.pattern = pattern;
    ic.initiator = true;
    rc.initiator = false;
    ic.prologue = Unhex(v.at("init_prologue"));
    rc.prologue = Unhex(v.at("resp_prologue"));
    if (v.contains("init_static")) ic.s = keyPairOf(Unhex(v.at("init_static")));
    if (v.contains("resp_static")) rc.s = keyPairOf(Unhex(v.at("resp_static")));
    auto pub = [](const boost::json::value& hex) {
      crypto::X25519PublicKey k{};
      auto b = Unhex(hex);
      std::copy(b.begin(), b.end(), k.begin());
      return k;
    };
    if (v.contains("init_remote_static")) ic.rs = pub(v.at("init_remote_static"));
    if (v.contains("resp_remote_static")) rc.rs = pub(v.at("resp_remote_static"));
    ic.random = scripted({Unhex(v.at("init_ephemeral"))});
    rc.random = scripted({Unhex(v.at("resp_ephemeral"))});

    auto init = HandshakeState::New(std::move(ic));
    ASSERT_TRUE(init.ok()) << init.error().Text();
    auto resp = HandshakeState::New(std::move(rc));
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    const HandshakePattern* p = FindPattern(pattern);
    ASSERT_NE(p, nullptr);

    std::optional<TransportCiphers> it, rt;
    const auto& messages = v.at("messages").as_array();
    ASSERT_GT(messages.size(), p->messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      const auto payload = Unhex(messages[i].at("payload"));
      const auto want = Unhex(messages[i].at("ciphertext"));
      const bool from_initiator = p->one_way || i % 2 == 0;
      HandshakeState& sender = from_initiator ? *init : *resp;
      HandshakeState& receiver = from_initiator ? *resp : *init;
      Bytes got, read;
      if (i < p->messages.size()) {
        ASSERT_TRUE(sender.MyTurn()) << "message " << i;
        ASSERT_FALSE(sender.WriteMessage(payload, got)) << "message " << i;
        EXPECT_EQ(Hex(got), Hex(want)) << "message " << i;
        core::Error e = receiver.ReadMessage(want, read);
        ASSERT_FALSE(e) << "message " << i << ": " << e.Text();
      } else {
        if (!it) {
          ASSERT_TRUE(init->Finished() && resp->Finished());
          EXPECT_EQ(Hex(init->HandshakeHash()), Hex(resp->HandshakeHash()));
          if (v.contains("handshake_hash")) {
            EXPECT_EQ(Hex(init->HandshakeHash()), Hex(Unhex(v.at("handshake_hash"))));
          }
          it.emplace(std::move(*init->TakeTransport()));
          rt.emplace(std::move(*resp->TakeTransport()));
        }
        TransportCiphers& s = from_initiator ? *it : *rt;
        TransportCiphers& r = from_initiator ? *rt : *it;
        ASSERT_FALSE(s.send.EncryptWithAd({}, payload, got)) << "message " << i;
        EXPECT_EQ(Hex(got), Hex(want)) << "message " << i;
        ASSERT_FALSE(r.receive.DecryptWithAd({}, want, read)) << "message " << i;
      }
      EXPECT_EQ(Hex(read), Hex(payload)) << "message " << i;
    }
    covered.insert(pattern);
  }
  // Every pattern of our table is covered by a vector.
  EXPECT_EQ(covered.size(), AllPatterns().size());
  for (const auto& p : AllPatterns()) EXPECT_TRUE(covered.count(std::string(p.name))) << p.name;
}

struct Sides {
  HandshakeState init;
  HandshakeState resp;
};

HandshakeConfig xxConfig(bool initiator, uint8_t seed) {
  HandshakeConfig c;
  c.pattern = "XX";
  c.initiator = initiator;
  c.prologue = {'c', 'o', 'r', 'v', 'a', 'n', 'e'};
  c.s = seededPair(seed);
  return c;
}

Sides xx(HandshakeConfig ic = xxConfig(true, 1), HandshakeConfig rc = xxConfig(false, 2)) {
  auto i = HandshakeState::New(std::move(ic));
  auto r = HandshakeState::New(std::move(rc));
  if (!i.ok() || !r.ok()) std::abort();
  return Sides{std::move(*i), std::move(*r)};
}

// Passes message `index` from its writer to its reader, with `tamper`
// applied on the way; returns the reader's error, or an error when the
// payload read differs from the one written and `check_payload` is set.
core::Error pass(Sides& s, size_t index, const std::function<void(Bytes&)>& tamper = nullptr,
                 bool check_payload = true) {
  HandshakeState& w = index % 2 == 0 ? s.init : s.resp;
  HandshakeState& r = index % 2 == 0 ? s.resp : s.init;
  const std::string text = "payload " + std::to_string(index);
  Bytes msg, payload;
  core::Error e = w.WriteMessage(Bytes(text.begin(), text.end()), msg);
  if (e) return e;
  if (tamper) tamper(msg);
  e = r.ReadMessage(msg, payload);
  if (!e && check_payload && std::string(payload.begin(), payload.end()) != text) return core::Error::New("payload differs");
  return e;
}

TEST(HandshakeStateTest, XXRoundTripAuthenticatesBothStaticKeysAndCarriesTraffic) {
  Sides s = xx();
  EXPECT_TRUE(s.init.MyTurn());
  EXPECT_FALSE(s.resp.MyTurn());
  for (size_t i = 0; i < 3; ++i) ASSERT_FALSE(pass(s, i)) << i;
  ASSERT_TRUE(s.init.Finished() && s.resp.Finished());
  EXPECT_EQ(s.init.HandshakeHash(), s.resp.HandshakeHash());
  ASSERT_TRUE(s.init.RemoteStatic() && s.resp.RemoteStatic());
  EXPECT_EQ(*s.init.RemoteStatic(), seededPair(2).pub);
  EXPECT_EQ(*s.resp.RemoteStatic(), seededPair(1).pub);

  auto it = s.init.TakeTransport();
  auto rt = s.resp.TakeTransport();
  ASSERT_TRUE(it.ok() && rt.ok());
  EXPECT_FALSE(s.init.TakeTransport().ok());
  for (int round = 0; round < 5; ++round) {
    Bytes up, down, got;
    const Bytes msg = {static_cast<uint8_t>(round), 'x'};
    ASSERT_FALSE(it->send.EncryptWithAd({}, msg, up));
    ASSERT_FALSE(rt->receive.DecryptWithAd({}, up, got));
    EXPECT_EQ(got, msg);
    got.clear();
    ASSERT_FALSE(rt->send.EncryptWithAd({}, msg, down));
    EXPECT_NE(Hex(up), Hex(down));  // each direction has its own key
    ASSERT_FALSE(it->receive.DecryptWithAd({}, down, got));
    EXPECT_EQ(got, msg);
  }
  // A second session with fresh ephemerals shares nothing with the first.
  Sides again = xx();
  for (size_t i = 0; i < 3; ++i) ASSERT_FALSE(pass(again, i));
  EXPECT_NE(Hex(again.init.HandshakeHash()), Hex(s.init.HandshakeHash()));
}

// A changed byte anywhere in any handshake message makes the handshake
// fail before both sides finish: at once where the message is
// authenticated, else at the next message, whose keys and hash then differ.
TEST(HandshakeStateTest, TamperedHandshakeMessagesNeverComplete) {
  for (size_t target = 0; target < 3; ++target) {
    for (size_t pos : {size_t{0}, size_t{31}, size_t{32}, size_t{40}, size_t{1000}}) {
      Sides s = xx();
      bool failed = false;
      for (size_t i = 0; i < 3 && !failed; ++i) {
        // The first message's payload travels in the clear: a change to it
        // is not caught on arrival, only by the next message.
        core::Error e = pass(
            s, i, [&](Bytes& m) {
              if (i == target) m[std::min(pos, m.size() - 1)] ^= 0x01;
            },
            /*check_payload=*/false);
        if (e) {
          failed = true;
          EXPECT_GE(i, target);
          EXPECT_LE(i, target + 1);
        }
      }
      EXPECT_TRUE(failed) << "message " << target << " byte " << pos;
      EXPECT_FALSE(s.init.Finished() && s.resp.Finished()) << "message " << target << " byte " << pos;
    }
  }
}

TEST(HandshakeStateTest, FailureIsFinal) {
  Sides s = xx();
  ASSERT_FALSE(pass(s, 0));
  core::Error e = pass(s, 1, [](Bytes& m) { m.back() ^= 1; });
  EXPECT_TRUE(e.SameAs(ErrDecrypt())) << e.Text();
  Bytes out;
  EXPECT_TRUE(s.init.ReadMessage(Bytes(100), out).SameAs(ErrHandshakeFailed()));
  EXPECT_TRUE(s.init.WriteMessage({}, out).SameAs(ErrHandshakeFailed()));
  EXPECT_FALSE(s.init.MyTurn());
  EXPECT_TRUE(out.empty());
}

TEST(HandshakeStateTest, PrologueMismatchIsDetected) {
  HandshakeConfig rc = xxConfig(false, 2);
  rc.prologue = {'o', 't', 'h', 'e', 'r'};
  Sides s = xx(xxConfig(true, 1), std::move(rc));
  ASSERT_FALSE(pass(s, 0));  // the first message carries nothing authenticated
  EXPECT_TRUE(pass(s, 1).SameAs(ErrDecrypt()));
}

// A static key other than the one expected is refused as soon as it is
// known: in XX when it arrives, in NK and IK by the first message failing
// to decrypt.
TEST(HandshakeStateTest, WrongStaticKeyIsDetected) {
  {
    HandshakeConfig ic = xxConfig(true, 1);
    ic.expected_remote_static = seededPair(9).pub;
    Sides s = xx(std::move(ic));
    ASSERT_FALSE(pass(s, 0));
    EXPECT_TRUE(pass(s, 1).SameAs(ErrUnexpectedRemoteStatic()));
    ASSERT_TRUE(s.init.RemoteStatic());
    EXPECT_EQ(*s.init.RemoteStatic(), seededPair(2).pub);
  }
  {
    HandshakeConfig rc = xxConfig(false, 2);
    rc.expected_remote_static = seededPair(9).pub;
    Sides s = xx(xxConfig(true, 1), std::move(rc));
    ASSERT_FALSE(pass(s, 0));
    ASSERT_FALSE(pass(s, 1));
    EXPECT_TRUE(pass(s, 2).SameAs(ErrUnexpectedRemoteStatic()));
    EXPECT_FALSE(s.resp.Finished());
  }
  {
    HandshakeConfig rc = xxConfig(false, 2);
    rc.expected_remote_static = seededPair(1).pub;
    HandshakeConfig ic = xxConfig(true, 1);
    ic.expected_remote_static = seededPair(2).pub;
    Sides s = xx(std::move(ic), std::move(rc));
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(pass(s, i));
    EXPECT_TRUE(s.resp.Finished());
  }
  for (const char* pattern : {"NK", "IK"}) {
    HandshakeConfig ic, rc;
    ic.pattern = rc.pattern = pattern;
    ic.initiator = true;
    rc.initiator = false;
    ic.s = seededPair(1);
    rc.s = seededPair(2);
    ic.rs = seededPair(3).pub;  // not the responder's key
    auto i = HandshakeState::New(std::move(ic));
    auto r = HandshakeState::New(std::move(rc));
    ASSERT_TRUE(i.ok() && r.ok()) << pattern;
    Sides s{std::move(*i), std::move(*r)};
    EXPECT_TRUE(pass(s, 0).SameAs(ErrDecrypt())) << pattern;
  }
  // A pre-known key that is not the expected one is refused at once.
  HandshakeConfig ic;
  ic.pattern = "NK";
  ic.rs = seededPair(3).pub;
  ic.expected_remote_static = seededPair(2).pub;
  EXPECT_TRUE(HandshakeState::New(std::move(ic)).error().SameAs(ErrUnexpectedRemoteStatic()));
}

TEST(HandshakeStateTest, OversizeAndShortMessagesAreRefused) {
  // XX message 1 is the ephemeral key and the clear payload.
  {
    Sides s = xx();
    Bytes msg;
    EXPECT_TRUE(s.init.WriteMessage(Bytes(kMaxMessageSize - 32 + 1), msg).SameAs(ErrMessageTooLarge()));
    EXPECT_TRUE(msg.empty());
  }
  {
    Sides s = xx();
    Bytes msg, payload;
    ASSERT_FALSE(s.init.WriteMessage(Bytes(kMaxMessageSize - 32), msg));
    EXPECT_EQ(msg.size(), kMaxMessageSize);
    ASSERT_FALSE(s.resp.ReadMessage(msg, payload));
    EXPECT_EQ(payload.size(), kMaxMessageSize - 32);
    // Message 2: e, encrypted s and the encrypted payload.
    msg.clear();
    EXPECT_TRUE(s.resp.WriteMessage(Bytes(kMaxMessageSize - 32 - 48 - 16 + 1), msg).SameAs(ErrMessageTooLarge()));
  }
  {
    Sides s = xx();
    Bytes msg, payload;
    ASSERT_FALSE(s.init.WriteMessage({}, msg));
    msg.resize(kMaxMessageSize + 1);
    EXPECT_TRUE(s.resp.ReadMessage(msg, payload).SameAs(ErrMessageTooLarge()));
  }
  struct Case {
    size_t message;
    size_t keep;
  } cases[] = {{0, 0}, {0, 31}, {1, 31}, {1, 32 + 47}, {1, 32 + 48 + 15}, {2, 47}, {2, 48 + 15}};
  for (const auto& c : cases) {
    Sides s = xx();
    for (size_t i = 0; i < c.message; ++i) ASSERT_FALSE(pass(s, i));
    core::Error e = pass(s, c.message, [&](Bytes& m) { m.resize(c.keep); });
    EXPECT_TRUE(e.SameAs(ErrMessageTooShort())) << c.message << "/" << c.keep << ": " << e.Text();
  }
}

TEST(HandshakeStateTest, MisuseIsRefused) {
  HandshakeConfig c;
  c.pattern = "XY";
  EXPECT_FALSE(HandshakeState::New(c).ok());
  c.pattern = "XX";
  EXPECT_EQ(HandshakeState::New(c).error().Text(), "noise: pattern XX needs this side's static key");
  c.pattern = "NK";
  EXPECT_EQ(HandshakeState::New(c).error().Text(), "noise: pattern NK needs the peer's static key");

  Sides s = xx();
  Bytes out;
  EXPECT_TRUE(s.resp.WriteMessage({}, out));  // not the responder's turn
  EXPECT_TRUE(s.resp.ReadMessage(Bytes(32), out).SameAs(ErrHandshakeFailed()));
  EXPECT_FALSE(s.init.TakeTransport().ok());

  // Randomness that fails ends the handshake without a message.
  HandshakeConfig ic = xxConfig(true, 1);
  ic.random = [](std::span<uint8_t>) { return core::Error::New("no entropy"); };
  auto i = HandshakeState::New(std::move(ic));
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(i->WriteMessage({}, out).Text(), "x25519 key generation: no entropy");
  EXPECT_TRUE(out.empty());
}

// A low-order ephemeral key from the peer is refused, not mixed in as the
// all-zero secret.
TEST(HandshakeStateTest, LowOrderEphemeralIsRefused) {
  Sides s = xx();
  ASSERT_FALSE(pass(s, 0));
  Bytes msg, payload;
  ASSERT_FALSE(s.resp.WriteMessage({}, msg));
  std::fill(msg.begin(), msg.begin() + 32, 0);  // the point 0 has order 4
  core::Error e = s.init.ReadMessage(msg, payload);
  EXPECT_TRUE(core::Is(e, crypto::ErrZeroSharedSecret())) << e.Text();
}

TEST(HandshakeStateTest, OneWayResponderCannotSend) {
  HandshakeConfig ic, rc;
  ic.pattern = rc.pattern = "N";
  ic.initiator = true;
  rc.initiator = false;
  rc.s = seededPair(2);
  ic.rs = seededPair(2).pub;
  auto i = HandshakeState::New(std::move(ic));
  auto r = HandshakeState::New(std::move(rc));
  ASSERT_TRUE(i.ok() && r.ok());
  Sides s{std::move(*i), std::move(*r)};
  ASSERT_FALSE(pass(s, 0));
  auto it = s.init.TakeTransport();
  auto rt = s.resp.TakeTransport();
  ASSERT_TRUE(it.ok() && rt.ok());
  Bytes out;
  EXPECT_TRUE(rt->send.EncryptWithAd({}, Bytes{1}, out));
  EXPECT_TRUE(it->receive.DecryptWithAd({}, Bytes(20), out));
  EXPECT_TRUE(out.empty());
  ASSERT_FALSE(it->send.EncryptWithAd({}, Bytes{1}, out));
  Bytes back;
  ASSERT_FALSE(rt->receive.DecryptWithAd({}, out, back));
  EXPECT_EQ(back, Bytes{1});
}

}  // namespace
}  // namespace corvane::e2ee::noise
