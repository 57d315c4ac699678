// Fuzzes the undoing of Content-Encoding: the coding list (up to the first
// newline) and the coded body after it, fed in pieces whose size the byte
// after the newline picks. The decoded body must stay within its bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/httpclient/content_decoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMax = 1 << 20;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl + 1 >= in.size()) return 0;
  const std::string_view encoding = in.substr(0, nl);
  const size_t piece = static_cast<unsigned char>(in[nl + 1]) * 64 + 1;
  const std::string_view body = in.substr(nl + 2);
  std::string out;
  corvane::httpclient::BodyDecoder d(encoding, kMax, &out);
  corvane::core::Error err;
  for (size_t i = 0; i < body.size() && !err; i += piece) err = d.Write(body.data() + i, std::min(piece, body.size() - i));
  if (!err) err = d.Finish();
  if (out.size() > kMax) std::abort();
  if (!d.Decodes() && !err && out != body) std::abort();  // identity passes bytes as they came
  return 0;
}
