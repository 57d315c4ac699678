/*
 * Plays recorded Noise XX handshakes against the simulator's responder and compares what it reads
 * and writes with the recorded values as hex. The vectors come from a JSON file, and small helpers
 * turn their fields into strings, keys and byte spans. One test walks the steps in protocol order:
 * read message 1, write message 2, read message 3, split, then transport messages with the two
 * resulting ciphers. The other breaks that order or the data and expects the steps to fail.
 */
#include "metasim/noise.h"

#include <gtest/gtest.h>

#include "e2ee/vector_files.h"

namespace corvane::metasim::noise {
namespace {

using e2ee::testing::Hex;
using e2ee::testing::LoadVectors;
using e2ee::testing::Unhex;

std::string bytes(const boost::json::value& v) {
  auto b = Unhex(v);
  return std::string(b.begin(), b.end());
}

// Takes the first 32 bytes without checking the length, so the field must decode to at least 32.
Key32 key(const boost::json::value& v) {
  auto b = Unhex(v);
  Key32 k{};
  std::copy_n(b.begin(), 32, k.begin());
  return k;
}

// Returns a view, not a copy. Passing a temporary works here because the view is used up within
// the same full expression.
std::span<const uint8_t> span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The cacophony vectors for Noise_XX_25519_AESGCM_SHA256, played with the
// simulator's responder: message 2 and every transport message it writes
// must come out byte for byte, and it must read the initiator's.
TEST(NoiseResponderTest, CacophonyXXVectorsByteForByte) {
  const auto file = LoadVectors("noise/cacophony_25519_AESGCM_SHA256.json");
  int played = 0;
  for (const auto& item : file.at("vectors").as_array()) {
    const auto& v = item.as_object();
    if (v.at("name").as_string() != "Noise_XX_25519_AESGCM_SHA256") continue;
    ++played;
    Responder r(bytes(v.at("resp_prologue")), key(v.at("resp_static")), key(v.at("resp_ephemeral")));
    EXPECT_EQ(Hex(span(std::string(reinterpret_cast<const char*>(r.StaticPublic().data()), 32))),
              Hex(span(std::string(reinterpret_cast<const char*>(PublicOf(key(v.at("resp_static"))).data()), 32))));
    const auto& msgs = v.at("messages").as_array();
    ASSERT_GE(msgs.size(), 3u);
    auto p1 = r.ReadMessage1(bytes(msgs[0].at("ciphertext")));
    ASSERT_TRUE(p1.ok()) << p1.error().Text();
    EXPECT_EQ(Hex(span(*p1)), Hex(span(bytes(msgs[0].at("payload")))));
    auto m2 = r.WriteMessage2(bytes(msgs[1].at("payload")));
    ASSERT_TRUE(m2.ok()) << m2.error().Text();
    // The comparison works because the ephemeral key is taken from the vector instead of being
    // random: the same keys, prologue and payloads give the same ciphertext.
    EXPECT_EQ(Hex(span(*m2)), Hex(span(bytes(msgs[1].at("ciphertext")))));
    auto p3 = r.ReadMessage3(bytes(msgs[2].at("ciphertext")));
    ASSERT_TRUE(p3.ok()) << p3.error().Text();
    EXPECT_EQ(Hex(span(*p3)), Hex(span(bytes(msgs[2].at("payload")))));
    EXPECT_EQ(Hex(span(std::string(reinterpret_cast<const char*>(r.RemoteStatic().data()), 32))),
              Hex(span(std::string(reinterpret_cast<const char*>(PublicOf(key(v.at("init_static"))).data()), 32))));
    if (v.contains("handshake_hash")) EXPECT_EQ(Hex(span(r.HandshakeHash())), std::string(v.at("handshake_hash").as_string()));
    auto t = r.Split();
    ASSERT_TRUE(t.ok());
    // Messages 0 to 2 are the handshake and the initiator wrote the last one, so message 3 is the
    // responder's: odd indexes encrypt with send, even ones decrypt with receive. Each cipher
    // counts its messages, so they must run in the recorded order.
    for (size_t i = 3; i < msgs.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string payload = bytes(msgs[i].at("payload"));
      const std::string ct = bytes(msgs[i].at("ciphertext"));
      if (i % 2 == 0) {  // initiator -> responder
        auto p = t->receive.Decrypt("", ct);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(Hex(span(*p)), Hex(span(payload)));
      } else {
        auto c = t->send.Encrypt("", payload);
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(Hex(span(*c)), Hex(span(ct)));
      }
    }
  }
  // Without this, a file lacking the named vector would pass with nothing played.
  EXPECT_GE(played, 1);
}

// A failed step ends the handshake: later steps fail too, and nothing of
// a forged message is returned.
TEST(NoiseResponderTest, FailuresEndTheHandshake) {
  const auto file = LoadVectors("noise/cacophony_25519_AESGCM_SHA256.json");
  const boost::json::object* xx = nullptr;
  for (const auto& item : file.at("vectors").as_array()) {
    if (item.at("name").as_string() == "Noise_XX_25519_AESGCM_SHA256") xx = &item.as_object();
  }
  ASSERT_TRUE(xx);
  const auto& msgs = xx->at("messages").as_array();
  // Each case needs its own responder, since a step changes its state and a failure ends it.
  auto fresh = [&] { return std::make_unique<Responder>(bytes(xx->at("resp_prologue")), key(xx->at("resp_static")),
                                                        key(xx->at("resp_ephemeral"))); };
  struct Case {
    const char* name;
    std::function<bool(Responder&)> fails;
  };
  const std::string m1 = bytes(msgs[0].at("ciphertext"));
  const std::string m3 = bytes(msgs[2].at("ciphertext"));
  const Case cases[] = {
      {"message 1 shorter than a key", [&](Responder& r) { return !r.ReadMessage1(m1.substr(0, 31)).ok(); }},
      {"message 2 before message 1", [&](Responder& r) { return !r.WriteMessage2("").ok(); }},
      {"split before the end", [&](Responder& r) { return !r.Split().ok(); }},
      {"message 3 with a flipped bit",
       [&](Responder& r) {
         EXPECT_TRUE(r.ReadMessage1(m1).ok());
         EXPECT_TRUE(r.WriteMessage2(bytes(msgs[1].at("payload"))).ok());
         std::string bad = m3;
         // The last byte belongs to the payload's authentication tag, so decryption fails. The
         // intact message 3 is then refused as well.
         bad[bad.size() - 1] ^= 1;
         return !r.ReadMessage3(bad).ok() && !r.ReadMessage3(m3).ok() && !r.Split().ok();
       }},
      {"a different prologue",
       [&](Responder& r) {
         // The prologue goes into the handshake hash, but message 1 of XX carries nothing
         // encrypted, so the mismatch first shows where message 3 is authenticated.
         Responder other("another prologue", key(xx->at("resp_static")), key(xx->at("resp_ephemeral")));
         EXPECT_TRUE(other.ReadMessage1(m1).ok());
         EXPECT_TRUE(other.WriteMessage2(bytes(msgs[1].at("payload"))).ok());
         return !other.ReadMessage3(m3).ok();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fresh();
    EXPECT_TRUE(c.fails(*r));
  }
}

}  // namespace
}  // namespace corvane::metasim::noise
