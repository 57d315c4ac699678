/*
 * Turns bytes into Base64 text and back, in the padded standard form and the unpadded URL-safe
 * form. Both encoders end in encodeInto, which reads tables built at compile time for each
 * alphabet; both decoders look characters up in a 256-entry table where -1 marks one outside the
 * alphabet. Decoding errors wrap a sentinel and name the input position.
 */
#include "core/base64.h"

#include <array>
#include <cstring>

namespace corvane::core {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> makeDecodeTable(const char* alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable(kAlphabet);
constexpr auto kURLDecode = makeDecodeTable(kURLAlphabet);

// The two characters of every 12-bit group, so that three bytes take two
// look-ups instead of four.
using PairTable = std::array<char, 2 * 4096>;
constexpr PairTable makePairTable(const char* alphabet) {
  PairTable t{};
  for (int v = 0; v < 4096; ++v) {
    t[2 * v] = alphabet[v >> 6];
    t[2 * v + 1] = alphabet[v & 63];
  }
  return t;
}
constexpr PairTable kPairs = makePairTable(kAlphabet);
constexpr PairTable kURLPairs = makePairTable(kURLAlphabet);

// Encodes into `o`, which has room for the padded size; returns the end
// (before the padding when `pad` is false).
char* encodeInto(char* o, const uint8_t* p, size_t n, const char* alphabet, const PairTable& table, bool pad) {
  const char* pairs = table.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    // Three bytes split into two 12-bit halves, each worth two characters: "Man" is 0x4d616e, so
    // 0x4d6 gives "TW" and 0x16e gives "Fu".
    std::memcpy(o, pairs + 2 * (v >> 12), 2);
    std::memcpy(o + 2, pairs + 2 * (v & 0xfff), 2);
    o += 4;
  }
  // One byte left over makes two characters and two bytes make three, with the missing low bits
  // zero: "M" gives "TQ", then "==" when padding is asked for.
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
    else if (pad) *o++ = '=';
    if (pad) *o++ = '=';
  }
  return o;
}

}  // namespace

size_t Base64EncodedSize(size_t n) { return (n + 2) / 3 * 4; }

void Base64EncodeAppend(std::string& out, const uint8_t* p, size_t n) {
  // Encoded through a small buffer and appended, so the output is written
  // once: resizing first would fill megabytes with zeros only to overwrite
  // them.
  constexpr size_t kChunkIn = 3 * 1024;
  // The input chunk is a multiple of three, so only the last chunk can end in padding; another
  // size could put "=" in the middle of the text.
  char chunk[kChunkIn / 3 * 4];
  out.reserve(out.size() + Base64EncodedSize(n));
  while (n > 0) {
    const size_t take = n < kChunkIn ? n : kChunkIn;
    char* end = encodeInto(chunk, p, take, kAlphabet, kPairs, true);
    out.append(chunk, static_cast<size_t>(end - chunk));
    p += take;
    n -= take;
  }
}

std::string Base64URLEncode(const uint8_t* data, size_t size) {
  std::string out(Base64EncodedSize(size), '\0');
  char* end = encodeInto(out.data(), data, size, kURLAlphabet, kURLPairs, false);
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

Result<Bytes> Base64URLDecode(std::string_view text) {
  static const Error& kIllegal = Error::Sentinel("illegal base64url data");
  // A single character past the last full group holds six bits, too few for a byte. Empty text
  // passes and decodes to no bytes.
  if (text.size() % 4 == 1) return Error::Wrapf(kIllegal, "at input byte {}", text.size() - 1);
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t v = kURLDecode[static_cast<uint8_t>(text[i])];
    if (v < 0) return Error::Wrapf(kIllegal, "at input byte {}", i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Fewer than eight bits stay behind after each character. For "TWE", T and W make 1238 in 12
    // bits: 77 goes out, 6 stays; E makes 388 in 10 bits: 97 goes out, 0 stays. "TWF" would leave
    // 1 and be refused below.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The bits left over must be zero, so that every byte string has exactly
  // one encoding.
  if (acc != 0) return Error::Wrapf(kIllegal, "at input byte {}", text.size() - 1);
  return out;
}

std::string Base64Encode(const uint8_t* data, size_t size) {
  std::string out;
  Base64EncodeAppend(out, data, size);
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  static const Error& kIllegal = Error::Sentinel("illegal base64 data");
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quad[4];
  int have = 0;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (pad > 0) {
      if (c != '=') return Error::Wrapf(kIllegal, "at input byte {}", i);
      ++pad;
      if (have + static_cast<int>(pad) > 4) return Error::Wrapf(kIllegal, "at input byte {}", i);
      continue;
    }
    if (c == '=') {
      // Padding needs at least two characters in its group, since one holds only six bits. It also
      // cannot follow a full group, because have is back at 0 then.
      if (have < 2) return Error::Wrapf(kIllegal, "at input byte {}", i);
      pad = 1;
      continue;
    }
    int8_t v = kDecode[static_cast<uint8_t>(c)];
    if (v < 0) return Error::Wrapf(kIllegal, "at input byte {}", i);
    quad[have++] = static_cast<uint32_t>(v);
    if (have == 4) {
      uint32_t w = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out.push_back(static_cast<uint8_t>(w >> 16));
      out.push_back(static_cast<uint8_t>(w >> 8));
      out.push_back(static_cast<uint8_t>(w));
      have = 0;
    }
  }
  if (pad > 0) {
    // A group cut short in its padding, such as "TQ=" with 2 + 1, is refused; past this check have
    // is 2 or 3.
    if (have + static_cast<int>(pad) != 4) return Error::Wrapf(kIllegal, "at input byte {}", text.size());
    if (have == 2) {
      // Two characters hold 12 bits for one byte, so the low four must be zero: "TQ==" passes with
      // Q = 16, "TR==" fails with R = 17.
      if (quad[1] & 0x0f) return Error::Wrapf(kIllegal, "at input byte {}", text.size());
      out.push_back(static_cast<uint8_t>((quad[0] << 2) | (quad[1] >> 4)));
    } else {
      // Three characters hold 18 bits for two bytes, which leaves two bits to check.
      if (quad[2] & 0x03) return Error::Wrapf(kIllegal, "at input byte {}", text.size());
      uint32_t w = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6);
      out.push_back(static_cast<uint8_t>(w >> 16));
      out.push_back(static_cast<uint8_t>(w >> 8));
    }
  } else if (have != 0) {
    return Error::Wrapf(kIllegal, "at input byte {}", text.size());
  }
  return out;
}

}  // namespace corvane::core
