/*
 * Checks the Noise symmetric state against a model built beside it. The model keeps the running
 * hash and chaining key in local variables and advances them with bare SHA-256 and HMAC after the
 * object's own step, so a mismatch shows which step diverged. The order of steps matters, since
 * the hash and keys depend on what was mixed in before.
 */
#include "e2ee/noise/symmetric_state.h"

#include <gtest/gtest.h>

#include "e2ee/crypto/aes_gcm.h"
#include "e2ee/crypto/hash.h"
#include "e2ee/vector_files.h"

namespace corvane::e2ee::noise {
namespace {

using testing::Hex;

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Bytes cat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The framework's HKDF written out with HMAC, as its section 4.3 gives it.
std::pair<crypto::Digest32, crypto::Digest32> frameworkHkdf(std::span<const uint8_t> ck, std::span<const uint8_t> ikm) {
  // The chaining key is the HMAC key and the input material is the message. The second output also
  // covers the first, so the two differ although they share one temporary key.
  const crypto::Digest32 temp = crypto::HmacSha256(ck, ikm);
  const crypto::Digest32 o1 = crypto::HmacSha256(temp, Bytes{0x01});
  const crypto::Digest32 o2 = crypto::HmacSha256(temp, cat(o1, Bytes{0x02}));
  return {o1, o2};
}

TEST(SymmetricStateTest, ShortNamesArePaddedLongOnesHashed) {
  SymmetricState s("Noise_XX_25519_AESGCM_SHA256");
  // The name is 28 bytes, so the expected hash is those bytes followed by four zero bytes from the
  // value initialisation.
  crypto::Digest32 want{};
  const auto name = bytesOf("Noise_XX_25519_AESGCM_SHA256");
  std::copy(name.begin(), name.end(), want.begin());
  EXPECT_EQ(s.HandshakeHash(), want);
  EXPECT_FALSE(s.HasKey());

  // At 41 bytes this name exceeds the 32-byte digest, so it is hashed instead of padded.
  const std::string long_name = "Noise_XXfallback+psk0_25519_AESGCM_SHA256";
  SymmetricState l(long_name);
  EXPECT_EQ(l.HandshakeHash(), crypto::Sha256(bytesOf(long_name)));
}

// MixHash, MixKey, EncryptAndHash and Split checked step by step against
// the framework's definitions built from the bare primitives.
TEST(SymmetricStateTest, StepsMatchTheFrameworkDefinitions) {
  const std::string name = "Noise_NN_25519_AESGCM_SHA256";
  SymmetricState s(name);
  crypto::Digest32 h{};
  std::copy(name.begin(), name.end(), h.begin());
  // The chaining key starts equal to the hash but then moves separately: MixHash leaves it alone,
  // and MixKey replaces it. It has to be copied before the prologue is mixed in.
  crypto::Digest32 ck = h;

  s.MixHash(bytesOf("prologue"));
  h = crypto::Sha256(cat(h, bytesOf("prologue")));
  EXPECT_EQ(s.HandshakeHash(), h);

  // Without a key the payload is hashed in the clear.
  Bytes clear;
  ASSERT_FALSE(s.EncryptAndHash(bytesOf("hi"), clear));
  EXPECT_EQ(clear, Bytes({'h', 'i'}));
  h = crypto::Sha256(cat(h, bytesOf("hi")));
  EXPECT_EQ(s.HandshakeHash(), h);

  const Bytes ikm(32, 0x42);
  ASSERT_FALSE(s.MixKey(ikm));
  auto [ck1, k] = frameworkHkdf(ck, ikm);
  ck = ck1;
  EXPECT_TRUE(s.HasKey());

  Bytes ct;
  ASSERT_FALSE(s.EncryptAndHash(bytesOf("payload"), ct));
  // This is the first encryption under the new key, hence the zero nonce. The associated data is
  // the hash as it stood before the ciphertext is added, so h may be updated only after this call.
  auto want = crypto::AesGcmSeal(k, Bytes(12, 0), h, bytesOf("payload"));
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(Hex(ct), Hex(*want));
  h = crypto::Sha256(cat(h, ct));
  EXPECT_EQ(s.HandshakeHash(), h);

  auto split = s.Split();
  ASSERT_TRUE(split.ok());
  // Split derives both keys from the final chaining key with empty input material. Each resulting
  // cipher starts at nonce zero.
  auto [k1, k2] = frameworkHkdf(ck, {});
  Bytes c1, c2;
  ASSERT_FALSE(split->c1.EncryptWithAd({}, bytesOf("x"), c1));
  ASSERT_FALSE(split->c2.EncryptWithAd({}, bytesOf("x"), c2));
  EXPECT_EQ(Hex(c1), Hex(*crypto::AesGcmSeal(k1, Bytes(12, 0), {}, bytesOf("x"))));
  EXPECT_EQ(Hex(c2), Hex(*crypto::AesGcmSeal(k2, Bytes(12, 0), {}, bytesOf("x"))));
}

TEST(SymmetricStateTest, FailedDecryptionLeavesTheHashAlone) {
  SymmetricState a("Noise_NN_25519_AESGCM_SHA256"), b("Noise_NN_25519_AESGCM_SHA256");
  ASSERT_FALSE(a.MixKey(Bytes(32, 1)));
  ASSERT_FALSE(b.MixKey(Bytes(32, 1)));
  Bytes ct;
  ASSERT_FALSE(a.EncryptAndHash(bytesOf("secret"), ct));
  Bytes bad = ct;
  bad[0] ^= 1;
  const crypto::Digest32 before = b.HandshakeHash();
  Bytes out;
  EXPECT_TRUE(b.DecryptAndHash(bad, out).SameAs(ErrDecrypt()));
  EXPECT_EQ(b.HandshakeHash(), before);
  // The genuine ciphertext still opens after the failed attempt, which shows that the failure left
  // the nonce as well as the hash unchanged.
  ASSERT_FALSE(b.DecryptAndHash(ct, out));
  EXPECT_EQ(out, Bytes({'s', 'e', 'c', 'r', 'e', 't'}));
  EXPECT_EQ(a.HandshakeHash(), b.HandshakeHash());
}

}  // namespace
}  // namespace corvane::e2ee::noise
