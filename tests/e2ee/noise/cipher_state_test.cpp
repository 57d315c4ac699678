/*
 * Exercises the Noise cipher state as a sending and a receiving end that share a key and must
 * count messages in step. Expected ciphertexts are sealed directly with AES-GCM under a nonce
 * built here, so the two ends cannot simply agree on a wrong format. The remaining tests pin when
 * the counter moves and when it stays, and which states and sizes are refused.
 */
#include "e2ee/noise/cipher_state.h"

#include <gtest/gtest.h>

#include "e2ee/crypto/aes_gcm.h"
#include "e2ee/vector_files.h"

namespace corvane::e2ee::noise {
namespace {

using testing::Hex;

std::array<uint8_t, kKeySize> testKey(uint8_t seed) {
  std::array<uint8_t, kKeySize> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

// The AESGCM nonce of the framework: 32 zero bits, then n big-endian.
std::vector<uint8_t> nonceOf(uint64_t n) {
  std::vector<uint8_t> b(12);
  // Byte 4 takes the top eight bits of n and byte 11 the lowest, so n = 1 gives eleven zero bytes
  // and then 1.
  for (int i = 0; i < 8; ++i) b[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return b;
}

struct Pair {
  CipherState send, receive;
};

// Gives both ends the same key and a counter of 0. A message opens only if the receiver's counter
// equals the one it was sealed with, so tests have to advance the two together.
Pair keyedPair(uint8_t seed = 1) {
  Pair p;
  EXPECT_FALSE(p.send.InitializeKey(testKey(seed)));
  EXPECT_FALSE(p.receive.InitializeKey(testKey(seed)));
  return p;
}

// Before a key is set, text is copied as it is and the counter stays at 0. Output is appended,
// which is why the second call leaves 1, 2, 3 in place.
TEST(CipherStateTest, WithoutKeyTextPassesThroughUnchanged) {
  CipherState c;
  EXPECT_FALSE(c.HasKey());
  Bytes out;
  ASSERT_FALSE(c.EncryptWithAd({}, Bytes{1, 2, 3}, out));
  ASSERT_FALSE(c.DecryptWithAd({}, Bytes{4}, out));
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(c.Nonce(), 0u);
}

TEST(CipherStateTest, EncryptsWithTheFrameworkNonceAndCountsUp) {
  Pair p = keyedPair();
  const Bytes ad = {'a', 'd'};
  for (uint64_t n = 0; n < 3; ++n) {
    const Bytes msg = {'m', static_cast<uint8_t>(n)};
    Bytes ct;
    ASSERT_FALSE(p.send.EncryptWithAd(ad, msg, ct));
    auto want = crypto::AesGcmSeal(testKey(1), nonceOf(n), ad, msg);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(Hex(ct), Hex(*want));
    Bytes back;
    ASSERT_FALSE(p.receive.DecryptWithAd(ad, ct, back));
    EXPECT_EQ(back, msg);
  }
  EXPECT_EQ(p.send.Nonce(), 3u);
  EXPECT_EQ(p.receive.Nonce(), 3u);
}

TEST(CipherStateTest, ForgedMessageFailsAndLeavesTheNonce) {
  Pair p = keyedPair();
  Bytes ct;
  ASSERT_FALSE(p.send.EncryptWithAd({}, Bytes{1, 2, 3}, ct));
  // Damages one byte at a time across the 3 bytes of ciphertext and the 16-byte tag.
  for (size_t i = 0; i < ct.size(); ++i) {
    Bytes bad = ct;
    bad[i] ^= 0x20;
    Bytes out;
    EXPECT_TRUE(p.receive.DecryptWithAd({}, bad, out).SameAs(ErrDecrypt())) << i;
    EXPECT_TRUE(out.empty());
  }
  Bytes out;
  EXPECT_TRUE(p.receive.DecryptWithAd(Bytes{1}, ct, out).SameAs(ErrDecrypt()));
  // Fifteen bytes cannot even hold a tag, so this must be refused before any tag is split off.
  EXPECT_TRUE(p.receive.DecryptWithAd({}, Bytes(15, 0), out).SameAs(ErrDecrypt()));
  // Had a failed attempt advanced the counter, one forged message would put the receiver out of
  // step and the genuine one below could no longer be opened.
  EXPECT_EQ(p.receive.Nonce(), 0u);
  ASSERT_FALSE(p.receive.DecryptWithAd({}, ct, out));
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

// 2^64-1 is reserved: the message with n = 2^64-2 is the last one, on
// both sides.
TEST(CipherStateTest, NonceExhaustionEndsBothDirections) {
  Pair p = keyedPair();
  // Jumps straight to the last usable value, 2^64-2; counting up to it is out of the question.
  p.send.SetNonce(kReservedNonce - 1);
  p.receive.SetNonce(kReservedNonce - 1);
  Bytes ct, out;
  ASSERT_FALSE(p.send.EncryptWithAd({}, Bytes{7}, ct));
  ASSERT_FALSE(p.receive.DecryptWithAd({}, ct, out));
  EXPECT_EQ(p.send.Nonce(), kReservedNonce);
  Bytes more;
  EXPECT_TRUE(p.send.EncryptWithAd({}, Bytes{8}, more).SameAs(ErrNonceExhausted()));
  EXPECT_TRUE(more.empty());
  EXPECT_TRUE(p.receive.DecryptWithAd({}, ct, out).SameAs(ErrNonceExhausted()));
  // A message someone sealed with the reserved nonce is never opened.
  auto reserved = crypto::AesGcmSeal(testKey(1), nonceOf(kReservedNonce), {}, Bytes{9});
  ASSERT_TRUE(reserved.ok());
  EXPECT_TRUE(p.receive.DecryptWithAd({}, *reserved, out).SameAs(ErrNonceExhausted()));
}

// REKEY(k) = the first 32 bytes of ENCRYPT(k, 2^64-1, empty, 32 zeros);
// n is kept.
TEST(CipherStateTest, RekeyFollowsTheFrameworkAndKeepsTheNonce) {
  Pair p = keyedPair();
  Bytes ct, out;
  // One message first brings both counters to 1, so that a rekey which reset the counter to 0
  // would be noticed.
  ASSERT_FALSE(p.send.EncryptWithAd({}, Bytes{1}, ct));
  ASSERT_FALSE(p.receive.DecryptWithAd({}, ct, out));

  ASSERT_FALSE(p.send.Rekey());
  EXPECT_EQ(p.send.Nonce(), 1u);
  auto block = crypto::AesGcmSeal(testKey(1), nonceOf(kReservedNonce), {}, Bytes(32, 0));
  ASSERT_TRUE(block.ok());
  // Sealing 32 zeros yields 48 bytes; the 16-byte tag at the end is not part of the new key.
  const Bytes next(block->begin(), block->begin() + 32);
  ct.clear();
  ASSERT_FALSE(p.send.EncryptWithAd({}, Bytes{2}, ct));
  auto want = crypto::AesGcmSeal(next, nonceOf(1), {}, Bytes{2});
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(Hex(ct), Hex(*want));

  // The side that did not rekey cannot read it; once it does, it can.
  out.clear();
  // This refusal leaves the receiver's counter at 1, so the same ciphertext opens once the
  // receiver has rekeyed too.
  EXPECT_TRUE(p.receive.DecryptWithAd({}, ct, out).SameAs(ErrDecrypt()));
  ASSERT_FALSE(p.receive.Rekey());
  ASSERT_FALSE(p.receive.DecryptWithAd({}, ct, out));
  EXPECT_EQ(out, Bytes{2});

  // Without a key there is nothing to derive the next one from, so this must be an error and not a
  // silent success.
  CipherState none;
  EXPECT_TRUE(none.Rekey());
}

TEST(CipherStateTest, MessagesLongerThanTheFrameworkBoundAreRefused) {
  Pair p = keyedPair();
  Bytes ct;
  // The bound applies to the sealed message, so the tag's size comes off the longest plaintext.
  ASSERT_FALSE(p.send.EncryptWithAd({}, Bytes(kMaxMessageSize - kTagSize), ct));
  EXPECT_EQ(ct.size(), kMaxMessageSize);
  Bytes out;
  ASSERT_FALSE(p.receive.DecryptWithAd({}, ct, out));
  Bytes over;
  EXPECT_TRUE(p.send.EncryptWithAd({}, Bytes(kMaxMessageSize - kTagSize + 1), over).SameAs(ErrMessageTooLarge()));
  EXPECT_TRUE(over.empty());
  // Only the accepted message used up a nonce; a refused one must not, or the ends would drift
  // apart.
  EXPECT_EQ(p.send.Nonce(), 1u);
  EXPECT_TRUE(p.receive.DecryptWithAd({}, Bytes(kMaxMessageSize + 1), out).SameAs(ErrMessageTooLarge()));
  CipherState none;
  EXPECT_TRUE(none.EncryptWithAd({}, Bytes(kMaxMessageSize + 1), over).SameAs(ErrMessageTooLarge()));
}

TEST(CipherStateTest, UnusableStateRefusesEverything) {
  // Differs from a fresh state, which passes text through in the clear: here an error is returned
  // and nothing reaches the output.
  CipherState c = CipherState::Unusable();
  Bytes out;
  EXPECT_TRUE(c.EncryptWithAd({}, Bytes{1}, out));
  EXPECT_TRUE(c.DecryptWithAd({}, Bytes{1}, out));
  EXPECT_TRUE(c.Rekey());
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace corvane::e2ee::noise
