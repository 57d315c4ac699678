#include "e2ee/jid.h"

#include <fmt/format.h>

#include "core/json.h"

namespace corvane::e2ee {

namespace {

// Error texts quote at most this much of the input.
constexpr size_t kQuotedJIDBytes = 64;

core::Error invalidJID(std::string_view text, std::string_view why) {
  std::string quoted;
  core::JsonWriter::AppendString(quoted, text.substr(0, kQuotedJIDBytes));
  if (text.size() > kQuotedJIDBytes) quoted += "...";
  return core::Error::Format("invalid JID {}: {}", quoted, why);
}

// When `part` holds `sep`, cuts it there and reads what followed as a
// decimal number of 1 or more digits no larger than `max`; false when that
// is no such number. Without `sep`, leaves everything as it is.
bool cutNumber(std::string_view& part, char sep, uint32_t max, uint32_t& out) {
  const size_t at = part.find(sep);
  if (at == std::string_view::npos) return true;
  std::string_view digits = part.substr(at + 1);
  if (digits.empty()) return false;
  uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > max) return false;
  }
  out = v;
  part = part.substr(0, at);
  return true;
}

}  // namespace

core::Result<JID> ParseJID(std::string_view text) {
  JID jid;
  if (text.empty()) return jid;
  size_t at = text.find('@');
  std::string_view server = at == std::string_view::npos ? text : text.substr(at + 1);
  if (server.empty()) return invalidJID(text, "empty server");
  if (server.find_first_of("@:") != std::string_view::npos) return invalidJID(text, "server holds '@' or ':'");
  jid.server = std::string(server);
  if (at == std::string_view::npos) return jid;

  std::string_view user = text.substr(0, at);
  // An agent number is written only before a device number.
  const bool has_device = user.find(':') != std::string_view::npos;
  uint32_t device = 0, agent = 0;
  if (!cutNumber(user, ':', 65535, device)) return invalidJID(text, "device is not a number from 0 to 65535");
  if (has_device && !cutNumber(user, '.', 255, agent)) return invalidJID(text, "agent is not a number from 0 to 255");
  jid.device = static_cast<uint16_t>(device);
  jid.raw_agent = static_cast<uint8_t>(agent);
  jid.user = std::string(user);
  return jid;
}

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
