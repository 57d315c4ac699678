/*
 * Tests HKDF with SHA-256 in its two steps, extraction of a key from the input and expansion of
 * that key to the wanted length, and as one call doing both. Hkdf comes in two forms: one fills a
 * buffer of the caller's and returns an error that is false on success, the other allocates the
 * output and returns a result. Published vectors fix the bytes, and the last test covers the exact
 * length limit.
 */
#include "e2ee/crypto/hkdf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "e2ee/vector_files.h"

namespace corvane::e2ee::crypto {
namespace {

using testing::Hex;
using testing::Unhex;

// Builds the runs of consecutive bytes that the RFC's inputs consist of. The values must stay
// within a byte: range(0xb0, 80) ends exactly at 0xff.
std::vector<uint8_t> range(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// RFC 5869 appendix A, cases 1 to 3 (SHA-256): the PRK of the extraction
// and the OKM of the expansion, separately and together.
TEST(HkdfTest, Rfc5869Cases) {
  // The lengths make expansion stop inside a block: 42 bytes are one block of 32 and 10 more, 82
  // are two blocks and 18. The third case has an empty salt and empty info.
  struct Case {
    std::vector<uint8_t> ikm, salt, info;
    size_t length;
    const char* prk;
    const char* okm;
  } cases[] = {
      {std::vector<uint8_t>(22, 0x0b), range(0x00, 13), range(0xf0, 10), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 80), range(0x60, 80), range(0xb0, 80), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::vector<uint8_t>(22, 0x0b), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SecretArray<32> prk = HkdfExtract(c.salt, c.ikm);
    EXPECT_EQ(Hex(prk.span()), c.prk);
    std::vector<uint8_t> okm(c.length);
    // Expansion starts from the key just extracted, so a mistake in the first step shows up in the
    // check above before it spoils this one.
    ASSERT_FALSE(HkdfExpand(prk.span(), c.info, okm));
    EXPECT_EQ(Hex(okm), c.okm);
    auto whole = Hkdf(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(Hex(whole->span()), c.okm);
  }
}

// Every Wycheproof case: valid ones give the expected output; an output
// longer than 255 blocks is refused and leaves nothing behind.
TEST(HkdfTest, WycheproofVerdictsMatch) {
  const auto file = testing::LoadVectors("wycheproof/hkdf_sha256_test.json");
  int seen = 0, invalid = 0;
  testing::ForEachWycheproofCase(file, [&](const boost::json::object&, const boost::json::object& t) {
    ++seen;
    const auto ikm = Unhex(t.at("ikm"));
    const auto salt = Unhex(t.at("salt"));
    const auto info = Unhex(t.at("info"));
    const size_t size = static_cast<size_t>(t.at("size").as_int64());
    const auto id = t.at("tcId").as_int64();
    // Filled with 0xAA rather than zeros, so that the all-zero check for refused lengths proves
    // the buffer was really wiped.
    std::vector<uint8_t> out(size, 0xAA);
    core::Error e = Hkdf(ikm, salt, info, out);
    // The allocating form runs on the same input, to show that both forms agree on the bytes and
    // on what they refuse.
    auto alloc = Hkdf(ikm, salt, info, size);
    if (t.at("result").as_string() == "valid") {
      ASSERT_FALSE(e) << "tcId " << id << ": " << e.Text();
      EXPECT_EQ(Hex(out), Hex(Unhex(t.at("okm")))) << "tcId " << id;
      ASSERT_TRUE(alloc.ok()) << "tcId " << id;
      EXPECT_EQ(Hex(alloc->span()), Hex(out)) << "tcId " << id;
    } else {
      ++invalid;
      EXPECT_TRUE(e.SameAs(ErrHkdfOutputTooLong())) << "tcId " << id << ": " << e.Text();
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) << "tcId " << id;
      EXPECT_FALSE(alloc.ok()) << "tcId " << id;
    }
  });
  EXPECT_EQ(seen, file.at("numberOfTests").as_int64());
  EXPECT_GT(invalid, 0);
}

TEST(HkdfTest, LongestOutputIsAcceptedAndOneMoreIsNot) {
  const std::vector<uint8_t> ikm(32, 1);
  // The limit is 255 blocks of 32 bytes, 8160 in all, because HKDF numbers its blocks with a
  // single byte starting at 1.
  std::vector<uint8_t> out(kHkdfMaxOutput);
  EXPECT_FALSE(Hkdf(ikm, {}, {}, out));
  out.resize(kHkdfMaxOutput + 1);
  EXPECT_TRUE(Hkdf(ikm, {}, {}, out).SameAs(ErrHkdfOutputTooLong()));
  auto prk = HkdfExtract({}, ikm);
  // Expansion called on its own has to enforce the limit too, as callers may reach it without
  // going through Hkdf.
  EXPECT_TRUE(HkdfExpand(prk.span(), {}, out).SameAs(ErrHkdfOutputTooLong()));
}

}  // namespace
}  // namespace corvane::e2ee::crypto
