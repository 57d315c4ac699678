// Fuzzes the image recognisers of media downloads: the format class, the
// WHATWG image sniffing, and the exact Base64 decoder of E2EE pointers. A
// format class implies an image sniff (except WebP without "VP"), and an
// accepted Base64 value encodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/media_download.h"
#include "core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string cls = bridge::mediaMimeClass(in);
  const std::string sniffed = bridge::sniffImageContentType(in);
  if (!cls.empty() && cls != "WEBP" && sniffed.empty()) std::abort();
  if (!sniffed.empty() && !sniffed.starts_with("image/")) std::abort();
  for (size_t n : {size_t{32}, size_t{0}, size / 2}) {
    auto b = bridge::decodeExactBase64(in, n);
    if (b.ok() && (b->size() != n || core::Base64Encode(*b) != in)) std::abort();
  }
  return 0;
}
