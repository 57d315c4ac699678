// The libcurl + OpenSSL transport of before on the benchmarks of
// transport_bench.inc, for comparison with the HTTP layer's own.
#include "curl_transport.h"

namespace {
using BenchTransport = corvane::curlbaseline::Transport;
using BenchRequest = corvane::curlbaseline::Request;
using BenchHTTPSettings = corvane::curlbaseline::HTTPSettings;
constexpr const char* kTransportName = "libcurl+openssl";
}  // namespace

#include "../transport_bench.inc"
