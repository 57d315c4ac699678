// Fuzzes the reading of one HTTP/1.1 response as a connection delivers it:
// status line and fields, Content-Length, chunked framing with extensions
// and trailers, bodies that run to the end of the connection, interim 1xx
// answers, HEAD, and the bounds on what is held. The first byte says how
// the rest arrives: bits 0-5 the piece size less one, bit 6 a HEAD request,
// bit 7 the connection ending after the last byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvane/httpclient/h1_response.h"

namespace {

using corvane::httpclient::H1ResponseReader;

struct Sink final : H1ResponseReader::Handler {
  void OnHead(int, int version, corvane::types::Headers) override {
    if (heads++ != 0 || (version != 10 && version != 11)) std::abort();
  }
  corvane::core::Error OnBody(const char*, size_t size) override {
    if (heads != 1 || size == 0) std::abort();  // a body only after the head
    body += size;
    return corvane::core::Error();
  }
  int heads = 0;
  size_t body = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = (data[0] & 0x3f) + 1;
  const bool head = data[0] & 0x40;
  const bool eof = data[0] & 0x80;
  const char* wire = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;
  Sink sink;
  H1ResponseReader reader(head, &sink);
  corvane::core::Error err;
  for (size_t i = 0; i < n && !err && !reader.Done(); i += piece) err = reader.Receive(wire + i, std::min(piece, n - i));
  if (!err && eof) err = reader.End();
  if (reader.Done() && (err || sink.heads != 1)) std::abort();
  if (head && sink.body != 0) std::abort();
  if (reader.Reusable() && !reader.Done()) std::abort();
  return 0;
}
