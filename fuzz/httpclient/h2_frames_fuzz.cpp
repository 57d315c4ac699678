// Fuzzes the client side of an HTTP/2 connection with what a server sends:
// after our first flight with two requests (a GET, a POST with a body),
// the input is the server's byte stream, fed in pieces (the first byte
// picks the size, times 8), our answers taken after each. Every stream
// hears of its end exactly once and nothing after it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvane/httpclient/h2_session.h"
#include "corvane/httpclient/tls_profile.h"

namespace {

using namespace corvane;
using httpclient::H2Session;

struct Stream final : H2Session::StreamHandler {
  void OnHeaders(int, types::Headers) override {
    if (closed || headers++ != 0) std::abort();
  }
  core::Error OnData(const char*, size_t size) override {
    if (closed || headers != 1) std::abort();
    body += size;
    if (body > (1u << 20)) return core::Error::New("too much");
    return core::Error();
  }
  void OnClose(const core::Error&, bool, bool) override {
    if (closed) std::abort();
    closed = true;
  }
  int headers = 0;
  size_t body = 0;
  bool closed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{data[0]} * 8 + 1;
  H2Session s(httpclient::ChromeProfile());
  if (s.Start()) return 0;
  types::Headers h;
  h.Add("accept", "*/*");
  h.Add("accept-encoding", "gzip, deflate, br, zstd");
  Stream get, post;
  if (!s.Submit({"GET", "https", "example.com", "/", &h}, "", &get).ok()) std::abort();
  if (!s.Submit({"POST", "https", "example.com", "/api/graphql/", &h}, "doc_id=1&variables=%7B%7D", &post).ok())
    std::abort();
  std::string out;
  if (s.TakeOutput(out)) std::abort();
  const char* in = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;
  for (size_t i = 0; i < n; i += piece) {
    if (s.Receive(in + i, std::min(piece, n - i))) break;
    out.clear();
    if (s.TakeOutput(out)) break;
  }
  s.FailAll(core::Error::New("connection ended"));
  if (!get.closed || !post.closed || s.OpenStreams() != 0) std::abort();
  return 0;
}
