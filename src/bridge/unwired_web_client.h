// The regular channel's stand-in while the Meta web client is not linked
// into this build.
//
// It refuses platforms without an endpoint table exactly as the web client
// does, and fails every page load, so that newClient, disconnect and
// isConnected behave as they will and connect fails cleanly. Replacing the
// factory in main.cpp with the web client's is the one wiring step left.
//
// Thread-safety: stateless.
#pragma once

#include "bridge/web_client.h"

namespace corvane::bridge {

core::Result<std::unique_ptr<WebClient>> NewUnwiredWebClient(WebClientOptions options);

}  // namespace corvane::bridge
