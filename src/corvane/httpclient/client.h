// Client: what the HTTP layer needs from its owner, the web client.
//
// The web client implements this interface and outlives its HTTPClient and
// Configs, which keep a plain pointer to it.
//
// Thread-safety: implementations must be safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/log.h"
#include "core/result.h"
#include "corvane/cookies/cookies.h"
#include "corvane/types/platform.h"

namespace corvane::httpclient {

class Client {
 public:
  virtual ~Client() = default;
  // The cookie store (may be null).
  virtual cookies::Cookies* GetCookies() const = 0;
  // The URL of an endpoint key; an error for a key without entry.
  virtual core::Result<std::string> GetEndpoint(std::string_view key) const = 0;
  virtual core::Logger GetLogger() const = 0;
  virtual types::Platform GetPlatform() const = 0;
  virtual bool IsAuthenticated() const = 0;
};

}  // namespace corvane::httpclient
