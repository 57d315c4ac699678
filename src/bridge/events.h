// The events the account client sends to the host: their type names and
// payload records.
//
// Each record lists its JSON members once, in the order they are written.
// Members marked kOmitEmpty are left out when empty (zero, false, "",
// empty list, null); the others are always written. Payloads that are
// plain objects rather than records are written with their members in
// ascending name order, so their records declare them in that order.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base64.h"
#include "core/json_record.h"

namespace corvane::bridge {

// Event type names.
namespace event_type {
// Sent by handleEvent for each web event, even a null one, and ahead of the typed event, so the
// host sees the raw form first.
inline constexpr std::string_view kRaw = "raw";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kReconnected = "reconnected";
// Carries both permanent errors and passing disconnects; ErrorEvent's code tells them apart.
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kThreadInfo = "threadInfo";
// Messages that arrived inside an upsert group. When one table holds the same id as an upsert and
// as an insert, handleTable emits it under this name and not again as "message".
inline constexpr std::string_view kMessageSync = "messageSync";
inline constexpr std::string_view kMessage = "message";
inline constexpr std::string_view kMessageEdit = "messageEdit";
// Has two payload shapes, MessageUnsend and E2EEMessageUnsend, whose threadId differs in type; the
// isE2EE member marks the second.
inline constexpr std::string_view kMessageUnsend = "messageUnsend";
inline constexpr std::string_view kReadReceipt = "readReceipt";
// Covers adding and removing a reaction, both with a ReactionEvent payload.
inline constexpr std::string_view kReaction = "reaction";
inline constexpr std::string_view kTyping = "typing";
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kE2EEConnected = "e2eeConnected";
inline constexpr std::string_view kE2EEMessage = "e2eeMessage";
inline constexpr std::string_view kE2EEReaction = "e2eeReaction";
inline constexpr std::string_view kE2EEReceipt = "e2eeReceipt";
}  // namespace event_type

// The `from` tags of raw events.
inline constexpr std::string_view kRawFromLightSpeed = "lightspeed";
inline constexpr std::string_view kRawFromE2EE = "e2ee";

// No member is marked kOmitEmpty, so a thread without a name or snippet still has both keys, each
// with the value "".
struct Thread {
  int64_t id = 0;
  int64_t type = 0;
  std::string name;
  int64_t lastActivityTimestampMs = 0;
  std::string snippet;
  // Pairs each JSON key with a pointer to its member. A member added to the struct but not to this
  // tuple does not reach the JSON, and the tuple's order is the written order, so new entries
  // belong where the host expects them.
  static constexpr auto JsonFields() {
    using core::JsonField;
    using T = Thread;
    return std::make_tuple(JsonField("id", &T::id), JsonField("type", &T::type), JsonField("name", &T::name),
                           JsonField("lastActivityTimestampMs", &T::lastActivityTimestampMs),
                           JsonField("snippet", &T::snippet));
  }
};

// One record serves all kinds of attachment. Only type is always written; the rest appear when
// set, so a sticker carries no empty media members and the reader must take a missing member as
// zero or empty.
struct Attachment {
  std::string type;  // "image", "gif", "video", "audio", "voice", "file", "sticker", "location", "link"
  std::string url;
  std::string fileName;
  std::string mimeType;
  // Zero is left out of the JSON, so an empty file and an unknown size look the same to the host.
  // The same holds for width, height and duration.
  int64_t fileSize = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t duration = 0;  // seconds
  int64_t stickerId = 0;
  // A coordinate of exactly 0 is left out as well: latitude 0 with longitude 30 writes only
  // longitude, and the host must read the missing one as 0.
  double latitude = 0;
  double longitude = 0;
  std::string previewUrl;
  std::string description;
  std::string sourceText;
  // Filled by the E2EE channel only.
  core::Bytes mediaKey;
  core::Bytes mediaSha256;
  core::Bytes mediaEncSha256;
  std::string directPath;
  static constexpr auto JsonFields() {
    using core::JsonField;
    using core::kOmitEmpty;
    using A = Attachment;
    return std::make_tuple(
        JsonField("type", &A::type), JsonField("url", &A::url, kOmitEmpty),
        JsonField("fileName", &A::fileName, kOmitEmpty), JsonField("mimeType", &A::mimeType, kOmitEmpty),
        JsonField("fileSize", &A::fileSize, kOmitEmpty), JsonField("width", &A::width, kOmitEmpty),
        JsonField("height", &A::height, kOmitEmpty), JsonField("duration", &A::duration, kOmitEmpty),
        JsonField("stickerId", &A::stickerId, kOmitEmpty), JsonField("latitude", &A::latitude, kOmitEmpty),
        JsonField("longitude", &A::longitude, kOmitEmpty), JsonField("previewUrl", &A::previewUrl, kOmitEmpty),
        JsonField("description", &A::description, kOmitEmpty),
        JsonField("sourceText", &A::sourceText, kOmitEmpty), JsonField("mediaKey", &A::mediaKey, kOmitEmpty),
        JsonField("mediaSha256", &A::mediaSha256, kOmitEmpty),
        JsonField("mediaEncSha256", &A::mediaEncSha256, kOmitEmpty),
        JsonField("directPath", &A::directPath, kOmitEmpty));
  }
};

// The message replied to. messageId is always written; a senderId of 0 or an empty text is left
// out, meaning that it is not known here.
struct ReplyTo {
  std::string messageId;
  int64_t senderId = 0;
  std::string text;
  static constexpr auto JsonFields() {
    using core::JsonField;
    using core::kOmitEmpty;
    return std::make_tuple(JsonField("messageId", &ReplyTo::messageId),
                           JsonField("senderId", &ReplyTo::senderId, kOmitEmpty),
                           JsonField("text", &ReplyTo::text, kOmitEmpty));
  }
};

// offset and length are written even when 0, since offset 0 is a real position: a mention at the
// very start of the text.
struct Mention {
  int64_t userId = 0;
  int64_t offset = 0;
  int64_t length = 0;
  std::string type;  // "user", "group", "thread"
  static constexpr auto JsonFields() {
    using core::JsonField;
    return std::make_tuple(JsonField("userId", &Mention::userId), JsonField("offset", &Mention::offset),
                           JsonField("length", &Mention::length), JsonField("type", &Mention::type, core::kOmitEmpty));
  }
};

// Used for live messages, synced messages and the result of a history read, so a change to its
// members shows in all three. text is written even when empty: a message with only attachments has
// "text":"" rather than no text key.
struct Message {
  std::string id;
  int64_t threadId = 0;
  // In handleTable's plain-row path this and threadType come from the thread cache, not from the
  // message row.
  std::string threadName;
  int64_t threadType = 0;
  int64_t senderId = 0;
  std::string text;
  // History results are sorted by this value, with ties settled by id.
  int64_t timestampMs = 0;
  std::vector<Attachment> attachments;
  // Optional rather than an empty ReplyTo, so that "not a reply" leaves the key out while a reply
  // with an unknown sender still writes its messageId.
  std::optional<ReplyTo> replyTo;
  std::vector<Mention> mentions;
  // Written only when true; a missing key means false.
  bool isAdminMsg = false;
  static constexpr auto JsonFields() {
    using core::JsonField;
    using core::kOmitEmpty;
    using M = Message;
    return std::make_tuple(
        JsonField("id", &M::id), JsonField("threadId", &M::threadId),
        JsonField("threadName", &M::threadName, kOmitEmpty), JsonField("threadType", &M::threadType, kOmitEmpty),
        JsonField("senderId", &M::senderId), JsonField("text", &M::text), JsonField("timestampMs", &M::timestampMs),
        JsonField("attachments", &M::attachments, kOmitEmpty), JsonField("replyTo", &M::replyTo, kOmitEmpty),
        JsonField("mentions", &M::mentions, kOmitEmpty), JsonField("isAdminMsg", &M::isAdminMsg, kOmitEmpty));
  }
};

// handleTable fills this record by position, so the order of the members matters in C++ as well as
// in the JSON.
struct MessageEditEvent {
  std::string messageId;
  // handleTable passes 0 here, and 0 is still written, so the host has to find the thread by
  // messageId.
  int64_t threadId = 0;
  std::string newText;
  int64_t editCount = 0;
  // The local clock when the edit row was handled, not a time taken from the row.
  int64_t timestampMs = 0;
  static constexpr auto JsonFields() {
    using core::JsonField;
    using E = MessageEditEvent;
    return std::make_tuple(JsonField("messageId", &E::messageId), JsonField("threadId", &E::threadId),
                           JsonField("newText", &E::newText), JsonField("editCount", &E::editCount),
                           JsonField("timestampMs", &E::timestampMs));
  }
};

// A removal has an empty reaction and timestampMs 0.
struct ReactionEvent {
  std::string messageId;
  int64_t threadId = 0;
  int64_t actorId = 0;
  std::string reaction;
  int64_t timestampMs = 0;
  // Nothing is omitted when empty, so a removal is explicit: it arrives with "reaction":"" and
  // "timestampMs":0 instead of lacking those keys.
  static constexpr auto JsonFields() {
    using core::JsonField;
    using R = ReactionEvent;
    return std::make_tuple(JsonField("messageId", &R::messageId), JsonField("threadId", &R::threadId),
                           JsonField("actorId", &R::actorId), JsonField("reaction", &R::reaction),
                           JsonField("timestampMs", &R::timestampMs));
  }
};

// Built from two kinds of rows: a receipt naming a contact, and a mark-read row, for which the
// reader is the id returned by the handler's fbid function. The four members have the same type
// and are filled by position, so swapping two of them would still compile but send wrong values.
struct ReadReceiptEvent {
  int64_t threadId = 0;
  // 0 when the row is a mark-read row and the handler was given no fbid function.
  int64_t readerId = 0;
  int64_t readWatermarkTimestampMs = 0;
  // The action time from a receipt row, or the local clock for a mark-read row. It is left out
  // when 0, unlike the watermark.
  int64_t timestampMs = 0;
  static constexpr auto JsonFields() {
    using core::JsonField;
    using R = ReadReceiptEvent;
    return std::make_tuple(JsonField("threadId", &R::threadId), JsonField("readerId", &R::readerId),
                           JsonField("readWatermarkTimestampMs", &R::readWatermarkTimestampMs),
                           JsonField("timestampMs", &R::timestampMs, core::kOmitEmpty));
  }
};

// isTyping is written when false too, because the end of typing is an event of its own and not the
// absence of one.
struct TypingEvent {
  int64_t threadId = 0;
  int64_t senderId = 0;
  bool isTyping = false;
  static constexpr auto JsonFields() {
    using core::JsonField;
    return std::make_tuple(JsonField("threadId", &TypingEvent::threadId), JsonField("senderId", &TypingEvent::senderId),
                           JsonField("isTyping", &TypingEvent::isTyping));
  }
};

struct ErrorEvent {
  std::string message;
  // handleEvent sets 1 for a permanent error and 0 for a transient disconnect. As 0 is omitted,
  // the second kind reaches the host as a message without a code.
  int64_t code = 0;
  static constexpr auto JsonFields() {
    using core::JsonField;
    return std::make_tuple(JsonField("message", &ErrorEvent::message),
                           JsonField("code", &ErrorEvent::code, core::kOmitEmpty));
  }
};

struct RawEvent {
  std::string from;
  std::string type;  // the inner event's kind; "nil" when there is none
  // Holds the web event's own data or, when that is empty, a shared pointer to its table, which
  // keeps the table alive as long as the payload. It stays empty for a null event.
  core::JsonAny data;
  static constexpr auto JsonFields() {
    using core::JsonField;
    return std::make_tuple(JsonField("from", &RawEvent::from), JsonField("type", &RawEvent::type),
                           JsonField("data", &RawEvent::data));
  }
};

// The E2EE counterpart of Message. It names the chat and the sender by JID beside the numeric ids,
// and has no thread name, thread type or admin flag. The numeric ids are written even when 0.
struct E2EEMessage {
  std::string id;
  int64_t threadId = 0;
  std::string chatJid;
  std::string senderJid;
  int64_t senderId = 0;
  std::string text;
  int64_t timestampMs = 0;
  std::vector<Attachment> attachments;
  std::optional<ReplyTo> replyTo;
  std::vector<Mention> mentions;
  static constexpr auto JsonFields() {
    using core::JsonField;
    using core::kOmitEmpty;
    using M = E2EEMessage;
    return std::make_tuple(JsonField("id", &M::id), JsonField("threadId", &M::threadId),
                           JsonField("chatJid", &M::chatJid), JsonField("senderJid", &M::senderJid),
                           JsonField("senderId", &M::senderId), JsonField("text", &M::text),
                           JsonField("timestampMs", &M::timestampMs),
                           JsonField("attachments", &M::attachments, kOmitEmpty),
                           JsonField("replyTo", &M::replyTo, kOmitEmpty), JsonField("mentions", &M::mentions, kOmitEmpty));
  }
};

// Object-shaped payloads: members in ascending name order.

struct MessageUnsend {
  std::string messageId;
  int64_t threadId = 0;
  static constexpr auto JsonFields() {
    using core::JsonField;
    // "messageId" sorts before "threadId", which gives the ascending order that object payloads
    // keep.
    return std::make_tuple(JsonField("messageId", &MessageUnsend::messageId),
                           JsonField("threadId", &MessageUnsend::threadId));
  }
};

// threadId is text here but a number in MessageUnsend. The host should look at isE2EE before it
// reads threadId.
struct E2EEMessageUnsend {
  // True by default and the first member, so filling the struct by position has to start with this
  // flag.
  bool isE2EE = true;
  std::string messageId;
  std::string threadId;  // the chat JID
  static constexpr auto JsonFields() {
    using core::JsonField;
    using U = E2EEMessageUnsend;
    return std::make_tuple(JsonField("isE2EE", &U::isE2EE), JsonField("messageId", &U::messageId),
                           JsonField("threadId", &U::threadId));
  }
};

// Holds nothing but the flag, which lets the host tell this drop from one whose payload lacks
// isE2EE.
struct E2EEDisconnected {
  bool isE2EE = true;
  static constexpr auto JsonFields() { return std::make_tuple(core::JsonField("isE2EE", &E2EEDisconnected::isE2EE)); }
};

struct E2EEReaction {
  std::string chatJid;
  std::string messageId;
  std::string reaction;
  int64_t senderId = 0;
  std::string senderJid;
  static constexpr auto JsonFields() {
    using core::JsonField;
    using R = E2EEReaction;
    // Ascending order is by character: "senderId" comes before "senderJid" because 'I' sorts
    // before 'J'. A new member has to be placed by the same comparison.
    return std::make_tuple(JsonField("chatJid", &R::chatJid), JsonField("messageId", &R::messageId),
                           JsonField("reaction", &R::reaction), JsonField("senderId", &R::senderId),
                           JsonField("senderJid", &R::senderJid));
  }
};

// One receipt can cover several messages. messageIds is not marked kOmitEmpty, so its key is
// present even when the list is empty.
struct E2EEReceipt {
  std::string chat;
  std::vector<std::string> messageIds;
  std::string sender;
  std::string type;
  static constexpr auto JsonFields() {
    using core::JsonField;
    using R = E2EEReceipt;
    return std::make_tuple(JsonField("chat", &R::chat), JsonField("messageIds", &R::messageIds),
                           JsonField("sender", &R::sender), JsonField("type", &R::type));
  }
};

}  // namespace corvane::bridge
