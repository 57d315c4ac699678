// Bitmap: the request bitmaps __dyn and __csr and their compressed text.
//
// While the messages page is parsed, BMap is a plain list of bit indices
// (appended in the order found, duplicates allowed). Update() turns indices
// into a dense 0/1 list; ToCompressedString() encodes the bits as the first
// bit, then the Elias gamma code of each run length, padded to a multiple of
// six and written six bits a character in the alphabet
// 0-9a-zA-Z-_ ({2,3} -> "90", {0} -> "M").
//
// Indices come from the page: a negative index is skipped, and an index
// above kMaxBitmapIndex is skipped too, so that no page can make the bitmap
// allocate without bound.
//
// JSON form: {"compressed_str": ...}; BMap is never serialised.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_record.h"

namespace corvane::crypto {

inline constexpr int64_t kMaxBitmapIndex = (int64_t{1} << 20) - 1;

struct Bitmap {
  std::vector<int64_t> BMap;
  std::string CompressedStr;

  // Sets the bits of `indices` (growing BMap with zeros as needed); clears a
  // computed CompressedStr when a bit changes from 0 to 1.
  void Update(const std::vector<int64_t>& indices);
  // Computes CompressedStr once (nothing for an empty bitmap) and returns it.
  const std::string& ToCompressedString();

  static constexpr auto JsonFields() {
    return std::make_tuple(core::JsonField("compressed_str", &Bitmap::CompressedStr));
  }
};

inline Bitmap NewBitmap() { return Bitmap{}; }

}  // namespace corvane::crypto
