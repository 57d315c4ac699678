/*
 * Converts JIDs between text and fields and builds the address text used for Signal. Parsing cuts
 * from the outside in: the server after the "@", then the device after the colon, then the agent
 * after the dot, each step leaving a shorter user part. The way back validates nothing and drops
 * zero numbers, so "7.0:0@msgr" parses and prints as "7@msgr".
 */
#include "e2ee/jid.h"

#include <fmt/format.h>

namespace corvane::e2ee {

namespace {

// The {:?} form quotes and escapes the text, so control bytes in a refused JID do not reach the
// message raw.
core::Error jidError(std::string_view text, std::string_view why) {
  return core::Error::Format("invalid jid {:?}: {}", text, why);
}

// Bytes that never occur in a user or server part.
bool badByte(char c, bool server) {
  // Where char is signed, a byte of 0x80 or more would be negative and count as a control byte;
  // the cast lets UTF-8 text through.
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '@' || c == ':' || (!server && c == '.');
}

// A decimal number of 1 to `max_digits` digits, at most `max`.
bool parseNumber(std::string_view s, size_t max_digits, uint32_t max, uint32_t& out) {
  // The length cap also keeps the sum below from overflowing: five digits reach at most 99999.
  // Leading zeros pass, so "007" is 7.
  if (s.empty() || s.size() > max_digits) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

}  // namespace

core::Result<JID> ParseJID(std::string_view text) {
  if (text.empty()) return jidError(text, "empty");
  if (text.size() > kMaxJIDText) return jidError(text.substr(0, 32), "too long");
  JID j;
  const size_t at = text.find('@');
  if (at == std::string_view::npos) {
    for (char c : text) {
      if (badByte(c, true)) return jidError(text, "bad byte in server");
    }
    j.server = std::string(text);
    return j;
  }
  const std::string_view server = text.substr(at + 1);
  if (server.empty()) return jidError(text, "empty server");
  for (char c : server) {
    if (badByte(c, true)) return jidError(text, "bad byte in server");
  }
  std::string_view user = text.substr(0, at);
  // The device goes first so that the dot search sees the user and agent alone: "7.2:3" gives
  // device 3, then agent 2 and user "7". A second colon ends up in the number and is refused.
  if (const size_t colon = user.find(':'); colon != std::string_view::npos) {
    uint32_t device = 0;
    if (!parseNumber(user.substr(colon + 1), 5, 65535, device)) return jidError(text, "bad device number");
    j.device = static_cast<uint16_t>(device);
    user = user.substr(0, colon);
  }
  if (const size_t dot = user.find('.'); dot != std::string_view::npos) {
    uint32_t agent = 0;
    if (!parseNumber(user.substr(dot + 1), 3, 255, agent)) return jidError(text, "bad agent number");
    j.raw_agent = static_cast<uint8_t>(agent);
    user = user.substr(0, dot);
  }
  for (char c : user) {
    if (badByte(c, false)) return jidError(text, "bad byte in user");
  }
  j.user = std::string(user);
  j.server = std::string(server);
  return j;
}

std::string JID::String() const {
  if (server.empty()) return {};
  // With an agent the device is printed even when it is 0, as in "7.2:0@msgr".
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
