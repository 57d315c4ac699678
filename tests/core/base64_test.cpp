#include "core/base64.h"

#include <gtest/gtest.h>

#include <cstring>

namespace corvane::core {
namespace {

TEST(Base64Test, RfcVectorsRoundTrip) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(std::string_view(plain)), encoded);
    auto d = Base64Decode(encoded);
    ASSERT_TRUE(d.ok()) << encoded;
    EXPECT_EQ(std::string(d->begin(), d->end()), plain);
  }
  EXPECT_EQ(Base64Encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Base64Test, StrictDecoding) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zm9v=", "Zh==", "Zm9=", "Zm-v", "=Zm9", "Zg==Zg=="}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
  EXPECT_TRUE(Base64Decode("Zm9v\r\nYmFy").ok());
}

TEST(Base64URLTest, RfcVectorsWithoutPadding) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : vectors) {
    const Bytes in(plain, plain + std::strlen(plain));
    EXPECT_EQ(Base64URLEncode(in), encoded);
    auto d = Base64URLDecode(encoded);
    ASSERT_TRUE(d.ok()) << encoded;
    EXPECT_EQ(std::string(d->begin(), d->end()), plain);
  }
}

TEST(Base64URLTest, UsesTheURLAlphabet) {
  // 0xfb 0xff is "+/8=" in the standard alphabet.
  EXPECT_EQ(Base64URLEncode(Bytes{0xfb, 0xff}), "-_8");
  auto d = Base64URLDecode("-_8");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, (Bytes{0xfb, 0xff}));

  // A 32-byte identity key: 43 characters, no padding.
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xf0 + i);
  const std::string text = Base64URLEncode(key);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
  auto back = Base64URLDecode(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, key);
}

TEST(Base64URLTest, StrictDecoding) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"Zg==", "padding"},
      {"Zg=", "padding"},
      {"+/8", "standard alphabet"},
      {"Z", "length 1 modulo 4"},
      {"Zm9vY", "length 1 modulo 4"},
      {"Zh", "non-zero unused bits (one byte)"},
      {"Zm9", "non-zero unused bits (two bytes)"},
      {"Zm9v\nYmFy", "line break"},
      {"Zm 9v", "space"},
  };
  for (const auto& c : cases) EXPECT_FALSE(Base64URLDecode(c.text).ok()) << c.text << ": " << c.why;
}

}  // namespace
}  // namespace corvane::core
