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
      // As many stages as are undone, each kind once or more.
      {"gzip, deflate, br, zstd", Zstd(Brotli(Deflate(Gzip(plain), 15)))},
      {"gzip,gzip,gzip,gzip", Gzip(Gzip(Gzip(Gzip(plain))))},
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

// A list longer than the cap fails the body, however long it is, and costs
// nothing to turn down: the process once recursed a stack frame per coding.
TEST(BodyDecoderTest, LongCodingListsAreRefused) {
  const std::string plain = sample();
  std::string coded = plain;
  std::string list;
  for (int i = 0; i < 600; ++i) {
    coded = Gzip(coded);
    list += i ? ", gzip" : "gzip";
  }
  std::string out;
  EXPECT_EQ(decode(list, coded, 1 << 20, out).Text(), "content-encoding: more than 4 codings");
  EXPECT_TRUE(out.empty());
  out.clear();
  EXPECT_EQ(decode("gzip, br, zstd, deflate, gzip", "", 1000, out).Text(), "content-encoding: more than 4 codings");
  // Identity entries are no stages.
  out.clear();
  EXPECT_FALSE(decode("identity, gzip, identity, gzip, gzip, gzip, identity", Gzip(Gzip(Gzip(Gzip(plain)))), 1 << 20, out));
  EXPECT_EQ(out, plain);
  // A header of a quarter of a million commas is turned down without a
  // stage being built.
  std::string huge;
  while (huge.size() < 256 * 1024) huge += "br,";
  BodyDecoder d(huge, 1000, &out);
  EXPECT_FALSE(d.Decodes());
  EXPECT_EQ(d.Write("x", 1).Text(), "content-encoding: more than 4 codings");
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
                                        {"deflate", Deflate(zeros, 15)},
                                        // A stage in the middle expands: the next one reads it
                                        // a buffer at a time.
                                        {"gzip, br", Brotli(Gzip(zeros))},
                                        {"zstd, gzip, gzip", Gzip(Gzip(Zstd(zeros)))}}) {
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
