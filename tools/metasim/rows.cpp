/*
 * Turns simulated messages, threads and pages into positional procedure calls and joins those
 * calls into one LightSpeed payload. The builders name columns instead of positions: call() looks
 * the procedure up in a static table, makes a row of nulls as wide as that table says, and set()
 * puts the values in their places. PageCalls and SyncBlockCalls string several calls together in a
 * fixed order, and AnswerOf writes a list of calls out as text. The table is the one piece of
 * shared state and is not changed after it is built, so a wrong name in a builder ends the process
 * instead of sending a shifted row.
 */
#include "metasim/rows.h"

#include <cstdlib>
#include <cstdio>
#include <set>

#include "metasim/wire.h"

namespace corvane::metasim {

namespace {

using wire::Bool;
using wire::I64;
using wire::Text;

// The columns Meta's procedures take, by argument position. Written from
// the procedures' published column order, not from the client's records.
// `width` is how many positions the client's record reads, so that every
// call carries them all.
const std::vector<Procedure>& procedures() {
  // Built once, on first use, and kept until the program ends, so the pointers FindProcedure hands
  // out stay valid. Each position has to be below its row's width, because set() indexes the
  // arguments without a range check: a width of 81 allows positions 0 to 80.
  static const std::vector<Procedure> all = {
      {"insertMessage", 81,
       {{"Text", 0}, {"ThreadKey", 3}, {"TimestampMs", 5}, {"PrimarySortKey", 6}, {"MessageId", 8},
        {"OfflineThreadingId", 9}, {"SenderId", 10}, {"IsUnsent", 17}, {"UnsentTimestampMs", 18},
        {"EditCount", 68}}},
      {"upsertMessage", 82,
       {{"Text", 0}, {"ThreadKey", 3}, {"TimestampMs", 5}, {"PrimarySortKey", 6}, {"MessageId", 8},
        {"OfflineThreadingId", 9}, {"SenderId", 10}, {"IsUnsent", 17}, {"UnsentTimestampMs", 18},
        {"EditCount", 68}}},
      // One column fewer than insertMessage after ReplyAttachmentExtra (41).
      {"deleteThenInsertMessage", 80,
       {{"Text", 0}, {"ThreadKey", 3}, {"TimestampMs", 5}, {"PrimarySortKey", 6}, {"MessageId", 8},
        {"OfflineThreadingId", 9}, {"SenderId", 10}, {"IsUnsent", 17}, {"UnsentTimestampMs", 18},
        {"EditCount", 67}}},
      {"deleteThenInsertThread", 90,
       {{"LastActivityTimestampMs", 0}, {"LastReadWatermarkTimestampMs", 1}, {"Snippet", 2}, {"ThreadName", 3},
        {"ThreadKey", 7}, {"ThreadType", 9}, {"FolderName", 10}, {"SyncGroup", 66}}},
      {"insertBlobAttachment", 49,
       {{"Filename", 0}, {"PreviewUrl", 8}, {"PreviewUrlMimeType", 11}, {"ThreadKey", 27}, {"AttachmentType", 29},
        {"AttachmentMimeType", 30}, {"TimestampMs", 31}, {"MessageId", 32}, {"AttachmentFbid", 34}}},
      {"replaceOptimsiticMessage", 2, {{"OfflineThreadingId", 0}, {"MessageId", 1}}},
      {"editMessage", 4, {{"MessageID", 0}, {"AuthorityLevel", 1}, {"Text", 2}, {"EditCount", 3}}},
      {"upsertReaction", 6,
       {{"ThreadKey", 0}, {"TimestampMs", 1}, {"MessageId", 2}, {"ActorId", 3}, {"Reaction", 4},
        {"AuthorityLevel", 5}}},
      {"deleteReaction", 3, {{"ThreadKey", 0}, {"MessageId", 1}, {"ActorId", 2}}},
      {"updateReadReceipt", 4,
       {{"ReadWatermarkTimestampMs", 0}, {"ThreadKey", 1}, {"ContactId", 2}, {"ReadActionTimestampMs", 3}}},
      // markThreadRead (v1) has the two columns the other way round.
      {"markThreadReadV2", 2, {{"ThreadKey", 0}, {"LastReadWatermarkTimestampMs", 1}}},
      {"updateTypingIndicator", 3, {{"ThreadKey", 0}, {"SenderId", 1}, {"IsTyping", 2}}},
      {"insertNewMessageRange", 10,
       {{"ThreadKey", 0}, {"MinTimestampMsTemplate", 1}, {"MaxTimestampMsTemplate", 2}, {"MinMessageId", 3},
        {"MaxMessageId", 4}, {"MinTimestampMs", 5}, {"MaxTimestampMs", 6}, {"HasMoreBefore", 7},
        {"HasMoreAfter", 8}}},
      {"executeFirstBlockForSyncTransaction", 9,
       {{"DatabaseID", 0}, {"EpochID", 1}, {"CurrentCursor", 2}, {"NextCursor", 3}, {"SyncStatus", 4},
        {"SendSyncParams", 5}, {"MinTimeToSyncTimestampMS", 6}, {"CanIgnoreTimestamp", 7}, {"SyncChannel", 8}}},
      {"executeFinallyBlockForSyncTransaction", 3, {{"ShouldFlush", 0}, {"SyncDatabaseID", 1}, {"EpochID", 2}}},
  };
  return all;
}

// A call of `name` with the named columns filled; the others travel as
// null. Naming a column the description lacks is a fault of this file.
const Procedure& describe(const std::string& name) {
  // Stops the process on an unknown name, so callers can use the returned reference without a
  // test.
  const Procedure* p = FindProcedure(name);
  if (!p) {
    std::fprintf(stderr, "metasim: no description of %s\n", name.c_str());
    std::abort();
  }
  return *p;
}

// Expects c.args to have been sized from the same procedure's width, as call() does. The position
// depends on the procedure: EditCount lands in args[68] for insertMessage but in args[67] for
// deleteThenInsertMessage. Names are compared exactly, including case.
void set(Call& c, const std::string& column, std::string value) {
  for (const auto& [known, position] : describe(c.procedure).columns) {
    if (known != column) continue;
    c.args[position] = std::move(value);
    return;
  }
  std::fprintf(stderr, "metasim: %s has no column %s\n", c.procedure.c_str(), column.c_str());
  std::abort();
}

// Starts from nulls, so a column a builder leaves out still takes up its place and later ones do
// not shift. If a column is listed twice, the later value wins.
Call call(const std::string& name, std::initializer_list<std::pair<std::string, std::string>> values) {
  Call c{name, std::vector<std::string>(describe(name).width, std::string(wire::kNull))};
  for (const auto& [column, value] : values) set(c, column, value);
  return c;
}

// The columns insertMessage, upsertMessage and deleteThenInsertMessage
// share.
Call messageCall(const std::string& procedure, const WorldMessage& m) {
  // PrimarySortKey takes the same value as TimestampMs, so messages sort by time.
  // UnsentTimestampMs is not filled here and stays null unless the caller sets it afterwards, as
  // UnsendCall does.
  return call(procedure, {{"Text", Text(m.text)},
                            {"ThreadKey", I64(m.thread)},
                            {"TimestampMs", I64(m.timestamp_ms)},
                            {"PrimarySortKey", I64(m.timestamp_ms)},
                            {"MessageId", Text(m.id)},
                            {"OfflineThreadingId", Text(m.otid)},
                            {"SenderId", I64(m.sender)},
                            {"IsUnsent", Bool(m.unsent)},
                            {"EditCount", I64(m.edit_count)}});
}

}  // namespace

// Compares the text of the names, not their pointers. Unlike describe(), it reports an unknown
// name to the caller as null.
const Procedure* FindProcedure(const std::string& name) {
  for (const Procedure& p : procedures()) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

Call InsertMessageCall(const WorldMessage& m) { return messageCall("insertMessage", m); }

Call UpsertMessageCall(const WorldMessage& m) { return messageCall("upsertMessage", m); }

// Each row repeats the message's thread, timestamp and id, which tie the attachment to its
// message. The one MIME type of the attachment fills both the preview's column and the
// attachment's own.
Calls AttachmentCalls(const WorldMessage& m) {
  Calls out;
  for (const WorldAttachment& a : m.attachments) {
    out.push_back(call("insertBlobAttachment", {{"Filename", Text(a.filename)},
                                                {"PreviewUrl", Text(a.preview_url)},
                                                {"PreviewUrlMimeType", Text(a.mime_type)},
                                                {"ThreadKey", I64(m.thread)},
                                                {"AttachmentType", I64(a.type)},
                                                {"AttachmentMimeType", Text(a.mime_type)},
                                                {"TimestampMs", I64(m.timestamp_ms)},
                                                {"MessageId", Text(m.id)},
                                                {"AttachmentFbid", Text(a.fbid)}}));
  }
  return out;
}

Call UnsendCall(const WorldMessage& m) {
  // IsUnsent comes from m.unsent, so the caller has to set that flag on the message first. The
  // unsent time is the message's own timestamp, added on top of the shared columns.
  Call c = messageCall("deleteThenInsertMessage", m);
  set(c, "UnsentTimestampMs", I64(m.timestamp_ms));
  return c;
}

Call ThreadCall(const WorldThread& t) {
  // Takes the last element as the newest message, so t.messages must be kept oldest first. A
  // thread without messages gets activity time 0 and an empty snippet.
  const WorldMessage* last = t.messages.empty() ? nullptr : &t.messages.back();
  return call("deleteThenInsertThread", {{"LastActivityTimestampMs", I64(last ? last->timestamp_ms : 0)},
                                         {"LastReadWatermarkTimestampMs", I64(t.read_watermark_ms)},
                                         {"Snippet", Text(last ? last->text : "")},
                                         {"ThreadName", Text(t.name)},
                                         {"ThreadKey", I64(t.key)},
                                         {"ThreadType", I64(t.type)},
                                         {"FolderName", Text("inbox")},
                                         {"SyncGroup", I64(1)}});
}

// Ties the id the sender made up to the final message id. The procedure name must match the
// table's spelling letter for letter, or describe() aborts.
Call ReplaceOptimisticCall(const WorldMessage& m) {
  return call("replaceOptimsiticMessage", {{"OfflineThreadingId", Text(m.otid)}, {"MessageId", Text(m.id)}});
}

// This procedure's id column is MessageID, with a capital D, unlike the MessageId of the other
// message rows; set() would not find the other form. AuthorityLevel is left null.
Call EditCall(const WorldMessage& m) {
  return call("editMessage", {{"MessageID", Text(m.id)}, {"Text", Text(m.text)}, {"EditCount", I64(m.edit_count)}});
}

// The time is a parameter of its own because a reaction can come later than the message it belongs
// to. AuthorityLevel is left null.
Call UpsertReactionCall(const WorldMessage& m, int64_t actor, const std::string& emoji, int64_t timestamp_ms) {
  return call("upsertReaction", {{"ThreadKey", I64(m.thread)},
                                 {"TimestampMs", I64(timestamp_ms)},
                                 {"MessageId", Text(m.id)},
                                 {"ActorId", I64(actor)},
                                 {"Reaction", Text(emoji)}});
}

// The row is found by thread, message and actor; the emoji is not part of the call.
Call DeleteReactionCall(const WorldMessage& m, int64_t actor) {
  return call("deleteReaction", {{"ThreadKey", I64(m.thread)}, {"MessageId", Text(m.id)}, {"ActorId", I64(actor)}});
}

// Carries two times: how far the reader has read, and when the reading took place. The watermark
// comes first in the row, ahead of the thread key.
Call ReadReceiptCall(int64_t thread, int64_t reader, int64_t watermark_ms, int64_t action_ms) {
  return call("updateReadReceipt", {{"ReadWatermarkTimestampMs", I64(watermark_ms)},
                                    {"ThreadKey", I64(thread)},
                                    {"ContactId", I64(reader)},
                                    {"ReadActionTimestampMs", I64(action_ms)}});
}

// In this version the thread key is at position 0 and the watermark at position 1, the reverse of
// how updateReadReceipt starts.
Call MarkThreadReadCall(int64_t thread, int64_t watermark_ms) {
  return call("markThreadReadV2", {{"ThreadKey", I64(thread)}, {"LastReadWatermarkTimestampMs", I64(watermark_ms)}});
}

Call TypingCall(int64_t thread, int64_t sender, bool typing) {
  return call("updateTypingIndicator", {{"ThreadKey", I64(thread)}, {"SenderId", I64(sender)}, {"IsTyping", Bool(typing)}});
}

Calls PageCalls(const MessagePage& page, const WorldThread& thread) {
  // The ids at both ends of the range come from the first and last message, so the page must be
  // ordered oldest first. For an empty page both ids are empty strings, and the result is the
  // range call followed by the thread row.
  const WorldMessage* oldest = page.messages.empty() ? nullptr : &page.messages.front();
  const WorldMessage* newest = page.messages.empty() ? nullptr : &page.messages.back();
  Calls calls;
  // The template columns and the plain ones get the same bounds. Nine of the ten positions are
  // named, so position 9 travels as null.
  calls.push_back(call("insertNewMessageRange", {{"ThreadKey", I64(page.thread)},
                                                 {"MinTimestampMsTemplate", I64(page.min_timestamp_ms)},
                                                 {"MaxTimestampMsTemplate", I64(page.max_timestamp_ms)},
                                                 {"MinMessageId", Text(oldest ? oldest->id : "")},
                                                 {"MaxMessageId", Text(newest ? newest->id : "")},
                                                 {"MinTimestampMs", I64(page.min_timestamp_ms)},
                                                 {"MaxTimestampMs", I64(page.max_timestamp_ms)},
                                                 {"HasMoreBefore", Bool(page.has_more_before)},
                                                 {"HasMoreAfter", Bool(page.has_more_after)}}));
  // Separate loops put all messages ahead of the attachments and reactions that refer to them by
  // id. Two messages, the first with one attachment and the second with one reaction, give six
  // calls: range, upsert, upsert, attachment, reaction, thread.
  for (const WorldMessage& m : page.messages) calls.push_back(UpsertMessageCall(m));
  for (const WorldMessage& m : page.messages) {
    // The returned list lives until the loop ends and belongs to nobody else, so its calls can be
    // moved out.
    for (Call& c : AttachmentCalls(m)) calls.push_back(std::move(c));
  }
  for (const WorldMessage& m : page.messages) {
    // A stored reaction is read here as just an actor and an emoji, so the message's timestamp
    // stands in for the reaction's.
    for (const auto& [actor, emoji] : m.reactions) calls.push_back(UpsertReactionCall(m, actor, emoji, m.timestamp_ms));
  }
  // Built from the whole thread, not from the page, so a page of old messages still sends the
  // snippet and activity time of the thread's newest one.
  calls.push_back(ThreadCall(thread));
  return calls;
}

Calls SyncBlockCalls(int64_t database, const std::optional<std::string>& current, const std::string& next,
                     bool send_sync_params) {
  // Shared by the opening and the closing call so that both name the same epoch.
  const int64_t epoch = 7;
  Calls calls;
  // Without a current cursor the column is null, which is not the same as an empty text. Database
  // 2 uses sync channel 2; other databases use channel 1.
  calls.push_back(call("executeFirstBlockForSyncTransaction",
                       {{"DatabaseID", I64(database)},
                        {"EpochID", I64(epoch)},
                        {"CurrentCursor", current ? Text(*current) : std::string(wire::kNull)},
                        {"NextCursor", Text(next)},
                        {"SyncStatus", I64(0)},
                        {"SendSyncParams", Bool(send_sync_params)},
                        {"MinTimeToSyncTimestampMS", I64(0)},
                        {"CanIgnoreTimestamp", Bool(false)},
                        {"SyncChannel", I64(database == 2 ? 2 : 1)}}));
  // The closing call names the database under SyncDatabaseID, at position 1, where the opening
  // call has DatabaseID at position 0.
  calls.push_back(call("executeFinallyBlockForSyncTransaction",
                       {{"ShouldFlush", Bool(false)}, {"SyncDatabaseID", I64(database)}, {"EpochID", I64(epoch)}}));
  return calls;
}

// Arguments are pasted in as they are, so they must already be encoded step values; only the
// procedure name is encoded here. One markThreadReadV2 call gives [1,[5,name,thread,watermark]],
// and an empty list gives [1] with no procedure names.
testsupport::LSAnswer AnswerOf(const Calls& calls) {
  std::string step = "[1";
  std::vector<std::string> sp;
  std::set<std::string> named;
  for (const Call& c : calls) {
    step += ",[5," + Text(c.procedure);
    for (const std::string& a : c.args) step += "," + a;
    step += "]";
    // The set tells whether a name is new, while the vector keeps the order of first use. Three
    // upserts in a row add one name.
    if (named.insert(c.procedure).second) sp.push_back(c.procedure);
  }
  step += "]";
  return {R"({"name":null,"step":)" + step + "}", sp};
}

}  // namespace corvane::metasim
