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

std::string JID::SignalAddressName() const {
  if (raw_agent == 0) return user;
  return fmt::format("{}_{}", user, raw_agent);
}

std::string JID::SignalAddress() const { return SignalAddressText(SignalAddressName(), device); }

std::string SignalAddressText(std::string_view name, int32_t device_id) {
  return fmt::format("{}.{}", name, device_id);
}

}  // namespace corvane::e2ee
