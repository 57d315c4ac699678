// Fuzzes the reading of Mercury upload answers (prefix, error members,
// consent redirects, the list and map shapes of the metadata) and the
// StringOrInt ids inside them, which must write back what they read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/log.h"
#include "corvane/httpclient/mercury.h"
#include "support/null_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  static auto sink = std::make_shared<testsupport::NullSink>();
  core::Logger log(sink, core::LogLevel::kTrace, false);
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = httpclient::parseMercuryUploadResponse(in, log);
  if (r.ok()) (void)r->Payload.RealMetadata.GetFbId();
  auto id = core::FromJson<httpclient::StringOrInt>(in);
  if (id.ok()) {
    auto again = core::FromJson<httpclient::StringOrInt>(core::ToJson(*id));
    if (!again.ok() || again->value != id->value) std::abort();
  }
  return 0;
}
