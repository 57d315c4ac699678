// Fuzzes the outbound image header readers: JPEG segment walking, WebP
// chunk walking, and the per-class readers. Every reader must stay inside
// the input; dimensions are read from header fields of at most 16 bits
// (JPEG, lossy WebP 14, lossless WebP 14 plus one), 24 bits plus one (VP8X)
// or 32 bits (PNG).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/e2ee_image_sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::bridge;
  // A copy of exactly `size` bytes, so that a read past the end is caught.
  const std::string copy(reinterpret_cast<const char*>(data), size);
  const std::string_view in(copy);

  const ImageDimensions j = jpegDimensions(in);
  if (j.found && (j.width < 0 || j.width > 0xFFFF || j.height < 0 || j.height > 0xFFFF)) std::abort();
  if (j.found && (size < 4 || data[0] != 0xFF || data[1] != 0xD8)) std::abort();

  const ImageDimensions w = webpDimensions(in);
  if (w.found && (w.width < 0 || w.width > (1 << 24) || w.height < 0 || w.height > (1 << 24))) std::abort();
  if (w.found && size < 20) std::abort();

  for (std::string_view cls : {"GIF", "PNG", "JPEG", "WEBP", "BMP"}) {
    const SniffedImage s = sniffImageOfClass(cls, in);
    if (s.recognised && (s.mimeType.empty() || s.width < 0 || s.height < 0 || s.width > 0xFFFFFFFFll)) std::abort();
    if (cls == "BMP" && s.recognised) std::abort();
  }
  return 0;
}
