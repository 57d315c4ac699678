// Decoding of compressed response bodies (Content-Encoding).
//
// The caller of the HTTP layer sends its own accept-encoding; whatever the
// server chose among gzip, deflate (zlib or raw), br and zstd, or a list of
// them applied in turn, is undone before the caller sees the body. Unknown
// codings and "identity" pass the bytes through. A list of more than
// kMaxContentCodings codings fails the body. Output is bounded: a body
// whose decoded size would pass the limit fails as soon as it does, so a
// small compressed body cannot expand without bound in memory; so is the
// coded input. The stages run in one loop, each with a fixed buffer, so
// neither the stack nor the memory grows with the length of the list or
// the expansion of a stage.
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

// Servers apply one coding, rarely two; browsers undo a short list only.
// Each stage may hold a window of up to 16 MiB (br) or 8 MiB (zstd), so the
// cap also bounds what one answer can make us allocate.
inline constexpr size_t kMaxContentCodings = 4;

class BodyDecoder {
 public:
  // A decoder for the Content-Encoding value `encoding` ("" for none) that
  // appends to `out`, which must stay alive, failing past `max_bytes` of
  // decoded output. With `keep_prefix`, the output stops at its first
  // `max_bytes` bytes and Write answers ErrBodyLimitReached() once it holds
  // them; the coded input is then not bounded (it is read only until the
  // output is full).
  BodyDecoder(std::string_view encoding, size_t max_bytes, std::string* out, bool keep_prefix = false);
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
  core::Error run(const char* data, size_t size, bool end);

  size_t max_;
  bool keep_prefix_ = false;
  size_t in_ = 0;
  std::string* out_;
  // Set for a list that is refused, and after any failure: every later
  // call returns it.
  core::Error err_;
  // In the order the bytes go through them: the last coding applied by the
  // server comes first. Stage i writes into buffers_[i], which stage i + 1
  // reads.
  std::vector<std::unique_ptr<Stage>> stages_;
  std::vector<std::unique_ptr<char[]>> buffers_;
};

// "response body exceeds N bytes"
core::Error BodyTooLarge(size_t max_bytes);
// "response body limit reached": a keep_prefix decoder is full.
const core::Error& ErrBodyLimitReached();

}  // namespace corvane::httpclient
