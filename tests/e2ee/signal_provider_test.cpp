#include "e2ee/signal_provider.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::e2ee {
namespace {

core::Bytes hex(std::string_view h) {
  core::Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// NIST SP 800-38A, F.2.5 (CBC-AES256) and F.5.5 (CTR-AES256).
const char* kKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* kPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

TEST(SignalProviderTest, CbcMatchesNistVectorPlusOnePaddingBlock) {
  auto ct = ProviderEncrypt(SG_CIPHER_AES_CBC_PKCS5, hex(kKey), hex("000102030405060708090a0b0c0d0e0f"), hex(kPlain));
  ASSERT_TRUE(ct.ok()) << ct.error().Text();
  // The four NIST blocks, then the block of sixteen 0x10 padding bytes.
  EXPECT_EQ(*ct, hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"
                     "3f461796d6b0d6b2e0c2a72b4d80e644"));
  auto pt = ProviderDecrypt(SG_CIPHER_AES_CBC_PKCS5, hex(kKey), hex("000102030405060708090a0b0c0d0e0f"), *ct);
  ASSERT_TRUE(pt.ok());
  EXPECT_EQ(*pt, hex(kPlain));
}

TEST(SignalProviderTest, CtrMatchesNistVector) {
  const auto iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const auto want = hex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                        "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
  auto ct = ProviderEncrypt(SG_CIPHER_AES_CTR_NOPADDING, hex(kKey), iv, hex(kPlain));
  ASSERT_TRUE(ct.ok());
  EXPECT_EQ(*ct, want);
  auto pt = ProviderDecrypt(SG_CIPHER_AES_CTR_NOPADDING, hex(kKey), iv, want);
  ASSERT_TRUE(pt.ok());
  EXPECT_EQ(*pt, hex(kPlain));
}

TEST(SignalProviderTest, RefusesWhatItCannotDo) {
  const auto iv = hex("000102030405060708090a0b0c0d0e0f");
  // Unknown cipher, bad key and IV lengths, broken padding.
  EXPECT_FALSE(ProviderEncrypt(7, hex(kKey), iv, hex(kPlain)).ok());
  EXPECT_FALSE(ProviderEncrypt(SG_CIPHER_AES_CBC_PKCS5, hex("0011"), iv, hex(kPlain)).ok());
  EXPECT_FALSE(ProviderEncrypt(SG_CIPHER_AES_CBC_PKCS5, hex(kKey), hex("0011"), hex(kPlain)).ok());
  EXPECT_FALSE(ProviderDecrypt(SG_CIPHER_AES_CBC_PKCS5, hex(kKey), iv, hex(kPlain)).ok());
  EXPECT_FALSE(ProviderDecrypt(SG_CIPHER_AES_CBC_PKCS5, hex(kKey), iv, hex("00112233")).ok());
}

}  // namespace
}  // namespace corvane::e2ee
