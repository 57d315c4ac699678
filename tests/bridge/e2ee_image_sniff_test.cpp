// The outbound image sniffers: format class to MIME type and dimensions,
// JPEG segment walking, the three WebP forms, and truncated headers.
#include "bridge/e2ee_image_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::bridge {
namespace {

// Takes int because values such as 0xFF would be a narrowing error in a list of signed char.
// Appending byte by byte keeps embedded zeros, which a C string would cut off.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s += static_cast<char>(c);
  return s;
}
// Big-endian, as JPEG stores its lengths and dimensions; the little-endian helpers below serve GIF
// and WebP.
std::string be16(int v) { return bytes({(v >> 8) & 0xFF, v & 0xFF}); }
std::string le16(int v) { return bytes({v & 0xFF, (v >> 8) & 0xFF}); }
std::string le32(uint32_t v) { return bytes({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)}); }

// A segment: marker, length (counting itself), payload.
std::string segment(int marker, const std::string& payload) {
  // The added 2 covers the length field itself but not the marker, so a payload of 4 bytes is
  // written with length 6.
  return bytes({0xFF, marker}) + be16(static_cast<int>(payload.size()) + 2) + payload;
}
// A frame header segment of `width` x `height`, three components.
std::string sof(int marker, int width, int height) {
  // Height comes before width. The payload is 15 bytes, so the length reads 17 (0x11) and the
  // whole segment takes 19 bytes, a figure the prefix test relies on.
  return segment(marker, bytes({8}) + be16(height) + be16(width) + bytes({3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
}
const std::string kSOI = bytes({0xFF, 0xD8});
const std::string kEOI = bytes({0xFF, 0xD9});
// The explicit count of 5 keeps the zero byte that ends the identifier.
std::string jfif() { return segment(0xE0, std::string("JFIF\0", 5) + bytes({1, 1, 0, 0, 1, 0, 1, 0, 0})); }
std::string dqt() { return segment(0xDB, bytes({0}) + std::string(64, '\x10')); }
// 0xC4 lies among the frame header markers without being one, as does 0xCC in the table below. A
// walker that accepted the whole range would read dimensions out of a Huffman table.
std::string dht() { return segment(0xC4, bytes({0}) + std::string(16, '\x01') + std::string(16, '\x02')); }
// An EXIF block large enough that a byte scan would find stray 0xFF C0
// inside it: the walker must skip it by its length.
std::string exif() {
  std::string tiff = std::string("Exif\0\0", 6) + "MM" + bytes({0, 42, 0, 0, 0, 8});
  tiff += bytes({0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x01, 0x00, 0x01});  // looks like a 1x1 frame header
  tiff += std::string(300, '\x00');
  return segment(0xE1, tiff);
}
std::string scanTail() { return segment(0xDA, bytes({3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0})) + std::string(32, '\x55') + kEOI; }

// w and h matter only when found is true; rows that expect nothing put zeros there.
struct DimensionsCase {
  const char* name;
  std::string data;
  int64_t w, h;
  bool found;
};

// The reader is passed in, so JPEG and WebP share one loop, and N is deduced from the array so
// that no row count has to be maintained.
template <size_t N>
void expectDimensions(ImageDimensions (*read)(std::string_view), const DimensionsCase (&cases)[N]) {
  for (const DimensionsCase& c : cases) {
    auto d = read(c.data);
    EXPECT_EQ(d.found, c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(d.width, c.w) << c.name;
      EXPECT_EQ(d.height, c.h) << c.name;
    }
  }
}

// Several failing rows end in 20 spare bytes, so that the tested rule rejects them and not a mere
// lack of data. A length below two cannot even cover its own field, and 0x4000 claims 16384 bytes
// where about 20 remain.
TEST(JpegDimensions, Table) {
  const std::string baseline = kSOI + jfif() + dqt() + sof(0xC0, 640, 480) + dht() + scanTail();
  const DimensionsCase cases[] = {
      {"baseline", baseline, 640, 480, true},
      {"progressive", kSOI + jfif() + dqt() + sof(0xC2, 1920, 1080) + dht() + scanTail(), 1920, 1080, true},
      {"extended sequential", kSOI + sof(0xC1, 3, 2) + scanTail(), 3, 2, true},
      {"lossless", kSOI + sof(0xC3, 7, 9) + scanTail(), 7, 9, true},
      {"arithmetic progressive", kSOI + sof(0xCA, 10, 11) + scanTail(), 10, 11, true},
      {"EXIF before the frame", kSOI + exif() + dqt() + sof(0xC0, 4032, 3024) + scanTail(), 4032, 3024, true},
      {"tables before the frame", kSOI + dht() + segment(0xCC, bytes({0, 0})) + sof(0xC0, 12, 34) + scanTail(), 12,
       34, true},
      {"fill bytes before a marker", kSOI + bytes({0xFF, 0xFF, 0xFF}) + jfif() + sof(0xC0, 5, 6) + scanTail(), 5, 6,
       true},
      {"restart markers stand alone", kSOI + bytes({0xFF, 0xD0, 0xFF, 0xD7}) + sof(0xC0, 8, 1) + scanTail(), 8, 1,
       true},
      {"a stray byte between segments", kSOI + bytes({0x00}) + sof(0xC0, 9, 9) + scanTail(), 9, 9, true},
      {"zero dimensions are reported", kSOI + sof(0xC0, 0, 0) + scanTail(), 0, 0, true},
      {"largest dimensions", kSOI + sof(0xC0, 65535, 65535) + scanTail(), 65535, 65535, true},
      {"no frame header before the end", kSOI + jfif() + dqt() + dht() + kEOI + std::string(20, '\0'), 0, 0, false},
      {"not SOI", bytes({0xFF, 0xD9}) + sof(0xC0, 1, 1) + scanTail(), 0, 0, false},
      {"shorter than four bytes", bytes({0xFF, 0xD8, 0xFF}), 0, 0, false},
      {"frame header too short", kSOI + segment(0xC0, bytes({8, 0, 1, 0})) + std::string(20, '\0'), 0, 0, false},
      {"length below two", kSOI + bytes({0xFF, 0xE0, 0x00, 0x01}) + std::string(20, '\0'), 0, 0, false},
      {"segment past the end", kSOI + bytes({0xFF, 0xE0, 0x40, 0x00}) + std::string(20, '\0'), 0, 0, false},
      {"ends in fill bytes", kSOI + jfif() + std::string(12, '\xFF'), 0, 0, false},
  };
  expectDimensions(jpegDimensions, cases);
}

// Every prefix of a good JPEG that stops inside the frame header finds
// nothing and reads nothing beyond the prefix (ASan checks the reads:
// each prefix lives in its own allocation).
TEST(JpegDimensions, TruncatedPrefixes) {
  const std::string full = kSOI + exif() + dqt() + sof(0xC0, 640, 480) + scanTail();
  // 01 E0 is the height 480. It is part of the pattern because the EXIF block holds the same first
  // five bytes followed by 00 01, and a shorter pattern would find that decoy first.
  const size_t sof_at = full.find(std::string("\xFF\xC0\x00\x11\x08\x01\xE0", 7));
  ASSERT_NE(sof_at, std::string::npos);
  // Marker 2, length 2 and payload 15 bytes make 19.
  const size_t sof_end = sof_at + 19;
  for (size_t n = 0; n < full.size(); ++n) {
    std::string prefix = full.substr(0, n);
    auto d = jpegDimensions(prefix);
    if (n < sof_end) EXPECT_FALSE(d.found) << n;
    // Beyond the frame header either answer is accepted, but a reported width must be 640. The
    // decoy would give 1.
    if (d.found) EXPECT_EQ(d.width, 640) << n;
  }
  EXPECT_TRUE(jpegDimensions(full).found);
}

// The RIFF size counts the four bytes of "WEBP" and the chunks, but not the eight bytes before
// them.
std::string riff(const std::string& chunks) {
  return "RIFF" + le32(static_cast<uint32_t>(chunks.size() + 4)) + "WEBP" + chunks;
}
// The size field leaves out the padding: a payload of 7 bytes is written with size 7 and occupies
// 8. A reader has to round up to reach the next chunk.
std::string chunk(const std::string& type, const std::string& payload) {
  std::string c = type + le32(static_cast<uint32_t>(payload.size())) + payload;
  if (payload.size() % 2) c += '\0';
  return c;
}
// Lossy: frame tag, start code, 14-bit sizes with scale bits.
std::string vp8(int w, int h, int scale_bits = 0) {
  // The top two bits of each 16-bit field hold the scale. Width 300 with scale 3 is stored as
  // 49452, and the reader must mask to 14 bits to get 300 back.
  return chunk("VP8 ", bytes({0x30, 0x01, 0x00, 0x9D, 0x01, 0x2A}) + le16(w | (scale_bits << 14)) +
                           le16(h | (scale_bits << 14)) + std::string(8, '\0'));
}
// Lossless: signature, then width-1 and height-1 in 14 bits each.
std::string vp8l(int w, int h) {
  // 400 x 301 is packed as 399 + 300 * 16384 = 4915599. At 16384 both fields are 16383, which
  // fills all 28 bits.
  const uint32_t v = uint32_t(w - 1) | (uint32_t(h - 1) << 14);
  return chunk("VP8L", bytes({0x2F}) + le32(v) + std::string(4, '\0'));
}
// Extended: flags, reserved, canvas width-1 and height-1 in 24 bits.
std::string vp8x(int w, int h) {
  // Three bytes per side allow sizes beyond 16 bits: 70000 is stored as 69999, bytes 6F 11 01.
  auto le24 = [](int v) { return bytes({v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF}); };
  return chunk("VP8X", bytes({0x10, 0, 0, 0}) + le24(w - 1) + le24(h - 1));
}

// The row with raw bytes checks the byte order by hand: 7F 02 00 is 639, plus one is 640. The huge
// chunk size guards the offset arithmetic, since adding 0xFFFFFFFF in 32 bits would wrap round.
TEST(WebpDimensions, Table) {
  const DimensionsCase cases[] = {
      {"lossy", riff(vp8(550, 368)), 550, 368, true},
      {"lossy scale bits cleared", riff(vp8(300, 200, 3)), 300, 200, true},
      {"lossless", riff(vp8l(400, 301)), 400, 301, true},
      {"lossless largest", riff(vp8l(16384, 16384)), 16384, 16384, true},
      {"extended", riff(vp8x(1024, 768) + vp8(1024, 768)), 1024, 768, true},
      {"extended width bytes 7F 02 00", riff(chunk("VP8X", bytes({0, 0, 0, 0, 0x7F, 0x02, 0x00, 0x1F, 0, 0}))), 640,
       32, true},
      {"extended beyond 16 bits", riff(vp8x(70000, 1)), 70000, 1, true},
      {"unknown chunk skipped", riff(chunk("ICCP", std::string(20, 'x')) + vp8l(2, 3)), 2, 3, true},
      {"odd chunk padded", riff(chunk("EXIF", std::string(7, 'x')) + vp8(5, 6)), 5, 6, true},
      {"lossy bad start code", riff(chunk("VP8 ", bytes({0x30, 1, 0, 0x9D, 0x01, 0x2B}) + std::string(12, '\0'))), 0,
       0, false},
      {"lossy too short", riff(chunk("VP8 ", std::string(9, '\0')) + std::string(20, '\0')), 0, 0, false},
      {"lossless bad signature", riff(chunk("VP8L", bytes({0x2E, 0, 0, 0, 0}))), 0, 0, false},
      {"extended too short", riff(chunk("VP8X", std::string(9, '\0')) + std::string(10, '\0')), 0, 0, false},
      {"chunk past the end", "RIFF" + le32(100) + "WEBP" + "ICCP" + le32(16) + std::string(8, '\0'), 0, 0, false},
      {"chunk size huge", "RIFF" + le32(100) + "WEBP" + "ICCP" + le32(0xFFFFFFFF) + std::string(8, '\0'), 0, 0,
       false},
      {"no image chunk", riff(chunk("ICCP", std::string(8, 'x')) + chunk("EXIF", std::string(4, 'y'))), 0, 0, false},
      {"not WEBP", "RIFF" + le32(20) + "WAVE" + vp8(1, 1), 0, 0, false},
      {"shorter than 20 bytes", riff("VP8L" + le32(5)), 0, 0, false},
  };
  expectDimensions(webpDimensions, cases);
}

TEST(WebpDimensions, TruncatedPrefixesFindNothing) {
  for (const std::string& full : {riff(vp8(550, 368)), riff(vp8l(400, 301)), riff(vp8x(1024, 768))}) {
    // Only the chunk's own bytes count; its padding byte may be missing.
    const size_t chunk_end = 20 + (uint8_t(full[16]) | uint8_t(full[17]) << 8);
    // The 20 is the 12-byte RIFF header plus the 8-byte chunk header. The lossless payload has 9
    // bytes, so the chunk ends at 29 while the file has 30, and the prefix of 29 bytes must
    // already succeed.
    for (size_t n = 0; n < full.size(); ++n) {
      std::string prefix = full.substr(0, n);
      EXPECT_EQ(webpDimensions(prefix).found, n >= chunk_end) << n;
    }
  }
}

std::string png(uint32_t w, uint32_t h) {
  auto be32 = [](uint32_t v) { return bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}); };
  // Stops after the 13 bytes of IHDR data, without a checksum. Width starts at offset 16 and
  // height at 20, so 24 bytes are enough to read both.
  return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + bytes({8, 6, 0, 0, 0});
}

// A known signature is not enough: a JPEG without a frame header or a WebP without an image chunk
// counts as unrecognised, because no dimensions can be given.
TEST(SniffOutboundE2EEImage, Table) {
  struct Case {
    const char* name;
    std::string data;
    const char* mime;
    // 64 bits are needed for the largest PNG row, whose width of 4294967295 does not fit a signed
    // 32-bit integer.
    int64_t w, h;
  };
  const Case cases[] = {
      {"GIF87a 320x200", "GIF87a" + le16(320) + le16(200) + bytes({0}), "image/gif", 320, 200},
      {"GIF89a", "GIF89a" + le16(1) + le16(65535) + bytes({0, 0, 0}), "image/gif", 1, 65535},
      {"GIF of 9 bytes", "GIF89a" + le16(1) + bytes({1}), nullptr, 0, 0},
      {"PNG", png(10000, 10000), "image/png", 10000, 10000},
      {"PNG largest", png(0xFFFFFFFF, 1), "image/png", 0xFFFFFFFFll, 1},
      {"PNG of 20 bytes", png(5, 5).substr(0, 20), nullptr, 0, 0},
      {"PNG of 24 bytes", png(5, 6).substr(0, 24), "image/png", 5, 6},
      {"JPEG", kSOI + sof(0xC2, 33, 44) + scanTail(), "image/jpeg", 33, 44},
      {"JPEG without frame", kSOI + jfif() + kEOI + std::string(10, '\0'), nullptr, 0, 0},
      {"WebP", riff(vp8x(640, 480)), "image/webp", 640, 480},
      {"WebP without image chunk", riff(chunk("ICCP", std::string(8, 'x'))), nullptr, 0, 0},
      {"BMP", "BM" + std::string(60, '\0'), nullptr, 0, 0},
      {"empty", "", nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SniffedImage s = sniffOutboundE2EEImage(c.data);
    EXPECT_EQ(s.recognised, c.mime != nullptr) << c.name;
    // Has to come before the MIME comparison, since comparing a string with a null pointer is
    // undefined.
    if (!c.mime) continue;
    EXPECT_EQ(s.mimeType, c.mime) << c.name;
    EXPECT_EQ(s.width, c.w) << c.name;
    EXPECT_EQ(s.height, c.h) << c.name;
  }
}

TEST(SniffImageOfClass, ClassDecidesTheReader) {
  // A PNG read as a GIF class takes the GIF offsets; an unknown class reads
  // nothing.
  const std::string p = png(7, 8);
  // Only the MIME type is compared, as the dimensions read this way would come from PNG signature
  // bytes and mean nothing.
  EXPECT_EQ(sniffImageOfClass("GIF", p).mimeType, "image/gif");
  EXPECT_FALSE(sniffImageOfClass("BMP", p).recognised);
  EXPECT_FALSE(sniffImageOfClass("", p).recognised);
}

}  // namespace
}  // namespace corvane::bridge
