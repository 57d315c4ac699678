// Turning the newClient configuration into the settings construction uses:
// the platform, the log level, the proxy's HTTP settings and the endpoint
// hosts.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/api/client_config.h"
#include "core/log.h"
#include "core/result.h"
#include "corvane/endpoints/endpoints.h"
#include "corvane/httpclient/transport.h"
#include "corvane/types/platform.h"

namespace corvane::bridge {

// "instagram" and "messenger" select those platforms; every other text,
// "facebook" and "" included, selects Facebook. Exact, case-sensitive.
types::Platform MapPlatform(std::string_view platform);

// "trace", "debug", "warn", "error", "none"; anything else is info.
core::LogLevel MapLogLevel(std::string_view level);

// HTTP settings routing through the proxy (empty settings without one).
// Errors: "proxy URL is invalid", "proxy scheme %q is not supported",
// "proxy is unusable: %w".
core::Result<httpclient::HTTPSettings> proxySettings(const std::optional<api::ProxyConfig>& proxy);

// scheme://host[:port] of a proxy URL for logs, never its user information;
// "<invalid proxy>" when it does not parse.
std::string ProxyForLog(const std::string& url);

// Every Meta host of the endpoint tables pointed at `host`.
endpoints::HostSettings OverrideHosts(const std::string& host);

}  // namespace corvane::bridge
