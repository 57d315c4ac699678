// Fuzzes the decoding of LightSpeed answers over GraphQL (the body after
// the anti-hijacking prefix): the GraphQL response, its error members and
// the LightSpeed payload it carries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/log.h"
#include "support/null_sink.h"
#include "corvane/httpclient/graphql_request.h"

namespace {

using NullSink = corvane::testsupport::NullSink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  static auto sink = std::make_shared<NullSink>();
  static bool init = [] {
    core::SetDefaultLogger(core::Logger(sink, core::LogLevel::kTrace, false));
    return true;
  }();
  (void)init;
  core::Logger log(sink, core::LogLevel::kTrace, false);
  auto t = httpclient::decodeLSResponse(std::string_view(reinterpret_cast<const char*>(data), size), log);
  if (t.ok()) (void)table::TableToJson(**t);
  return 0;
}
