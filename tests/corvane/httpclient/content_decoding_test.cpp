#include "corvane/httpclient/content_decoding.h"

#include <gtest/gtest.h>

#include "encoders.h"

namespace corvane::httpclient {
namespace {

using testing::Brotli;
using testing::Deflate;
using testing::Gzip;
using testing::Zstd;

// Feeds `coded` in pieces of `piece` bytes.
core::Error decode(const std::string& encoding, const std::string& coded, size_t max, std::string& out,
                   size_t piece = 1000) {
  BodyDecoder d(encoding, max, &out);
  for (size_t i = 0; i < coded.size(); i += piece) {
    if (core::Error e = d.Write(coded.data() + i, std::min(piece, coded.size() - i))) return e;
  }
  return d.Finish();
}

std::string sample() {
  std::string s;
  for (int i = 0; i < 5000; ++i) s += "line " + std::to_string(i) + " of the answer\n";
  return s;
}

TEST(BodyDecoderTest, DecodesEveryCodingAndChains) {
  const std::string plain = sample();
  struct Case {
    std::string encoding;
    std::string coded;
  } cases[] = {
      {"", plain},
      {"identity", plain},
      {"gzip", Gzip(plain)},
      {"x-gzip", Gzip(plain)},
      {"gzip", Gzip(plain.substr(0, 100)) + Gzip(plain.substr(100))},  // two members
      {"deflate", Deflate(plain, 15)},
      {"deflate", Deflate(plain, -15)},  // raw, as some servers send it
      {"br", Brotli(plain)},
      {"zstd", Zstd(plain)},
      {"ZSTD", Zstd(plain)},
      // Applied in order gzip then br: decoded br first.
      {"gzip, br", Brotli(Gzip(plain))},
      {"identity, zstd", Zstd(plain)},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      std::string out;
      core::Error e = decode(c.encoding, c.coded, 1 << 20, out, piece);
      ASSERT_FALSE(e) << c.encoding << " piece " << piece << ": " << e.Text();
      EXPECT_EQ(out, plain) << c.encoding << " piece " << piece;
    }
  }
}

TEST(BodyDecoderTest, UnknownCodingPassesThrough) {
  std::string coded = Gzip("abc");
  std::string out;
  ASSERT_FALSE(decode("gzip, compress", coded, 1000, out));
  EXPECT_EQ(out, coded);
}

TEST(BodyDecoderTest, DamagedOrTruncatedBodiesFail) {
  const std::string plain = sample();
  struct Case {
    std::string encoding;
    std::string coded;
    std::string want_prefix;
  } cases[] = {
      {"gzip", Gzip(plain).substr(0, 200), "gzip: unexpected end of compressed body"},
      {"gzip", "not gzip at all", "gzip: invalid compressed data"},
      {"br", Brotli(plain).substr(0, 50), "br: unexpected end of compressed body"},
      {"br", std::string(64, '\xff'), "br: invalid compressed data"},
      {"zstd", Zstd(plain).substr(0, 60), "zstd: unexpected end of compressed body"},
      {"zstd", "no frame here", "zstd: "},
  };
  for (const auto& c : cases) {
    std::string out;
    core::Error e = decode(c.encoding, c.coded, 1 << 20, out);
    ASSERT_TRUE(e) << c.encoding;
    EXPECT_EQ(e.Text().rfind(c.want_prefix, 0), 0u) << e.Text();
  }
  // An empty body (a HEAD answer, say) with a coding is no error.
  std::string out;
  EXPECT_FALSE(decode("gzip", "", 10, out));
}

// A few kilobytes that expand to 64 MiB stop at the limit, whatever the
// coding, without the whole expansion ever being held.
TEST(BodyDecoderTest, ExpansionStopsAtTheLimit) {
  const std::string zeros(64 << 20, '\0');
  const size_t limit = 1 << 20;
  for (const auto& [encoding, coded] : {std::pair<std::string, std::string>{"gzip", Gzip(zeros)},
                                        {"br", Brotli(zeros)},
                                        {"zstd", Zstd(zeros)},
                                        {"deflate", Deflate(zeros, 15)}}) {
    ASSERT_LT(coded.size(), limit) << encoding;
    std::string out;
    core::Error e = decode(encoding, coded, limit, out);
    EXPECT_EQ(e.Text(), "response body exceeds 1048576 bytes") << encoding;
    EXPECT_LE(out.size(), limit) << encoding;
  }
  // The coded bytes count against the limit too.
  std::string out;
  EXPECT_EQ(decode("", std::string(2000, 'x'), 1000, out).Text(), "response body exceeds 1000 bytes");
}

}  // namespace
}  // namespace corvane::httpclient
