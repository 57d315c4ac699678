// Parameter and result records of the E2EE send host methods: text
// (sendE2EEMessage), reactions, edits, unsends, typing, and the five media
// sends.
//
// Members are listed once, in the order they are written; kOmitEmpty ones
// are left out of output when empty. Byte strings are padded Base64.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json_record.h"

namespace corvane::bridge::api {

using core::Bytes;
using core::JsonField;
using core::kOmitEmpty;

// No AccountClient method takes this record. Text goes through SendMessage, so the values have to
// reach it in a SendMessageOptions with isE2EE set, whose e2eeChatJid, e2eeReplyToId and
// e2eeReplyToSenderJid are the counterparts of chatJid and the two reply members here.
struct SendE2EEMessageParams {
  std::string chatJid;
  std::string text;
  std::string replyToId;
  std::string replyToSenderJid;
  // Pairs each JSON name with a member pointer. A member not listed here is neither filled by
  // decoding nor written. Renaming a C++ member leaves the JSON as it is, while changing a quoted
  // name changes what the host must send.
  static constexpr auto JsonFields() {
    using P = SendE2EEMessageParams;
    return std::make_tuple(JsonField("chatJid", &P::chatJid), JsonField("text", &P::text),
                           JsonField("replyToId", &P::replyToId, kOmitEmpty),
                           JsonField("replyToSenderJid", &P::replyToSenderJid, kOmitEmpty));
  }
};

// Four strings in the argument order of AccountClient::SendE2EEReaction. Keep both orders in step:
// two swapped arguments would still compile.
struct SendE2EEReactionParams {
  std::string chatJid;
  std::string messageId;
  std::string senderJid;
  std::string emoji;
  static constexpr auto JsonFields() {
    using P = SendE2EEReactionParams;
    return std::make_tuple(JsonField("chatJid", &P::chatJid), JsonField("messageId", &P::messageId),
                           JsonField("senderJid", &P::senderJid), JsonField("emoji", &P::emoji));
  }
};

// Names the chat beside the message, unlike EditMessageParams of the regular channel, which has
// the message id alone.
struct EditE2EEMessageParams {
  std::string chatJid;
  std::string messageId;
  std::string newText;
  static constexpr auto JsonFields() {
    using P = EditE2EEMessageParams;
    return std::make_tuple(JsonField("chatJid", &P::chatJid), JsonField("messageId", &P::messageId),
                           JsonField("newText", &P::newText));
  }
};

// Chat first, then message, the order UnsendE2EEMessage takes them in; both are plain strings, so
// the compiler cannot catch a swap.
struct UnsendE2EEMessageParams {
  std::string chatJid;
  std::string messageId;
  static constexpr auto JsonFields() {
    using P = UnsendE2EEMessageParams;
    return std::make_tuple(JsonField("chatJid", &P::chatJid), JsonField("messageId", &P::messageId));
  }
};

struct SendE2EETypingParams {
  std::string chatJid;
  bool isTyping = false;
  static constexpr auto JsonFields() {
    using P = SendE2EETypingParams;
    // isTyping has no kOmitEmpty, so false, the end of typing, is written out instead of looking
    // like a missing member.
    return std::make_tuple(JsonField("chatJid", &P::chatJid), JsonField("isTyping", &P::isTyping));
  }
};

// Of the five media records only this one has an attemptId, and only this one has no mimeType and
// no reply members. Its send also reports differently: SendE2EEImage returns an
// OutboundMediaSendResult, the other four a Result of SendMessageResult.
struct SendE2EEImageOptions {
  std::string attemptId;
  std::string chatJid;
  Bytes data;
  std::string caption;
  static constexpr auto JsonFields() {
    using O = SendE2EEImageOptions;
    return std::make_tuple(JsonField("attemptId", &O::attemptId), JsonField("chatJid", &O::chatJid),
                           JsonField("data", &O::data), JsonField("caption", &O::caption, kOmitEmpty));
  }
};

struct SendE2EEVideoOptions {
  std::string chatJid;
  Bytes data;
  std::string mimeType;
  std::string caption;
  // For these three, 0 and absent are the same thing: a zero is left out of output, and a member
  // missing from the input keeps the default 0.
  int64_t width = 0;
  int64_t height = 0;
  int64_t duration = 0;
  std::string replyToId;
  std::string replyToSenderJid;
  static constexpr auto JsonFields() {
    using O = SendE2EEVideoOptions;
    return std::make_tuple(JsonField("chatJid", &O::chatJid), JsonField("data", &O::data),
                           JsonField("mimeType", &O::mimeType), JsonField("caption", &O::caption, kOmitEmpty),
                           JsonField("width", &O::width, kOmitEmpty), JsonField("height", &O::height, kOmitEmpty),
                           JsonField("duration", &O::duration, kOmitEmpty),
                           JsonField("replyToId", &O::replyToId, kOmitEmpty),
                           JsonField("replyToSenderJid", &O::replyToSenderJid, kOmitEmpty));
  }
};

struct SendE2EEAudioOptions {
  std::string chatJid;
  Bytes data;
  std::string mimeType;
  int64_t duration = 0;
  // Written even when false, unlike duration, which disappears from output at 0.
  bool ptt = false;
  std::string replyToId;
  std::string replyToSenderJid;
  static constexpr auto JsonFields() {
    using O = SendE2EEAudioOptions;
    return std::make_tuple(JsonField("chatJid", &O::chatJid), JsonField("data", &O::data),
                           JsonField("mimeType", &O::mimeType), JsonField("duration", &O::duration, kOmitEmpty),
                           JsonField("ptt", &O::ptt), JsonField("replyToId", &O::replyToId, kOmitEmpty),
                           JsonField("replyToSenderJid", &O::replyToSenderJid, kOmitEmpty));
  }
};

struct SendE2EEDocumentOptions {
  std::string chatJid;
  Bytes data;
  // Required in form only: an empty filename is still written as an empty string, and nothing in
  // this record rejects it.
  std::string filename;
  std::string mimeType;
  std::string replyToId;
  std::string replyToSenderJid;
  static constexpr auto JsonFields() {
    using O = SendE2EEDocumentOptions;
    return std::make_tuple(JsonField("chatJid", &O::chatJid), JsonField("data", &O::data),
                           JsonField("filename", &O::filename), JsonField("mimeType", &O::mimeType),
                           JsonField("replyToId", &O::replyToId, kOmitEmpty),
                           JsonField("replyToSenderJid", &O::replyToSenderJid, kOmitEmpty));
  }
};

struct SendE2EEStickerOptions {
  std::string chatJid;
  Bytes data;
  std::string mimeType;
  // As with the video record, a 0 here is left out of output and means no size was given.
  int64_t width = 0;
  int64_t height = 0;
  std::string replyToId;
  std::string replyToSenderJid;
  static constexpr auto JsonFields() {
    using O = SendE2EEStickerOptions;
    return std::make_tuple(JsonField("chatJid", &O::chatJid), JsonField("data", &O::data),
                           JsonField("mimeType", &O::mimeType), JsonField("width", &O::width, kOmitEmpty),
                           JsonField("height", &O::height, kOmitEmpty),
                           JsonField("replyToId", &O::replyToId, kOmitEmpty),
                           JsonField("replyToSenderJid", &O::replyToSenderJid, kOmitEmpty));
  }
};

// Where a sent image lives: its media pointer and what it shows.
struct OutboundMediaLocator {
  std::string directPath;
  // Raw bytes in memory, Base64 only in the JSON: a 32-byte value is written as 44 characters. The
  // download records in media.h hold the same-named members as strings that are already Base64, so
  // copying between them in C++ needs an encoding step.
  Bytes mediaKey;
  Bytes mediaSha256;
  Bytes mediaEncSha256;
  // Upper case, while DownloadE2EEMediaOptions lists lower-case types and treats other values as a
  // document. "IMAGE" therefore has to be mapped to "image" before it is used for a download
  // there.
  std::string mediaType;  // "IMAGE" or "GIF"
  int64_t width = 0;
  int64_t height = 0;
  static constexpr auto JsonFields() {
    using L = OutboundMediaLocator;
    return std::make_tuple(JsonField("directPath", &L::directPath), JsonField("mediaKey", &L::mediaKey),
                           JsonField("mediaSha256", &L::mediaSha256),
                           JsonField("mediaEncSha256", &L::mediaEncSha256), JsonField("mediaType", &L::mediaType),
                           JsonField("width", &L::width), JsonField("height", &L::height));
  }
};

// Result kinds of an image send.
inline constexpr const char* kNoRemoteSendPermanent = "NO_REMOTE_SEND_PERMANENT";
inline constexpr const char* kNoRemoteSendTransient = "NO_REMOTE_SEND_TRANSIENT";
// Unlike the two kinds above, this one does not say that nothing was sent, so it must not be
// handled as one of them.
inline constexpr const char* kRemoteEffectUnknown = "REMOTE_EFFECT_UNKNOWN";
inline constexpr const char* kSentWithMedia = "SENT_WITH_MEDIA";

// The outcome of an image send; never a failure.
struct OutboundMediaSendResult {
  // Holds the text of one of the four constants above. The default is empty, which matches none of
  // them, so code that builds a result has to set it. Compare it as a std::string; comparing two
  // const char* values would compare addresses.
  std::string kind;
  std::string attemptId;  // always written
  // False is left out of output, so a reader has to take a missing member as false.
  bool attachmentDelivered = false;
  std::string errorCode;
  // Unset means no locator member in the output at all. Once set, its seven members are written in
  // full, including a width or height of 0.
  std::optional<OutboundMediaLocator> locator;
  static constexpr auto JsonFields() {
    using R = OutboundMediaSendResult;
    return std::make_tuple(JsonField("kind", &R::kind), JsonField("attemptId", &R::attemptId),
                           JsonField("attachmentDelivered", &R::attachmentDelivered, kOmitEmpty),
                           JsonField("errorCode", &R::errorCode, kOmitEmpty),
                           JsonField("locator", &R::locator, kOmitEmpty));
  }
};

}  // namespace corvane::bridge::api
