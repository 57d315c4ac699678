// Builds LightSpeed payloads the way the server sends them, from short
// descriptions of stored-procedure calls: the procedure name and the record
// fields to set, by name. Fields not named are passed as null; integers of
// int64 fields travel as I64_FROM_STRING steps, as the server writes them.
//
// Tests and benchmarks use it to feed the real decoder with small, readable
// cases.
//
// Thread-safety: pure functions.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/result.h"
#include "corvane/table/table.h"

namespace corvane::testing {

struct LSCall {
  std::string procedure;  // "insertMessage"
  // Field name -> value as JSON text ("5", "\"text\"", "true").
  std::vector<std::pair<std::string, std::string>> fields;
};

// The envelope text {"name":null,"step":[1, calls...]} and the procedure
// names its "sp" list would carry. Fails for an unknown procedure or field.
struct LSPayload {
  std::string envelope;
  std::vector<std::string> procedures;
};
core::Result<LSPayload> BuildLSPayload(const std::vector<LSCall>& calls);

// Calls from JSON: [["insertMessage", {"MessageId":"m1","ThreadKey":5}], ...].
core::Result<std::vector<LSCall>> ParseLSCalls(std::string_view json);

// Decodes the payload with the real decoder.
core::Result<std::shared_ptr<table::LSTable>> DecodeLSPayload(const LSPayload& payload,
                                                             core::Logger logger = core::Logger());

}  // namespace corvane::testing
