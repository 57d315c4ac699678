// The regular channel: the Meta web client (corvane::Client) behind the
// account client's WebClient interface.
//
// Construction builds the web client from the options (cookie store, HTTP
// settings with proxy and trust anchors, endpoint hosts, logger); the
// channel's events are handed on as WebEvents with their raw JSON form.
//
// Thread-safety: as corvane::Client: every method from any thread.
#pragma once

#include "bridge/web_client.h"

namespace corvane::bridge {

// Errors of the web client's construction: "corvane: platform must be set
// in cookies", "corvane-client: endpoint base_url not found".
core::Result<std::unique_ptr<WebClient>> NewMetaWebClient(WebClientOptions options);

}  // namespace corvane::bridge
