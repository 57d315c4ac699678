#include "e2ee/jid.h"

#include <fmt/format.h>

namespace corvane::e2ee {

std::string JID::String() const {
  if (server.empty()) return {};
  if (raw_agent != 0) return fmt::format("{}.{}:{}@{}", user, raw_agent, device, server);
  if (device != 0) return fmt::format("{}:{}@{}", user, device, server);
  if (user.empty()) return server;
  return fmt::format("{}@{}", user, server);
}

}  // namespace corvane::e2ee
