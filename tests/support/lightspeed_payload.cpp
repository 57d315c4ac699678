/*
 * Turns a JSON list of procedure calls into a Lightspeed envelope and decodes it into a table.
 * ParseLSCalls keeps each field value as JSON text, BuildLSPayload places those texts at the
 * positions the table descriptors give, and DecodeLSPayload passes the envelope and procedure
 * names to the decoder. Bad input comes back as an error result.
 */
#include "support/lightspeed_payload.h"

#include <boost/json.hpp>

#include <set>

#include "corvane/lightspeed/decoder.h"
#include "corvane/table/record_desc.h"

namespace corvane::testing {

using core::Error;

core::Result<LSPayload> BuildLSPayload(const std::vector<LSCall>& calls) {
  LSPayload out;
  // Left open on purpose: each call appends a ",[5,...]" step and the end adds "]}". No calls
  // gives {"name":null,"step":[1]}.
  out.envelope = R"({"name":null,"step":[1)";
  std::set<std::string> seen;
  for (const LSCall& call : calls) {
    auto it = table::StoredProcedureMap().find(call.procedure);
    if (it == table::StoredProcedureMap().end()) return Error::Format("unknown procedure {}", call.procedure);
    const table::ListDesc* list = table::FindTableList(it->second);
    if (!list) return Error::Format("no list for {}", call.procedure);
    const table::RecordDesc& rec = *list->record;
    std::vector<std::string> args;
    for (const auto& [name, value] : call.fields) {
      const table::FieldDesc* field = nullptr;
      for (size_t i = 0; i < rec.field_count; ++i) {
        if (rec.fields[i].name == name) field = &rec.fields[i];
      }
      if (!field || field->index < 0) return Error::Format("no positional field {} in {}", name, rec.name);
      // Fields may come in any order, and gaps stay null: index 3 alone gives
      // null,null,null,value.
      if (args.size() <= static_cast<size_t>(field->index)) args.resize(field->index + 1, "null");
      // A 64-bit 42 becomes [19,"42"]; other kinds go in verbatim, so value must already be valid
      // JSON.
      args[field->index] = field->kind == table::FieldKind::kInt64 ? "[19,\"" + value + "\"]" : value;
    }
    out.envelope += ",[5,\"" + call.procedure + "\"";
    for (const auto& a : args) out.envelope += "," + a;
    out.envelope += "]";
    // Every call is in the envelope, but its name is listed once, in first-use order.
    if (seen.insert(call.procedure).second) out.procedures.push_back(call.procedure);
  }
  out.envelope += "]}";
  return out;
}

core::Result<std::vector<LSCall>> ParseLSCalls(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_array()) return Error::New("calls: not a JSON array");
  std::vector<LSCall> calls;
  for (const auto& item : v.as_array()) {
    if (!item.is_array() || item.as_array().size() != 2 || !item.as_array()[0].is_string() ||
        !item.as_array()[1].is_object()) {
      return Error::New("calls: each call is [procedure, {fields}]");
    }
    LSCall call;
    call.procedure = std::string(item.as_array()[0].as_string());
    for (const auto& [k, fv] : item.as_array()[1].as_object()) {
      // Serializing keeps the quotes on strings, as BuildLSPayload needs.
      call.fields.emplace_back(std::string(k), boost::json::serialize(fv));
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

core::Result<std::shared_ptr<table::LSTable>> DecodeLSPayload(const LSPayload& payload, core::Logger logger) {
  auto decoded = lightspeed::DecodePayload(payload.envelope, table::SPToDepMap(payload.procedures, logger), logger);
  if (!decoded.ok()) return decoded.error();
  return std::shared_ptr<table::LSTable>(std::move(*decoded));
}

}  // namespace corvane::testing
