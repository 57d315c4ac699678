// Fuzzes a response from the wire to the body the caller sees, as the
// transport reads HTTP/1.1: the reader's framing (chunked with extensions
// and trailers, lengths, the end of the connection) hands the body to the
// Content-Encoding decoder the head asks for. The first byte picks the
// piece size (times 16); the connection ends after the last byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "corvane/httpclient/content_decoding.h"
#include "corvane/httpclient/h1_response.h"

namespace {

using namespace corvane;
using httpclient::BodyDecoder;
using httpclient::H1ResponseReader;

constexpr size_t kMax = 1 << 20;

struct Decoding final : H1ResponseReader::Handler {
  void OnHead(int, int, types::Headers headers) override {
    decoder = std::make_unique<BodyDecoder>(headers.Get("content-encoding"), kMax, &body);
  }
  core::Error OnBody(const char* data, size_t size) override {
    if (!decoder) std::abort();
    return decoder->Write(data, size);
  }
  std::unique_ptr<BodyDecoder> decoder;
  std::string body;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{data[0]} * 16 + 1;
  const char* wire = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;
  Decoding sink;
  H1ResponseReader reader(false, &sink);
  core::Error err;
  for (size_t i = 0; i < n && !err && !reader.Done(); i += piece) err = reader.Receive(wire + i, std::min(piece, n - i));
  if (!err) err = reader.End();
  if (!err && sink.decoder) err = sink.decoder->Finish();
  if (sink.body.size() > kMax) std::abort();
  return 0;
}
