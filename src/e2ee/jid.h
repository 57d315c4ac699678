// JIDs of the E2EE protocol: user, agent and device numbers, server.
//
// The text form is the protocol's: empty when the server is empty; with an
// agent number "user.agent:device@server"; else with a device number
// "user:device@server"; else "server" alone when the user is empty;
// otherwise "user@server". Messenger users live on the server "msgr".
// ParseJID reads that form back.
//
// Thread-safety: a plain value.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::e2ee {

inline constexpr std::string_view kMessengerServer = "msgr";

struct JID {
  std::string user;
  uint8_t raw_agent = 0;
  uint16_t device = 0;
  std::string server;

  // The Signal protocol address of this JID: the name is the user, with
  // "_" and the agent number when the agent is not 0; the device id is the
  // device number.
  std::string SignalAddressName() const;
  // The address text under which the device store keeps sessions and
  // identities: SignalAddressText(SignalAddressName(), device), e.g.
  // "100042.0" or "100042_1.3". Persisted; never change its form.
  std::string SignalAddress() const;

  // True for the empty JID (no server).
  bool IsEmpty() const { return server.empty(); }
  std::string String() const;

  bool operator==(const JID&) const = default;
  auto operator<=>(const JID&) const = default;
};

// Reads the text form of a JID, as peers and the host send it. Empty text
// gives the empty JID. Otherwise the text is "server" alone (no '@'),
// "user@server", "user:device@server" or "user.agent:device@server": split
// at the first '@'; the server is not empty and holds no '@' or ':'; the
// device is a decimal number up to 65535 and the agent one up to 255; with
// a device the user holds no ':' and at most the one '.' before the agent
// (without a device it may hold '.'). The user may be empty; callers that
// need one check it. Whatever parses writes back (String) to a text that
// parses to the same JID.
core::Result<JID> ParseJID(std::string_view text);

// The canonical address text of a Signal address: name, ".", device id.
std::string SignalAddressText(std::string_view name, int32_t device_id);

}  // namespace corvane::e2ee
