// Events the E2EE client raises, and the handler that receives them.
//
// One record per kind; `Event` holds exactly one. The handler runs on the
// client's event thread, one event at a time and in order. Its answer has
// two parts: `ok` is the handler's success status (the bridge reports
// success even when it skipped an event), `handedOver` says whether the
// event reached a current session and was queued for output. Only a
// handed-over Messenger message may be acknowledged to the server and have
// its decryption committed; for every other kind `handedOver` is ignored.
//
// Every event has a JSON form for raw events (EventJSON): members in
// lowerCamelCase, JIDs in text form, bytes in standard Base64, never a key,
// a CAT, or plaintext beyond what the bridge's own events show.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "e2ee/jid.h"
#include "e2ee/proto/armadillo.pb.h"
#include "e2ee/proto/consumer_application.pb.h"
#include "e2ee/proto/message_application.pb.h"

namespace corvane::e2ee::client {

// The login succeeded.
struct Connected {};

// The connection ended, for any cause. `reason` is a short text for the
// log and the raw event ("stream replaced", "connection lost", ...).
struct Disconnected {
  std::string reason;
};

// The server ended the device's login (login failure or stream error 401).
struct LoggedOut {
  int reason = 0;
};

// A login failure other than 401 (400, 403, 405, 415, 418, 419, 429, 500,
// 503).
struct ConnectFailure {
  int reason = 0;
  std::string message;  // the server's text, may be empty
};

// The server finished sending what queued up while the device was away.
struct OfflineSyncCompleted {
  uint32_t count = 0;
  uint32_t dropped = 0;
};

// Who sent a message, where and when.
struct MessageInfo {
  JID chat;
  JID sender;        // the sender's user JID, no device part
  JID senderDevice;  // the device that sent it (raw event only)
  std::string id;
  int64_t timestampMs = 0;  // the server's timestamp, Unix milliseconds
};

// The application message a MessageApplication carried, decoded. `Other`
// names a kind this client does not decode (the raw event shows the name).
struct OtherApplication {
  std::string kind;
};
using ApplicationMessage = std::variant<pb::ConsumerApplication, pb::Armadillo, OtherApplication>;

// A decrypted Messenger message.
struct MessengerMessage {
  MessageInfo info;
  ApplicationMessage application;
  pb::MessageApplication envelope;
};

// A message that arrived but could not be used.
struct UndecryptableMessage {
  JID senderDevice;
  std::string messageID;
  std::string reason;
};

// Delivery, read and other receipts. `type` is the protocol's receipt type
// text ("" for delivery, "read", "played", ...).
struct Receipt {
  JID chat;
  JID sender;
  std::vector<std::string> messageIDs;
  std::string type;
  int64_t timestampMs = 0;  // Unix milliseconds
};

// Typing state of a contact in a chat ("composing" or "paused"); `media`
// is "" or "audio".
struct ChatPresence {
  JID chat;
  JID sender;
  std::string state;
  std::string media;
};

// A device's identity key changed and was accepted.
struct IdentityChanged {
  JID device;
};

// A user's device list changed.
struct DeviceListChanged {
  JID user;
};

using Event = std::variant<Connected, Disconnected, LoggedOut, ConnectFailure, OfflineSyncCompleted,
                           MessengerMessage, UndecryptableMessage, Receipt, ChatPresence, IdentityChanged,
                           DeviceListChanged>;

// The kind's name in raw events: "Connected", "Disconnected", "LoggedOut",
// "ConnectFailure", "OfflineSyncCompleted", "MessengerMessage",
// "UndecryptableMessage", "Receipt", "ChatPresence", "IdentityChanged",
// "DeviceListChanged".
std::string_view EventKindName(const Event& event);

// The event as a JSON object text (see above).
std::string EventJSON(const Event& event);

struct HandlerResult {
  bool ok = true;
  bool handedOver = false;
};
using EventHandler = std::function<HandlerResult(const Event&)>;

}  // namespace corvane::e2ee::client
