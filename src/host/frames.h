// Classification and decoding of the frames the host sends.
//
// A line is first read as a generic JSON object. With a member named
// exactly "method" it is a request; without, it is the host's answer to one
// of our reverse requests and is decoded strictly (members id, ok, error
// only, no duplicates, nothing after the object).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "host/output.h"

namespace corvane::host {

struct ReverseResponse {
  uint64_t id = 0;
  bool ok = false;
  std::string error;  // empty when absent
};

struct ClassifiedFrame {
  enum class Kind { kInvalid, kRequest, kReverseResponse };
  Kind kind = Kind::kInvalid;
  ReverseResponse reverse;  // for kReverseResponse
  core::Error error;        // for kInvalid: why
};

// Tells a request from a reverse response, decoding the latter.
ClassifiedFrame DecodeReverseResponse(std::string_view line);

// Decodes a request line into its record (no validation of id or method).
// With `keep_params` false the params are validated but not kept, for
// requests that will only ever be answered with a failure.
core::Result<Request> DecodeRequest(std::string_view line, bool keep_params = true);

}  // namespace corvane::host
