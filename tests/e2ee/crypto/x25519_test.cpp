#include "e2ee/crypto/x25519.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "e2ee/vector_files.h"

namespace corvane::e2ee::crypto {
namespace {

using testing::Hex;
using testing::Unhex;

std::array<uint8_t, 32> key32(std::string_view hex) {
  auto v = Unhex(hex);
  std::array<uint8_t, 32> k{};
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

// RFC 7748 section 5.2: two scalar multiplications, and the iterated one
// (k = u = 9, then k, u = X25519(k, u), k) after 1 and 1000 rounds.
TEST(X25519Test, Rfc7748ScalarMultiplication) {
  struct Case {
    const char *k, *u, *out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto out = X25519Agree(key32(c.k), Unhex(std::string_view(c.u)));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(Hex(out->span()), c.out);
  }
  std::array<uint8_t, 32> k{}, u{};
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    auto r = X25519Agree(k, u);
    ASSERT_TRUE(r.ok());
    u = k;
    std::copy(r->span().begin(), r->span().end(), k.begin());
    if (i == 1) {
      EXPECT_EQ(Hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(Hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748 section 6.1: Alice's and Bob's key pairs and their shared
// secret, computed from both ends.
TEST(X25519Test, Rfc7748DiffieHellman) {
  auto alice = X25519KeyPair::FromPrivate(key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = X25519KeyPair::FromPrivate(key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(Hex(alice.pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(bob.pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = X25519Agree(alice.priv.span(), bob.pub);
  auto ba = X25519Agree(bob.priv.span(), alice.pub);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(Hex(ab->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(Hex(ba->span()), Hex(ab->span()));
}

// Every Wycheproof case. Valid ones give the expected secret. Acceptable
// ones are public keys RFC 7748 still decodes (twist points, non-canonical
// encodings) and give the expected secret too, except those whose secret is
// all zero (low-order points), which we refuse.
TEST(X25519Test, WycheproofVerdictsMatch) {
  const auto file = testing::LoadVectors("wycheproof/x25519_test.json");
  int seen = 0, refused = 0;
  testing::ForEachWycheproofCase(file, [&](const boost::json::object&, const boost::json::object& t) {
    ++seen;
    const auto id = t.at("tcId").as_int64();
    const std::string verdict(t.at("result").as_string());
    const auto shared = Unhex(t.at("shared"));
    bool zero_flag = false;
    for (const auto& f : t.at("flags").as_array()) zero_flag |= f.as_string() == "ZeroSharedSecret";
    auto out = X25519Agree(key32(t.at("private").as_string()), Unhex(t.at("public")));
    ASSERT_NE(verdict, "invalid") << "tcId " << id << ": no invalid X25519 cases expected";
    if (zero_flag || std::all_of(shared.begin(), shared.end(), [](uint8_t b) { return b == 0; })) {
      ++refused;
      ASSERT_FALSE(out.ok()) << "tcId " << id;
      EXPECT_TRUE(out.error().SameAs(ErrZeroSharedSecret())) << "tcId " << id;
      return;
    }
    ASSERT_TRUE(out.ok()) << "tcId " << id << ": " << out.error().Text();
    EXPECT_EQ(Hex(out->span()), Hex(shared)) << "tcId " << id;
  });
  EXPECT_EQ(seen, file.at("numberOfTests").as_int64());
  EXPECT_GT(refused, 0);
}

TEST(X25519Test, PublicKeysOfOtherLengthsAreRefused) {
  std::array<uint8_t, 32> priv{};
  priv[0] = 1;
  for (size_t n : {0, 31, 33}) {
    std::vector<uint8_t> pub(n, 9);
    EXPECT_TRUE(X25519Agree(priv, pub).error().SameAs(ErrBadPublicKey()));
  }
}

TEST(X25519Test, GenerationDrawsTheWholePrivateKeyFromTheSource) {
  std::array<uint8_t, 32> drawn{};
  for (size_t i = 0; i < drawn.size(); ++i) drawn[i] = static_cast<uint8_t>(i + 1);
  auto kp = GenerateX25519KeyPair([&](std::span<uint8_t> out) {
    EXPECT_EQ(out.size(), 32u);
    std::copy(drawn.begin(), drawn.end(), out.begin());
    return core::Error();
  });
  ASSERT_TRUE(kp.ok());
  EXPECT_EQ(Hex(kp->priv.span()), Hex(drawn));
  EXPECT_EQ(kp->pub, X25519KeyPair::FromPrivate(drawn).pub);

  auto failed = GenerateX25519KeyPair([](std::span<uint8_t>) { return core::Error::New("no entropy"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "x25519 key generation: no entropy");

  auto a = GenerateX25519KeyPair();
  auto b = GenerateX25519KeyPair();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(Hex(a->priv.span()), Hex(b->priv.span()));
  auto ab = X25519Agree(a->priv.span(), b->pub);
  auto ba = X25519Agree(b->priv.span(), a->pub);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(Hex(ab->span()), Hex(ba->span()));
}

}  // namespace
}  // namespace corvane::e2ee::crypto
