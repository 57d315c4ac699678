#include "bridge/e2ee_image_sniff.h"

namespace corvane::bridge {

namespace {

uint8_t at(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }
uint32_t be16(std::string_view b, size_t i) { return (uint32_t{at(b, i)} << 8) | at(b, i + 1); }
uint32_t le16(std::string_view b, size_t i) { return uint32_t{at(b, i)} | (uint32_t{at(b, i + 1)} << 8); }
uint32_t le24(std::string_view b, size_t i) { return le16(b, i) | (uint32_t{at(b, i + 2)} << 16); }
uint32_t le32(std::string_view b, size_t i) { return le24(b, i) | (uint32_t{at(b, i + 3)} << 24); }
uint32_t be32(std::string_view b, size_t i) { return (be16(b, i) << 16) | be16(b, i + 2); }

ImageDimensions dims(int64_t w, int64_t h) { return {w, h, true}; }

// Start-of-frame markers: C0..CF except DHT (C4), JPG (C8) and DAC (CC).
bool isStartOfFrame(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// Markers that stand alone, without a length: SOI, EOI and RST0..RST7.
bool hasNoLength(uint8_t m) { return m == 0xD8 || m == 0xD9 || (m >= 0xD0 && m <= 0xD7); }

}  // namespace

ImageDimensions jpegDimensions(std::string_view b) {
  const size_t n = b.size();
  if (n < 4 || at(b, 0) != 0xFF || at(b, 1) != 0xD8) return {};
  size_t pos = 2;
  while (pos + 8 < n) {
    if (at(b, pos) != 0xFF) {
      ++pos;
      continue;
    }
    while (pos < n && at(b, pos) == 0xFF) ++pos;  // fill bytes
    if (pos >= n) return {};
    const uint8_t marker = at(b, pos);
    if (hasNoLength(marker)) {
      ++pos;
      continue;
    }
    if (n - pos < 3) return {};
    const uint32_t len = be16(b, pos + 1);
    if (len < 2) return {};
    const size_t next = pos + 1 + len;
    if (next > n) return {};
    if (isStartOfFrame(marker)) {
      // The segment holds precision, height, width (len > 6 keeps them
      // inside it, so inside the data).
      if (len <= 6) return {};
      return dims(be16(b, pos + 6), be16(b, pos + 4));
    }
    pos = next;
  }
  return {};
}

ImageDimensions webpDimensions(std::string_view b) {
  const size_t n = b.size();
  if (n < 20 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return {};
  uint64_t pos = 12;
  while (n - pos >= 8) {
    const std::string_view type = b.substr(pos, 4);
    const uint64_t size = le32(b, pos + 4);
    if (pos + 8 + size > n) return {};
    if (type == "VP8 ") {
      // Frame tag (3 bytes), start code 9D 01 2A, then 14-bit width and
      // height with two scale bits each.
      if (size < 10 || at(b, pos + 11) != 0x9D || at(b, pos + 12) != 0x01 || at(b, pos + 13) != 0x2A) return {};
      return dims(le16(b, pos + 14) & 0x3FFF, le16(b, pos + 16) & 0x3FFF);
    }
    if (type == "VP8L") {
      // Signature 0x2F, then width-1 and height-1 in 14 bits each.
      if (size < 5 || at(b, pos + 8) != 0x2F) return {};
      const uint32_t b1 = at(b, pos + 9), b2 = at(b, pos + 10), b3 = at(b, pos + 11), b4 = at(b, pos + 12);
      const int64_t w = ((b2 & 0x3F) * 256 + b1) + 1;
      const int64_t h = ((b2 >> 6) | (b3 * 4) | ((b4 & 0x0F) * 1024)) + 1;
      return dims(w, h);
    }
    if (type == "VP8X") {
      // Flags (1 byte), reserved (3), canvas width-1 and height-1 (24 bits).
      if (size < 10) return {};
      return dims(int64_t{le24(b, pos + 12)} + 1, int64_t{le24(b, pos + 15)} + 1);
    }
    pos += 8 + size + (size & 1);  // chunks are padded to even sizes
    if (pos > n) return {};
  }
  return {};
}

SniffedImage sniffImageOfClass(std::string_view cls, std::string_view b) {
  SniffedImage out;
  if (cls == "GIF") {
    if (b.size() <= 9) return out;
    out = {"image/gif", le16(b, 6), le16(b, 8), true};
  } else if (cls == "PNG") {
    if (b.size() <= 23) return out;
    out = {"image/png", be32(b, 16), be32(b, 20), true};
  } else if (cls == "JPEG") {
    auto d = jpegDimensions(b);
    if (d.found) out = {"image/jpeg", d.width, d.height, true};
  } else if (cls == "WEBP") {
    auto d = webpDimensions(b);
    if (d.found) out = {"image/webp", d.width, d.height, true};
  }
  return out;
}

}  // namespace corvane::bridge
