// Fuzzes the image recognisers of media downloads: the format class, the
// WHATWG image sniffing, and the exact Base64 decoder of E2EE pointers. A
// format class implies an image sniff (except WebP without "VP"), and an
// accepted Base64 value encodes back to itself. The same bytes then drive
// a bounded memory file through a sequence of operations (4 bytes each:
// operation, origin, a signed offset or size): it never holds more than its
// limit, its offset stays within 0 and the limit, and a refused operation
// changes nothing.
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

  constexpr int64_t kLimit = 64;
  bridge::boundedMemoryFile f(kLimit);
  char buf[80] = {};
  for (size_t i = 0; i + 4 <= size; i += 4) {
    const uint8_t op = data[i] % 7;
    const int whence = data[i + 1] % 4;
    const int64_t arg = static_cast<int8_t>(data[i + 2]) * (data[i + 3] % 3 == 2 ? int64_t{1} << 56 : 1);
    const size_t len = data[i + 3] % sizeof buf;
    const auto before = f.Bytes();
    const int64_t at = *f.Seek(0, 1);
    bool refused = false;
    switch (op) {
      case 0: refused = !f.WriteAt(buf, len, arg).ok(); break;
      case 1: refused = !f.Write(buf, len).ok(); break;
      case 2: refused = !f.ReadAt(buf, len, arg).ok(); break;
      case 3: refused = !f.Read(buf, len).ok(); break;
      case 4: refused = !f.Seek(arg, whence).ok(); break;
      case 5: refused = static_cast<bool>(f.Truncate(arg)); break;
      default: (void)f.Stat(); break;
    }
    const int64_t now = *f.Seek(0, 1);
    if (f.Stat().size > kLimit || now < 0 || now > kLimit) std::abort();
    if (refused && (f.Bytes() != before || now != at)) std::abort();
  }
  return 0;
}
