#include "metasim/rows.h"

#include "core/json.h"

namespace corvane::metasim {

namespace {

std::string text(const std::string& s) { return core::ToJson(s); }
std::string num(int64_t v) { return std::to_string(v); }
std::string flag(bool b) { return b ? "true" : "false"; }

// The members insertMessage, upsertMessage and deleteThenInsertMessage
// share.
LSCall messageCall(std::string procedure, const WorldMessage& m) {
  return {std::move(procedure),
          {{"Text", text(m.text)},
           {"ThreadKey", num(m.thread)},
           {"TimestampMs", num(m.timestamp_ms)},
           {"PrimarySortKey", num(m.timestamp_ms)},
           {"MessageId", text(m.id)},
           {"OfflineThreadingId", text(m.otid)},
           {"SenderId", num(m.sender)},
           {"IsUnsent", flag(m.unsent)},
           {"EditCount", num(m.edit_count)}}};
}

}  // namespace

LSCall InsertMessageCall(const WorldMessage& m) { return messageCall("insertMessage", m); }

LSCall UpsertMessageCall(const WorldMessage& m) { return messageCall("upsertMessage", m); }

LSCall UnsendCall(const WorldMessage& m) {
  LSCall c = messageCall("deleteThenInsertMessage", m);
  c.fields.emplace_back("UnsentTimestampMs", num(m.timestamp_ms));
  return c;
}

LSCall ThreadCall(const WorldThread& t) {
  const WorldMessage* last = t.messages.empty() ? nullptr : &t.messages.back();
  return {"deleteThenInsertThread",
          {{"LastActivityTimestampMs", num(last ? last->timestamp_ms : 0)},
           {"LastReadWatermarkTimestampMs", num(t.read_watermark_ms)},
           {"Snippet", text(last ? last->text : "")},
           {"ThreadName", text(t.name)},
           {"ThreadKey", num(t.key)},
           {"ThreadType", num(t.type)},
           {"FolderName", text("inbox")},
           {"SyncGroup", num(1)}}};
}

LSCall ReplaceOptimisticCall(const WorldMessage& m) {
  return {"replaceOptimsiticMessage", {{"OfflineThreadingId", text(m.otid)}, {"MessageId", text(m.id)}}};
}

LSCall EditCall(const WorldMessage& m) {
  return {"editMessage", {{"MessageID", text(m.id)}, {"Text", text(m.text)}, {"EditCount", num(m.edit_count)}}};
}

LSCall UpsertReactionCall(const WorldMessage& m, int64_t actor, const std::string& emoji, int64_t timestamp_ms) {
  return {"upsertReaction",
          {{"ThreadKey", num(m.thread)},
           {"TimestampMs", num(timestamp_ms)},
           {"MessageId", text(m.id)},
           {"ActorId", num(actor)},
           {"Reaction", text(emoji)}}};
}

LSCall DeleteReactionCall(const WorldMessage& m, int64_t actor) {
  return {"deleteReaction", {{"ThreadKey", num(m.thread)}, {"MessageId", text(m.id)}, {"ActorId", num(actor)}}};
}

LSCall ReadReceiptCall(int64_t thread, int64_t reader, int64_t watermark_ms, int64_t action_ms) {
  return {"updateReadReceipt",
          {{"ReadWatermarkTimestampMs", num(watermark_ms)},
           {"ThreadKey", num(thread)},
           {"ContactId", num(reader)},
           {"ReadActionTimestampMs", num(action_ms)}}};
}

LSCall MarkThreadReadCall(int64_t thread, int64_t watermark_ms) {
  return {"markThreadReadV2", {{"ThreadKey", num(thread)}, {"LastReadWatermarkTimestampMs", num(watermark_ms)}}};
}

LSCall TypingCall(int64_t thread, int64_t sender, bool typing) {
  return {"updateTypingIndicator", {{"ThreadKey", num(thread)}, {"SenderId", num(sender)}, {"IsTyping", flag(typing)}}};
}

Calls PageCalls(const MessagePage& page, const WorldThread& thread) {
  const WorldMessage* oldest = page.messages.empty() ? nullptr : &page.messages.front();
  const WorldMessage* newest = page.messages.empty() ? nullptr : &page.messages.back();
  Calls calls;
  calls.push_back({"insertNewMessageRange",
                   {{"ThreadKey", num(page.thread)},
                    {"MinTimestampMsTemplate", num(page.min_timestamp_ms)},
                    {"MaxTimestampMsTemplate", num(page.max_timestamp_ms)},
                    {"MinMessageId", text(oldest ? oldest->id : "")},
                    {"MaxMessageId", text(newest ? newest->id : "")},
                    {"MinTimestampMs", num(page.min_timestamp_ms)},
                    {"MaxTimestampMs", num(page.max_timestamp_ms)},
                    {"HasMoreBefore", flag(page.has_more_before)},
                    {"HasMoreAfter", flag(page.has_more_after)}}});
  for (const WorldMessage& m : page.messages) calls.push_back(UpsertMessageCall(m));
  for (const WorldMessage& m : page.messages) {
    for (const auto& [actor, emoji] : m.reactions) calls.push_back(UpsertReactionCall(m, actor, emoji, m.timestamp_ms));
  }
  calls.push_back(ThreadCall(thread));
  return calls;
}

Calls SyncBlockCalls(int64_t database, const std::optional<std::string>& current, const std::string& next,
                     bool send_sync_params) {
  const int64_t epoch = 7;
  Calls calls;
  LSCall first{"executeFirstBlockForSyncTransaction",
               {{"DatabaseID", num(database)},
                {"EpochID", num(epoch)},
                {"NextCursor", text(next)},
                {"SyncStatus", num(0)},
                {"SendSyncParams", flag(send_sync_params)},
                {"MinTimeToSyncTimestampMS", num(0)},
                {"CanIgnoreTimestamp", flag(false)},
                {"SyncChannel", num(database == 2 ? 2 : 1)}}};
  if (current) first.fields.emplace_back("CurrentCursor", text(*current));
  calls.push_back(std::move(first));
  calls.push_back({"executeFinallyBlockForSyncTransaction",
                   {{"ShouldFlush", flag(false)}, {"SyncDatabaseID", num(database)}, {"EpochID", num(epoch)}}});
  return calls;
}

testsupport::LSAnswer AnswerOf(const Calls& calls) {
  auto p = testing::BuildLSPayload(calls);
  if (!p.ok()) return testsupport::EmptyAnswer();
  return {p->envelope, p->procedures};
}

}  // namespace corvane::metasim
