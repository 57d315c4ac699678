// The HTTP layer's transport (BoringSSL, nghttp2) on the benchmarks of
// transport_bench.inc; curl_baseline/ runs the same ones on the libcurl
// transport it replaced.
#include "corvane/httpclient/transport.h"

namespace {
using BenchTransport = corvane::httpclient::Transport;
using BenchRequest = corvane::httpclient::Request;
using BenchHTTPSettings = corvane::httpclient::HTTPSettings;
constexpr const char* kTransportName = "boringssl+nghttp2";
}  // namespace

#include "transport_bench.inc"
