// Parameter and result records of the regular channel's host methods:
// sending (sendMessage and its siblings), fetching messages and reading a
// thread's history.
//
// Members are listed once, in the order they are written; kOmitEmpty ones
// are left out of output when empty. Message records are the event records
// of bridge/events.h (header only, core types only).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/events.h"
#include "core/json_record.h"

namespace corvane::bridge::api {

using core::JsonField;
using core::kOmitEmpty;

// Serves both channels. A regular send is addressed by threadId and replyToId, an E2EE text send
// by the e2ee-prefixed members, with isE2EE choosing between them. threadId and text are written
// even at their defaults; the other members are left out when empty.
struct SendMessageOptions {
  int64_t threadId = 0;
  std::string text;
  std::string replyToId;
  // Mentions travel as three flat lists, not as one list of records. Each is left out on its own
  // when empty, and the record does not compare their sizes, so code that fills them must keep the
  // entries aligned.
  std::vector<int64_t> mentionIds;
  std::vector<int64_t> mentionOffsets;
  std::vector<int64_t> mentionLengths;
  std::vector<int64_t> attachmentFbIds;
  int64_t stickerId = 0;
  std::string url;
  bool isE2EE = false;
  std::string e2eeChatJid;
  std::string e2eeReplyToId;
  std::string e2eeReplyToSenderJid;
  static constexpr auto JsonFields() {
    using O = SendMessageOptions;
    return std::make_tuple(
        JsonField("threadId", &O::threadId), JsonField("text", &O::text),
        JsonField("replyToId", &O::replyToId, kOmitEmpty), JsonField("mentionIds", &O::mentionIds, kOmitEmpty),
        JsonField("mentionOffsets", &O::mentionOffsets, kOmitEmpty),
        JsonField("mentionLengths", &O::mentionLengths, kOmitEmpty),
        JsonField("attachmentFbIds", &O::attachmentFbIds, kOmitEmpty),
        JsonField("stickerId", &O::stickerId, kOmitEmpty), JsonField("url", &O::url, kOmitEmpty),
        JsonField("isE2EE", &O::isE2EE, kOmitEmpty), JsonField("e2eeChatJid", &O::e2eeChatJid, kOmitEmpty),
        JsonField("e2eeReplyToId", &O::e2eeReplyToId, kOmitEmpty),
        JsonField("e2eeReplyToSenderJid", &O::e2eeReplyToSenderJid, kOmitEmpty));
  }
};

// Also the result of the E2EE and media sends.
struct SendMessageResult {
  std::string messageId;
  int64_t timestampMs = 0;
  // Written even when false, so an unconfirmed send is stated openly. cutoverRejectedToE2EE
  // differs: it appears only when true, and its absence means false.
  bool confirmed = false;
  bool cutoverRejectedToE2EE = false;
  static constexpr auto JsonFields() {
    using R = SendMessageResult;
    return std::make_tuple(JsonField("messageId", &R::messageId), JsonField("timestampMs", &R::timestampMs),
                           JsonField("confirmed", &R::confirmed),
                           JsonField("cutoverRejectedToE2EE", &R::cutoverRejectedToE2EE, kOmitEmpty));
  }
};

// The E2EE counterpart also needs the sender's JID; here the thread, the message and the emoji are
// enough.
struct SendReactionParams {
  int64_t threadId = 0;
  std::string messageId;
  std::string emoji;
  static constexpr auto JsonFields() {
    using P = SendReactionParams;
    return std::make_tuple(JsonField("threadId", &P::threadId), JsonField("messageId", &P::messageId),
                           JsonField("emoji", &P::emoji));
  }
};

// Has no thread: AccountClient::EditMessage takes only the message id and the new text.
struct EditMessageParams {
  std::string messageId;
  std::string newText;
  static constexpr auto JsonFields() {
    return std::make_tuple(JsonField("messageId", &EditMessageParams::messageId),
                           JsonField("newText", &EditMessageParams::newText));
  }
};

// Like an edit, an unsend is addressed by the message id alone.
struct UnsendMessageParams {
  std::string messageId;
  static constexpr auto JsonFields() { return std::make_tuple(JsonField("messageId", &UnsendMessageParams::messageId)); }
};

// Members follow the argument order of SendTypingIndicator. The two bools stand side by side
// there, and bool and int64_t convert to each other silently, so a mixed-up call would compile.
struct TypingParams {
  int64_t threadId = 0;
  bool isTyping = false;
  bool isGroup = false;
  int64_t threadType = 0;
  static constexpr auto JsonFields() {
    using P = TypingParams;
    return std::make_tuple(JsonField("threadId", &P::threadId), JsonField("isTyping", &P::isTyping),
                           JsonField("isGroup", &P::isGroup), JsonField("threadType", &P::threadType));
  }
};

// Both values are int64_t and go to MarkRead in this order; swapping them would compile and pass a
// timestamp as the thread.
struct MarkReadParams {
  int64_t threadId = 0;
  int64_t watermarkTs = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(JsonField("threadId", &MarkReadParams::threadId),
                           JsonField("watermarkTs", &MarkReadParams::watermarkTs));
  }
};

