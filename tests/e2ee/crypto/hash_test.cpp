/*
 * Tests SHA-256 and HMAC-SHA-256 against published values, and checks that the incremental hashers
 * agree with the one-shot functions. The HMAC tests also pin down which tag lengths the verifier
 * accepts: truncated tags count as valid down to a minimum, and anything shorter or longer than
 * that range fails.
 */
#include "e2ee/crypto/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "e2ee/vector_files.h"

namespace corvane::e2ee::crypto {
namespace {

using testing::Hex;
using testing::Unhex;

// The span borrows the characters without copying, so the string must outlive it; the callers here
// pass literals, whose closing zero byte is not included.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// FIPS 180-4 examples.
TEST(Sha256Test, PublishedExamples) {
  EXPECT_EQ(Hex(Sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha256(bytesOf("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256(bytesOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256Test, IncrementalEqualsOneShotAndRestartsAfterFinal) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  Sha256Hasher h;
  // Steps of 97 bytes do not line up with SHA-256's 64-byte blocks, so input has to be carried
  // over between updates. Ten full pieces cover 970 bytes and the last one has 30, which is why
  // the length is capped.
  for (size_t off = 0; off < data.size(); off += 97) h.Update(std::span(data).subspan(off, std::min<size_t>(97, data.size() - off)));
  EXPECT_EQ(h.Final(), Sha256(data));
  // The same object is used again with no reset in between: Final must leave it as good as new, or
  // the first message would leak into this digest.
  h.Update(bytesOf("abc"));
  EXPECT_EQ(h.Final(), Sha256(bytesOf("abc")));
}

// Every Wycheproof case: a valid tag is produced (truncated to the group's
// tag size) and verifies; a modified one never verifies.
TEST(HmacSha256Test, WycheproofVerdictsMatch) {
  const auto file = testing::LoadVectors("wycheproof/hmac_sha256_test.json");
  int valid = 0, invalid = 0;
  testing::ForEachWycheproofCase(file, [&](const boost::json::object& group, const boost::json::object& t) {
    const auto key = Unhex(t.at("key"));
    const auto msg = Unhex(t.at("msg"));
    const auto tag = Unhex(t.at("tag"));
    // The group gives the tag size in bits; 128, for example, means comparing the first 16 bytes
    // of the 32-byte digest.
    const size_t tag_bytes = static_cast<size_t>(group.at("tagSize").as_int64()) / 8;
    const std::string verdict(t.at("result").as_string());
    const auto id = t.at("tcId").as_int64();
    const bool verified = VerifyHmacSha256(key, msg, tag);
    if (verdict == "valid") {
      ++valid;
      Digest32 full = HmacSha256(key, msg);
      EXPECT_EQ(Hex(std::span<const uint8_t>(full).first(tag_bytes)), Hex(tag)) << "tcId " << id;
      EXPECT_TRUE(verified) << "tcId " << id;
      HmacSha256Hasher inc(key);
      // Feeding one byte at a time is the finest split possible; an empty message makes no Update
      // call at all, and Final must still match.
      for (uint8_t b : msg) inc.Update(std::span<const uint8_t>(&b, 1));
      EXPECT_EQ(inc.Final(), full) << "tcId " << id;
    } else {
      ++invalid;
      EXPECT_FALSE(verified) << "tcId " << id;
    }
  });
  EXPECT_EQ(valid + invalid, file.at("numberOfTests").as_int64());
  EXPECT_GT(invalid, 0);
}

// RFC 4231 test case 2 (a key shorter than the block).
TEST(HmacSha256Test, Rfc4231KeyJefe) {
  EXPECT_EQ(Hex(HmacSha256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HmacSha256Test, TagsOutsideTheAcceptedLengthsNeverVerify) {
  const auto key = bytesOf("key");
  const auto msg = bytesOf("message");
  Digest32 full = HmacSha256(key, msg);
  EXPECT_TRUE(VerifyHmacSha256(key, msg, full));
  // A prefix of kMinHmacTagSize bytes is the shortest that verifies; one byte less fails although
  // each of its bytes is right.
  EXPECT_TRUE(VerifyHmacSha256(key, msg, std::span<const uint8_t>(full).first(kMinHmacTagSize)));
  EXPECT_FALSE(VerifyHmacSha256(key, msg, std::span<const uint8_t>(full).first(kMinHmacTagSize - 1)));
  EXPECT_FALSE(VerifyHmacSha256(key, msg, {}));
  std::vector<uint8_t> longer(full.begin(), full.end());
  // The first 32 bytes still match, so this fails only if the extra length itself is rejected.
  longer.push_back(0);
  EXPECT_FALSE(VerifyHmacSha256(key, msg, longer));
}

}  // namespace
}  // namespace corvane::e2ee::crypto
