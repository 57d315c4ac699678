// Decoding the answer of a LightSpeed request over GraphQL.
//
// MakeLSRequest (http_client.h) posts the request; this is the part that
// turns the answer's body into a table, kept apart so it can be exercised
// without a server.
//
// Thread-safety: a pure function (it logs through `log` and the decoder's
// process-wide logger).
#pragma once

#include <memory>
#include <string_view>

#include "core/log.h"
#include "core/result.h"
#include "corvane/table/table.h"

namespace corvane::httpclient {

// Decodes a GraphQL answer body (without the anti-hijacking prefix) of a
// LightSpeed request into a new table, with the failure texts and log
// lines of MakeLSRequest.
core::Result<std::unique_ptr<table::LSTable>> decodeLSResponse(std::string_view body, const core::Logger& log);

}  // namespace corvane::httpclient
