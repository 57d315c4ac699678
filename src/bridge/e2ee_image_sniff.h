// What an outbound E2EE image is, read from its first bytes: the MIME type
// and the pixel dimensions of GIF, PNG, JPEG and WebP images.
//
// Only headers are read: JPEG segments are skipped by their lengths up to
// the first frame header, WebP chunks by their sizes up to the first image
// chunk. Every read is bounded by the input; nothing allocates.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::bridge {

struct ImageDimensions {
  int64_t width = 0;
  int64_t height = 0;
  bool found = false;
};

struct SniffedImage {
  std::string mimeType;  // "image/gif", "image/png", "image/jpeg", "image/webp"
  int64_t width = 0;
  int64_t height = 0;
  bool recognised = false;
};

// The frame size of the first start-of-frame segment (baseline,
// progressive and the other coding processes), reached by walking the
// segments from the start of the image. Nothing when the data does not
// start with SOI, a segment is shorter than its header or runs past the
// end, or the data ends first.
ImageDimensions jpegDimensions(std::string_view bytes);

// The canvas size of the first "VP8 " (lossy), "VP8L" (lossless) or
// "VP8X" (extended) chunk of a RIFF WebP file; other chunks are skipped.
// Nothing when the header is missing, a chunk runs past the end, or the
// image chunk is malformed.
ImageDimensions webpDimensions(std::string_view bytes);

// The image read as the format class `mime_class` ("GIF", "PNG", "JPEG",
// "WEBP"; see mediaMimeClass); not recognised for any other class or when
// the header is too short to hold the dimensions.
SniffedImage sniffImageOfClass(std::string_view mime_class, std::string_view bytes);

// sniffImageOfClass over mediaMimeClass's class of the bytes.
SniffedImage sniffOutboundE2EEImage(std::string_view bytes);

}  // namespace corvane::bridge
