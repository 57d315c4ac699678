// Fuzzes the LightSpeed decoder over arbitrary payloads and dependency maps.
//
// Input: an optional dependency header line, then the payload.
//   header: comma-separated entries; "proc=Field" maps a procedure to any
//   field name (known or not), a bare "proc" goes through SPToDepMap. With
//   no newline in the input, the full stored-procedure map is used.
// The first byte's low bit picks the log level (trace or debug), so both
// the redacted and the full log paths run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "support/null_sink.h"
#include "corvane/lightspeed/decoder.h"

namespace {

using NullSink = corvane::testsupport::NullSink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static auto sink = std::make_shared<NullSink>();
  core::LogLevel level = (size > 0 && (data[0] & 1)) ? core::LogLevel::kTrace : core::LogLevel::kDebug;
  core::Logger log(sink, level, false);

  // The full map is the common case; it is referenced, not copied, since
  // each decoder takes a copy of its own anyway.
  table::DependencyMap header_deps;
  const table::DependencyMap* deps = &table::StoredProcedureMap();
  std::string_view payload = in;
  size_t nl = in.find('\n');
  if (nl != std::string_view::npos) {
    std::string_view header = in.substr(0, nl);
    payload = in.substr(nl + 1);
    std::vector<std::string> names;
    while (!header.empty()) {
      size_t comma = header.find(',');
      std::string_view entry = header.substr(0, comma);
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) {
        names.emplace_back(entry);
      } else {
        header_deps[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
      }
      if (comma == std::string_view::npos) break;
      header.remove_prefix(comma + 1);
    }
    for (auto& [k, v] : table::SPToDepMap(names, log)) header_deps[k] = v;
    deps = &header_deps;
  }

  // As an envelope.
  auto t = lightspeed::DecodePayload(payload, *deps, log);
  if (t.ok()) {
    std::string json = table::TableToJson(**t);
    (void)(*t)->NonNilFields();
    table::WrappedMessages w = table::WrapMessages(**t, log);
    for (const auto& m : w.Inserts) (void)m->LSInsertMessage->MessageId.size();
    for (const auto& r : (*t)->LSIssueNewTask) (void)r->PayloadJSON();
    for (const auto& r : (*t)->LSInsertSearchResult) (void)r->GetFBID();
  }
  // As a bare step.
  table::LSTable step_table;
  auto d = lightspeed::LightSpeedDecoder::New(*deps, &step_table, log);
  table::Value v = d->Decode(payload);
  (void)v.ToJson();
  (void)v.FormatV();
  (void)table::TableToJson(step_table);
  return 0;
}
