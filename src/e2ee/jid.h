// JIDs of the E2EE protocol: user, agent and device numbers, server.
//
// The text form is the protocol's: empty when the server is empty; with an
// agent number "user.agent:device@server"; else with a device number
// "user:device@server"; else "server" alone when the user is empty;
// otherwise "user@server". Messenger users live on the server "msgr".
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
inline constexpr std::string_view kGroupServer = "g.msgr";
// The longest JID text ParseJID accepts.
inline constexpr size_t kMaxJIDText = 256;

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
  // The same user on the same server without agent and device ("user@server").
  JID UserJID() const { return JID{user, 0, 0, server}; }

  bool operator==(const JID&) const = default;
  auto operator<=>(const JID&) const = default;
};

// Parses the text form: no "@" means a server alone; otherwise the server
// follows the first "@" (not empty; no "@", ":", space or control bytes),
// and the part before it is "user", "user:device" or "user.agent:device"
// (also "user.agent"), with device 0..65535 and agent 0..255 in decimal
// (1 to 5, respectively 3, digits). The user may be empty ("@msgr"); it
// has no "@", ":", space or control bytes. Texts longer than kMaxJIDText
// and the empty text are refused. Errors read `invalid jid "<text>": <why>`.
core::Result<JID> ParseJID(std::string_view text);

// The canonical address text of a Signal address: name, ".", device id.
std::string SignalAddressText(std::string_view name, int32_t device_id);

}  // namespace corvane::e2ee
