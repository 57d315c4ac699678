/*
 * Checks the standard and URL base64 functions against short known vectors, a slow reference
 * encoder and malformed text. The vector and long-input tests encode first, compare the text, then
 * decode it and expect the original bytes. The strict tests ask only that decoding fails, not
 * which error comes back. The two decoders differ in more than their alphabet: the standard one
 * demands padding and accepts a CR LF between groups, while the URL one refuses both padding and
 * line breaks.
 */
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
  // The bits 11111011 11111111 split into 62, 63 and 60 (1111 plus two zero bits), so both
  // non-alphanumeric characters appear.
  EXPECT_EQ(Base64Encode(Bytes{0xfb, 0xff}), "+/8=");
}

// The encoder works in blocks of 3072 input bytes; lengths around the block
// edges and every byte value must give the same text as a plain bit-by-bit
// encoding, and decode back.
TEST(Base64Test, LongInputsAcrossBlockEdges) {
  auto reference = [](const Bytes& in) {
    static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t b : in) {
      acc = (acc << 8) | b;
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += kAlpha[(acc >> bits) & 63];
      }
    }
    // One leftover input byte leaves 2 bits, shifted up by 4; two leave 4 bits, shifted up by 2.
    // The zero bits fill the low end of the last character.
    if (bits > 0) out += kAlpha[(acc << (6 - bits)) & 63];
    while (out.size() % 4 != 0) out += '=';
    return out;
  };
  for (size_t n : {size_t{255}, size_t{3071}, size_t{3072}, size_t{3073}, size_t{3074}, size_t{6144}, size_t{6146},
                   size_t{100000}}) {
    Bytes in(n);
    // 131 is odd, so 256 successive indexes yield all 256 byte values; adding i >> 8 shifts the
    // pattern from one run of 256 to the next.
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    const std::string want = reference(in);
    EXPECT_EQ(Base64Encode(in), want) << n;
    std::string appended = "prefix";
    Base64EncodeAppend(appended, in.data(), in.size());
    EXPECT_EQ(appended, "prefix" + want) << n;
    EXPECT_EQ(appended.size(), 6 + Base64EncodedSize(n));
    auto back = Base64Decode(want);
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, in) << n;
    // With no '=' in the text, find returns npos and substr keeps the whole string.
    std::string url = want.substr(0, want.find('='));
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(Base64URLEncode(in), url) << n;
  }
}

TEST(Base64Test, StrictDecoding) {
  // "Zh==" fails on its spare bits: 'h' is 33, binary 100001, and its low four bits must be zero
  // when one byte is encoded.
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
  // The cast wraps after 16 bytes: 0xf0 to 0xff, then 0x00 to 0x0f.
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
