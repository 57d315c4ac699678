// Decoding of compressed response bodies (Content-Encoding).
//
// The caller of the HTTP layer sends its own accept-encoding; whatever the
// server chose among gzip, deflate (zlib or raw), br and zstd, or a list of
// them applied in turn, is undone before the caller sees the body. Unknown
// codings and "identity" pass the bytes through. Output is bounded: a body
// whose decoded size would pass the limit fails as soon as it does, so a
// small compressed body cannot expand without bound in memory; so is the
// coded input.
//
// Thread-safety: a decoder belongs to one exchange.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane::httpclient {

class BodyDecoder {
 public:
  // A decoder for the Content-Encoding value `encoding` ("" for none) that
  // appends to `out`, which must stay alive, failing past `max_bytes` of
  // decoded output.
  BodyDecoder(std::string_view encoding, size_t max_bytes, std::string* out);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Decodes the next piece of the body received.
  core::Error Write(const char* data, size_t size);
  // The body has ended: a compressed stream must be complete.
  core::Error Finish();

  // Whether any decoding happens (false: identity).
  bool Decodes() const { return !stages_.empty(); }

  class Stage;

 private:
  core::Error append(const char* data, size_t size);
  core::Error push(size_t stage, const char* data, size_t size, bool end);

  size_t max_;
  size_t in_ = 0;
  std::string* out_;
  // In the order the bytes go through them: the last coding applied by the
  // server comes first.
  std::vector<std::unique_ptr<Stage>> stages_;
};

// "response body exceeds N bytes"
core::Error BodyTooLarge(size_t max_bytes);

}  // namespace corvane::httpclient