// The reference is a timestamp and a message id together. Neither is kOmitEmpty, so without a
// reference they are written as 0 and an empty string.
struct FetchMessagesOptions {
  int64_t threadId = 0;
  int64_t referenceTimestampMs = 0;
  std::string referenceMessageId;
  static constexpr auto JsonFields() {
    using O = FetchMessagesOptions;
    return std::make_tuple(JsonField("threadId", &O::threadId),
                           JsonField("referenceTimestampMs", &O::referenceTimestampMs),
                           JsonField("referenceMessageId", &O::referenceMessageId));
  }
};

// Carries four numbers and a cursor but no message records; a caller that needs the messages
// themselves has ReadThreadHistory for that.
struct FetchMessagesResult {
  int64_t upsertThreads = 0;
  int64_t upsertMessages = 0;
  int64_t insertMessages = 0;
  int64_t newRanges = 0;
  std::string cursor;
  static constexpr auto JsonFields() {
    using R = FetchMessagesResult;
    return std::make_tuple(JsonField("upsertThreads", &R::upsertThreads),
                           JsonField("upsertMessages", &R::upsertMessages),
                           JsonField("insertMessages", &R::insertMessages), JsonField("newRanges", &R::newRanges),
                           JsonField("cursor", &R::cursor));
  }
};

struct ReadThreadHistoryOptions {
  int64_t threadId = 0;
  int64_t sinceMs = 0;
  // The three limits below default to 0 and reach ReadThreadHistory as given. The record puts no
  // other value in place of 0, so the implementation has to decide what 0 means.
  int64_t maxMessages = 0;
  int64_t maxPages = 0;
  int64_t timeoutMs = 0;
  bool includeMessages = false;
  static constexpr auto JsonFields() {
    using O = ReadThreadHistoryOptions;
    return std::make_tuple(JsonField("threadId", &O::threadId), JsonField("sinceMs", &O::sinceMs),
                           JsonField("maxMessages", &O::maxMessages), JsonField("maxPages", &O::maxPages),
                           JsonField("timeoutMs", &O::timeoutMs), JsonField("includeMessages", &O::includeMessages));
  }
};

// None of the nine members is kOmitEmpty, so false, 0 and an empty stop are written out and a
// reader need not guess at missing ones.
struct HistoryCoverage {
  bool complete = false;
  std::string stop;
  int64_t oldestMs = 0;
  int64_t newestMs = 0;
  bool hasMoreBefore = false;
  bool firstHasMoreAfter = false;
  int64_t anchorMs = 0;
  int64_t pages = 0;
  // A stored number, not computed from ReadThreadHistoryResult::messages. Code that fills the
  // result must set it itself, and it can report a count while the list is empty.
  int64_t messageCount = 0;
  static constexpr auto JsonFields() {
    using C = HistoryCoverage;
    return std::make_tuple(JsonField("complete", &C::complete), JsonField("stop", &C::stop),
                           JsonField("oldestMs", &C::oldestMs), JsonField("newestMs", &C::newestMs),
                           JsonField("hasMoreBefore", &C::hasMoreBefore),
                           JsonField("firstHasMoreAfter", &C::firstHasMoreAfter), JsonField("anchorMs", &C::anchorMs),
                           JsonField("pages", &C::pages), JsonField("messageCount", &C::messageCount));
  }
};

// Pairs the records with an account of how far the read got. Look at coverage before taking an
// empty messages list to mean an empty thread, since includeMessages defaults to false in the
// options.
struct ReadThreadHistoryResult {
  std::vector<Message> messages;  // always written, possibly empty
  HistoryCoverage coverage;
  static constexpr auto JsonFields() {
    return std::make_tuple(JsonField("messages", &ReadThreadHistoryResult::messages),
                           JsonField("coverage", &ReadThreadHistoryResult::coverage));
  }
};

}  // namespace corvane::bridge::api
