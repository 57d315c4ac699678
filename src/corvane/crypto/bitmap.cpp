/*
 * Turns lists of bit indices into a dense vector of zeros and ones, then packs that vector into
 * text. Update sets bits and drops the cached text once a bit really changes. ToCompressedString
 * builds it again on the next call.
 */
#include "corvane/crypto/bitmap.h"

#include <algorithm>
#include <string_view>

namespace corvane::crypto {
namespace {

constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";

// n must be at least 1, since binary.size() - 1 would wrap at zero; run lengths start at 1. For
// example, 5 is 101 and becomes 00101.
void appendGamma(std::string& bits, uint64_t n) {
  std::string binary;
  while (n > 0) {
    binary.push_back(static_cast<char>('0' + (n & 1)));
    n >>= 1;
  }
  std::reverse(binary.begin(), binary.end());
  bits.append(binary.size() - 1, '0');
  bits += binary;
}

}  // namespace

void Bitmap::Update(const std::vector<int64_t>& indices) {
  int64_t max = -1;
  for (int64_t i : indices) {
    if (i >= 0 && i <= kMaxBitmapIndex) max = std::max(max, i);
  }
  if (max < 0) return;
  // Growth makes the highest new bit go from 0 to 1 below, so a longer map also loses its cached
  // text.
  if (static_cast<size_t>(max) >= BMap.size()) BMap.resize(static_cast<size_t>(max) + 1, 0);
  for (int64_t i : indices) {
    if (i < 0 || i > kMaxBitmapIndex) continue;
    int64_t& bit = BMap[static_cast<size_t>(i)];
    if (bit == 0 && !CompressedStr.empty()) CompressedStr.clear();
    bit = 1;
  }
}

const std::string& Bitmap::ToCompressedString() {
  if (BMap.empty() || !CompressedStr.empty()) return CompressedStr;
  std::string bits;
  bits.push_back(BMap[0] != 0 ? '1' : '0');
  uint64_t run = 1;
  bool value = BMap[0] != 0;
  for (size_t i = 1; i < BMap.size(); ++i) {
    bool b = BMap[i] != 0;
    if (b == value) {
      ++run;
      continue;
    }
    appendGamma(bits, run);
    value = b;
    run = 1;
  }
  // The last run has no value change after it to trigger the write inside the loop.
  appendGamma(bits, run);
  while (bits.size() % 6 != 0) bits.push_back('0');
  std::string out;
  out.reserve(bits.size() / 6);
  for (size_t i = 0; i < bits.size(); i += 6) {
    unsigned v = 0;
    for (size_t j = 0; j < 6; ++j) v = (v << 1) | static_cast<unsigned>(bits[i + j] - '0');
    out.push_back(kAlphabet[v]);
  }
  CompressedStr = std::move(out);
  return CompressedStr;
}

}  // namespace corvane::crypto
