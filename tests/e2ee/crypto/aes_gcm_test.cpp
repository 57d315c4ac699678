/*
 * Tests AES-256-GCM both through the one-shot calls, which return a result, and through an
 * AesGcm256 object, which appends to a buffer of the caller's and returns an error that is false
 * on success. Published vectors fix the exact bytes; hand-made changes to one sealed message then
 * show that a failed open reports the authentication error and leaves the output as it was. Sealed
 * data is the ciphertext followed by its tag throughout.
 */
#include "e2ee/crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include "e2ee/vector_files.h"

namespace corvane::e2ee::crypto {
namespace {

using testing::Hex;
using testing::Unhex;

// Every Wycheproof case. Those with a 256-bit key and a 96-bit nonce (the
// only shape we build) must give exactly the expected ciphertext and tag
// and open again; modified tags must fail and give nothing. Every other
// shape must be refused outright, never answered with output.
TEST(AesGcmTest, WycheproofVerdictsMatch) {
  const auto file = testing::LoadVectors("wycheproof/aes_gcm_test.json");
  int seen = 0, ours = 0, ours_invalid = 0;
  testing::ForEachWycheproofCase(file, [&](const boost::json::object& group, const boost::json::object& t) {
    ++seen;
    const auto id = t.at("tcId").as_int64();
    const auto key = Unhex(t.at("key"));
    const auto iv = Unhex(t.at("iv"));
    const auto aad = Unhex(t.at("aad"));
    const auto msg = Unhex(t.at("msg"));
    auto sealed = Unhex(t.at("ct"));
    const auto tag = Unhex(t.at("tag"));
    // The vectors keep ciphertext and tag apart, but the functions under test take and return them
    // joined, tag last.
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    const bool valid = t.at("result").as_string() == "valid";
    const bool our_shape = group.at("keySize").as_int64() == 256 && group.at("ivSize").as_int64() == 96 &&
                           group.at("tagSize").as_int64() == 128;

    // Both directions run before the shape is looked at, because a refused shape must fail for
    // opening and for sealing alike.
    auto opened = AesGcmOpen(key, iv, aad, sealed);
    auto made = AesGcmSeal(key, iv, aad, msg);
    if (!our_shape) {
      EXPECT_FALSE(opened.ok()) << "tcId " << id;
      EXPECT_FALSE(made.ok()) << "tcId " << id;
      const core::Error& e = opened.error();
      // A case whose key and nonce are both of the wrong size expects the key error, so the key
      // size has to be checked first.
      EXPECT_TRUE(e.SameAs(key.size() != kAesGcmKeySize ? ErrAesGcmKeySize() : ErrAesGcmNonceSize()))
          << "tcId " << id << ": " << e.Text();
      return;
    }
    ++ours;
    if (valid) {
      ASSERT_TRUE(made.ok()) << "tcId " << id;
      EXPECT_EQ(Hex(*made), Hex(sealed)) << "tcId " << id;
      ASSERT_TRUE(opened.ok()) << "tcId " << id;
      EXPECT_EQ(Hex(*opened), Hex(msg)) << "tcId " << id;
    } else {
      ++ours_invalid;
      // A failed ASSERT here leaves only the lambda, not the test body, so the totals below are
      // still compared.
      ASSERT_FALSE(opened.ok()) << "tcId " << id;
      EXPECT_TRUE(opened.error().SameAs(ErrAesGcmAuth())) << "tcId " << id;
    }
  });
  // Comparing with the file's own total catches skipped cases, and the two checks after it keep
  // the test from passing when no case had our shape or none of those was invalid.
  EXPECT_EQ(seen, file.at("numberOfTests").as_int64());
  EXPECT_GT(ours, 0);
  EXPECT_GT(ours_invalid, 0);
}

// Test cases 13 and 14 of the GCM submission (McGrew and Viega; AES-256, zero key and
// nonce).
TEST(AesGcmTest, GcmSubmissionZeroKeyCases) {
  const std::vector<uint8_t> key(32), nonce(12), block(16);
  // With no plaintext the output is the tag alone, 16 bytes; the one-block case below gives 16
  // bytes of ciphertext and then 16 of tag.
  auto empty = AesGcmSeal(key, nonce, {}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(Hex(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  auto one = AesGcmSeal(key, nonce, {}, block);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(Hex(*one), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(AesGcmTest, AnyChangeFailsAndAppendsNothing) {
  const std::vector<uint8_t> key(32, 7), nonce(12, 1), ad = {'a', 'd'}, msg = {'h', 'e', 'l', 'l', 'o'};
  auto aead = AesGcm256::New(key);
  ASSERT_TRUE(aead.ok());
  core::Bytes sealed;
  ASSERT_FALSE(aead->Seal(nonce, ad, msg, sealed));
  ASSERT_EQ(sealed.size(), msg.size() + kAesGcmTagSize);

  struct Case {
    const char* name;
    std::vector<uint8_t> nonce, ad, sealed;
  };
  std::vector<Case> cases;
  // Five message bytes and a 16-byte tag make 21 positions, so the flips reach both the ciphertext
  // and the tag.
  for (size_t i = 0; i < sealed.size(); ++i) {
    auto s = sealed;
    s[i] ^= 0x01;
    cases.push_back({"flipped byte", nonce, ad, s});
  }
  auto other_nonce = nonce;
  other_nonce[11] ^= 1;
  cases.push_back({"other nonce", other_nonce, ad, sealed});
  cases.push_back({"other ad", nonce, {'a', 'e'}, sealed});
  cases.push_back({"no ad", nonce, {}, sealed});
  cases.push_back({"truncated", nonce, ad, std::vector<uint8_t>(sealed.begin(), sealed.end() - 1)});
  // Fifteen bytes cannot hold a tag, so this and the empty input test that the length is checked
  // before a tag is split off; both must give the same error as a wrong tag.
  cases.push_back({"shorter than a tag", nonce, ad, std::vector<uint8_t>(sealed.begin(), sealed.begin() + 15)});
  cases.push_back({"empty", nonce, ad, {}});
  for (const auto& c : cases) {
    // The buffer starts with content so that the check below notices both leftover plaintext and a
    // cleared or shortened buffer.
    core::Bytes out = {1, 2, 3};
    core::Error e = aead->Open(c.nonce, c.ad, c.sealed, out);
    EXPECT_TRUE(e.SameAs(ErrAesGcmAuth())) << c.name << ": " << e.Text();
    EXPECT_EQ(out, (core::Bytes{1, 2, 3})) << c.name;
  }
  // The unchanged input still opens with the same object after all those failures, and the
  // plaintext goes after the 9 already there.
  core::Bytes out = {9};
  ASSERT_FALSE(aead->Open(nonce, ad, sealed, out));
  EXPECT_EQ(out, (core::Bytes{9, 'h', 'e', 'l', 'l', 'o'}));
}

TEST(AesGcmTest, OtherKeyAndNonceSizesAreRefused) {
  for (size_t n : {0, 16, 24, 31, 33}) {
    EXPECT_TRUE(AesGcm256::New(std::vector<uint8_t>(n)).error().SameAs(ErrAesGcmKeySize())) << n;
  }
  auto aead = AesGcm256::New(std::vector<uint8_t>(32));
  ASSERT_TRUE(aead.ok());
  for (size_t n : {0, 8, 11, 13, 16}) {
    core::Bytes out;
    EXPECT_TRUE(aead->Seal(std::vector<uint8_t>(n), {}, {}, out).SameAs(ErrAesGcmNonceSize())) << n;
    EXPECT_TRUE(out.empty());
    // The input is exactly one tag long, so its length is acceptable and the nonce size is what
    // gets refused.
    EXPECT_TRUE(aead->Open(std::vector<uint8_t>(n), {}, std::vector<uint8_t>(16), out).SameAs(ErrAesGcmNonceSize()));
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace corvane::e2ee::crypto
