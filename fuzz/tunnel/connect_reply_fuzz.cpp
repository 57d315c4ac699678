// Fuzzes the reading of an HTTP proxy's answer to CONNECT: the input is
// what the proxy sends, fed byte by byte as the dial does. The head never
// grows past its bound, reading stops at the blank line, and a refusal's
// text carries only printable ASCII.
#include <cstddef>
#include <cstdint>

#include "corvane/tunnel/proxy_replies.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tunnel::ConnectReply reply;
  size_t i = 0;
  bool complete = false;
  for (; i < size; ++i) {
    auto r = reply.Feed(static_cast<char>(data[i]));
    if (!r.ok()) {
      if (i < tunnel::ConnectReply::kMaxHead) __builtin_trap();
      return 0;
    }
    if (*r) {
      complete = true;
      break;
    }
  }
  if (!complete) return 0;
  if (i + 1 < 4 || data[i] != '\n' || data[i - 1] != '\r' || data[i - 2] != '\n' || data[i - 3] != '\r') __builtin_trap();
  core::Error e = reply.Verdict();
  if (e) {
    for (char c : e.Text()) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) __builtin_trap();
    }
  }
  return 0;
}
