#include "bridge/e2ee_raw_event.h"

#include <string_view>
#include <type_traits>

namespace corvane::bridge {

// TODO(merge): return e2ee::client::EventKindName / EventJSON once the
// library defines them; until then the kind names are spelled here and
// the event's members are not shown.
std::string e2eeEventKindName(const e2ee::client::Event& event) {
  namespace c = e2ee::client;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, c::Connected>) return "Connected";
        if constexpr (std::is_same_v<T, c::Disconnected>) return "Disconnected";
        if constexpr (std::is_same_v<T, c::LoggedOut>) return "LoggedOut";
        if constexpr (std::is_same_v<T, c::ConnectFailure>) return "ConnectFailure";
        if constexpr (std::is_same_v<T, c::OfflineSyncCompleted>) return "OfflineSyncCompleted";
        if constexpr (std::is_same_v<T, c::MessengerMessage>) return "MessengerMessage";
        if constexpr (std::is_same_v<T, c::UndecryptableMessage>) return "UndecryptableMessage";
        if constexpr (std::is_same_v<T, c::Receipt>) return "Receipt";
        if constexpr (std::is_same_v<T, c::ChatPresence>) return "ChatPresence";
        if constexpr (std::is_same_v<T, c::IdentityChanged>) return "IdentityChanged";
        if constexpr (std::is_same_v<T, c::DeviceListChanged>) return "DeviceListChanged";
        return "Unknown";
      },
      event);
}

std::string e2eeEventJSON(const e2ee::client::Event& event) {
  (void)event;
  return "{}";
}

}  // namespace corvane::bridge
