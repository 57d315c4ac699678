/*
 * Checks the key helpers against published vectors and against one another: a public key must
 * follow from its private key, and a signature must verify under the signer's key and fail once
 * message, signature or signer differs. Signed pre-keys tie these parts together, so they are
 * tested with system randomness and again with a scripted source that makes the result repeatable.
 * Two further tests look at memory and copies: what a destroyed pair leaves behind and what a
 * cloned pre-key carries over. The closing suite feeds known inputs to the provider's SHA-512 and
 * HMAC-SHA-256.
 */
#include "e2ee/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "core/clock.h"
#include "e2ee/test_support.h"

namespace corvane::e2ee {
namespace {

// Expects at least 64 hex digits: a shorter text makes substr or stoi throw, and digits past the
// 64th are ignored.
Key32 fromHex(std::string_view hex) {
  Key32 out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

TEST(KeysTest, DerivesX25519PublicKeyOfRfc7748) {
  // RFC 7748 section 6.1, Alice's and Bob's key pairs.
  EXPECT_EQ(DerivePublicKey(fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")),
            fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(DerivePublicKey(fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")),
            fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
}

// The stored private key must stay as given, while the public key must be that of the clamped
// scalar. From 0xff bytes, clamping makes byte 0 0xf8 and byte 31 0x7f, so a pair that stored the
// clamped form would fail the first check.
TEST(KeysTest, KeyPairKeepsPrivateKeyUnclamped) {
  Key32 priv{};
  priv.fill(0xff);
  KeyPair kp = KeyPair::FromPrivate(priv);
  EXPECT_EQ(kp.priv, priv);
  Key32 clamped = priv;
  clamped[0] &= 248;
  clamped[31] &= 127;
  clamped[31] |= 64;
  EXPECT_EQ(kp.pub, DerivePublicKey(clamped));
}

TEST(KeysTest, XEdDSASignaturesVerifyForUnclampedKeys) {
  // Raw random private keys are not clamped; signing must clamp them the way
  // X25519 does or the signature would not match the derived public key.
  for (int i = 0; i < 8; ++i) {
    Key32 priv{};
    core::RandomFill(priv.data(), priv.size());
    // Sets bits that clamping clears (the low three and the top one), so no round can pass merely
    // because the random key happened to be clamped already.
    priv[0] |= 7;
    priv[31] |= 128;
    KeyPair kp = KeyPair::FromPrivate(priv);
    const std::vector<uint8_t> msg = {1, 2, 3, static_cast<uint8_t>(i)};
    auto sig = SignXEdDSA(kp.priv, msg);
    ASSERT_TRUE(sig.ok()) << sig.error().Text();
    EXPECT_TRUE(VerifyXEdDSA(kp.pub, msg, *sig));
    std::vector<uint8_t> other = msg;
    other[0] ^= 1;
    EXPECT_FALSE(VerifyXEdDSA(kp.pub, other, *sig));
    Signature64 bad = *sig;
    bad[10] ^= 0x40;
    EXPECT_FALSE(VerifyXEdDSA(kp.pub, msg, bad));
  }
}

TEST(KeysTest, SignedPreKeyIsSignedByIdentityOverPrefixedPublicKey) {
  Key32 priv{};
  core::RandomFill(priv.data(), priv.size());
  KeyPair identity = KeyPair::FromPrivate(priv);
  auto spk = NewSignedPreKey(identity, 1, *SystemRandom());
  ASSERT_TRUE(spk.ok());
  EXPECT_EQ(spk->key_id, 1u);
  ASSERT_TRUE(spk->signature.has_value());
  EXPECT_EQ(spk->key_pair.pub, DerivePublicKey(spk->key_pair.priv));
  // The signed message is the prefix byte 0x05 plus the key, so signer and verifier must serialize
  // alike.
  auto serialized = SerializePublicKey(spk->key_pair.pub);
  EXPECT_EQ(serialized[0], 0x05);
  EXPECT_TRUE(VerifyXEdDSA(identity.pub, serialized, *spk->signature));
  // Not a signature of the bare key, nor by another key.
  EXPECT_FALSE(VerifyXEdDSA(identity.pub, spk->key_pair.pub, *spk->signature));
  EXPECT_FALSE(VerifyXEdDSA(spk->key_pair.pub, serialized, *spk->signature));
}

TEST(KeysTest, SignedPreKeyDrawsKeyAndSignatureFromTheGivenSource) {
  Key32 priv{};
  priv.fill(0x42);
  KeyPair identity = KeyPair::FromPrivate(priv);
  // Holds exactly the two reads expected below: 32 bytes for the private key, then 64 for the
  // signature.
  std::vector<uint8_t> script(32 + 64);
  for (size_t i = 0; i < script.size(); ++i) script[i] = static_cast<uint8_t>(i * 7 + 1);

  testing::ScriptedRandom a(script), b(script);
  auto ka = NewSignedPreKey(identity, 9, a);
  auto kb = NewSignedPreKey(identity, 9, b);
  ASSERT_TRUE(ka.ok()) << ka.error().Text();
  ASSERT_TRUE(kb.ok()) << kb.error().Text();
  EXPECT_EQ(*ka, *kb);  // signature included: nothing came from elsewhere
  EXPECT_EQ(a.Reads(), 2);
  Key32 first{};
  std::copy(script.begin(), script.begin() + 32, first.begin());
  // A new pre-key is stored clamped, whereas FromPrivate by itself keeps the bytes it is given.
  EXPECT_EQ(ka->key_pair, KeyPair::FromPrivate(ClampPrivateKey(first)));
  EXPECT_TRUE(VerifyXEdDSA(identity.pub, SerializePublicKey(ka->key_pair.pub), *ka->signature));

  // Either read failing is the source's error, named.
  for (size_t available : {size_t{0}, size_t{32}}) {
    // With 0 bytes the key read fails; with 32 it succeeds and the signature's read fails.
    testing::ScriptedRandom dry(std::vector<uint8_t>(script.begin(), script.begin() + available),
                                core::Error::New("dry"));
    auto k = NewSignedPreKey(identity, 9, dry);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().Text(), "read signed pre-key entropy: dry") << available;
  }
}

TEST(KeysTest, KeyPairWipesItsPrivateKeyWhenDestroyed) {
  // The pair lives in a buffer of the test's own, so its bytes can still be examined after the
  // explicit destructor call.
  alignas(KeyPair) unsigned char storage[sizeof(KeyPair)];
  Key32 priv{};
  priv.fill(0x5a);
  auto* kp = new (storage) KeyPair(KeyPair::FromPrivate(priv));
  const Key32 pub = kp->pub;
  kp->~KeyPair();
  Key32 after{};
  std::memcpy(after.data(), storage + offsetof(KeyPair, priv), after.size());
  EXPECT_EQ(after, Key32{});
  std::memcpy(after.data(), storage + offsetof(KeyPair, pub), after.size());
  EXPECT_EQ(after, pub);  // public keys are not secret
}

TEST(KeysTest, ClonePreKeyRebuildsPairAndCopiesSignature) {
  Key32 priv{};
  priv[3] = 9;
  // The zero public key shows whether a clone copies the pair or derives it anew: only a derived
  // one matches priv.
  PreKey k{KeyPair{Key32{}, priv}, 7, Signature64{}};  // deliberately wrong public key
  (*k.signature)[0] = 0xaa;
  PreKey c = ClonePreKey(k);
  EXPECT_EQ(c.key_id, 7u);
  EXPECT_EQ(c.key_pair.priv, priv);
  EXPECT_EQ(c.key_pair.pub, DerivePublicKey(priv));
  ASSERT_TRUE(c.signature.has_value());
  EXPECT_EQ((*c.signature)[0], 0xaa);
  EXPECT_NE(&*c.signature, &*k.signature);
  PreKey unsigned_key{KeyPair::FromPrivate(priv), 8, std::nullopt};
  EXPECT_FALSE(ClonePreKey(unsigned_key).signature.has_value());
}

}  // namespace
}  // namespace corvane::e2ee

#include "e2ee/signal_provider.h"

namespace corvane::e2ee {
namespace {

std::string hexOf(const core::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Returns a view, so the text must outlive the span; the string literals used here last for the
// whole program.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(SignalProviderTest, Sha512MatchesFips180Vector) {
  auto d = ProviderSha512(bytesOf("abc"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(hexOf(*d),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(SignalProviderTest, HmacSha256MatchesRfc4231Case2) {
  auto mac = ProviderHmacSha256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"));
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(hexOf(*mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace corvane::e2ee
