/*
 * Sends messages, reactions, edits, unsends, typing states and read marks on the regular channel.
 * SendMessage hands E2EE messages to the other branch; otherwise it takes the active session,
 * waits until sending is possible, draws an OTID, builds the task and lets performRegularSend
 * execute it and look for the confirming row. The other operations fill one task and execute it at
 * once under the client's context, without that wait or an OTID. The OTID counter is the state
 * concurrent sends share, guarded by send_mu_.
 */
#include "bridge/regular_send.h"

#include <limits>

#include "bridge/client.h"

namespace corvane::bridge {

using core::Error;

namespace {

// The comma goes in front of every item but the first, so the list never ends in one.
void appendItem(std::string& list, int64_t v) {
  if (!list.empty()) list += ',';
  list += std::to_string(v);
}

}  // namespace

// The ids drive the loop: ids {5, 7}, offsets {0} and lengths {4, 3} give "5,7", "0", "4,3" and
// types "p,p". Offsets or lengths beyond the last id are ignored.
socket::MentionData buildMentionData(const std::vector<int64_t>& ids, const std::vector<int64_t>& offsets,
                                     const std::vector<int64_t>& lengths) {
  socket::MentionData d;
  for (size_t i = 0; i < ids.size(); ++i) {
    appendItem(d.mention_ids, ids[i]);
    if (i < offsets.size()) appendItem(d.mention_offsets, offsets[i]);
    if (i < lengths.size()) appendItem(d.mention_lengths, lengths[i]);
    if (!d.mention_types.empty()) d.mention_types += ',';
    d.mention_types += 'p';
  }
  return d;
}

socket::SendMessageTask buildSendMessageTask(const api::SendMessageOptions& o, int64_t otid) {
  socket::SendMessageTask t;
  t.thread_id = o.threadId;
  t.otid.value = otid;
  t.text = o.text;
  t.source = kThreadSourceType;
  // The first match wins: sticker, attachments, link, then text. With sticker id 0, one attachment
  // and a URL the type is kSendTypeMedia. The choice sets only the type; text, URL and ids are all
  // copied into the task regardless.
  if (o.stickerId > 0) {
    t.send_type = kSendTypeSticker;
  } else if (!o.attachmentFbIds.empty()) {
    t.send_type = kSendTypeMedia;
  } else if (!o.url.empty()) {
    t.send_type = kSendTypeLink;
  } else {
    t.send_type = kSendTypeText;
  }
  t.sync_group = 1;
  t.sticker_id = o.stickerId;
  t.url = o.url;
  t.attachment_fbids = o.attachmentFbIds;
  if (!o.replyToId.empty()) t.reply_metadata = socket::ReplyMetaData{o.replyToId, 1, 0, 0};
  // Only the ids decide whether mention data is attached; offsets or lengths given without ids are
  // dropped.
  if (!o.mentionIds.empty()) t.mention_data = buildMentionData(o.mentionIds, o.mentionOffsets, o.mentionLengths);
  return t;
}

// Returns strictly increasing values even if the clock stalls or steps back. With 100 as the last
// value, candidate 105 gives 105, and a following candidate of 105 or 90 gives 106. The lock keeps
// concurrent sends from drawing the same value.
core::Result<int64_t> Client::nextOTID(int64_t candidate) {
  std::lock_guard lk(send_mu_);
  if (last_otid_ < candidate) {
    last_otid_ = candidate;
    return candidate;
  }
  // Tested before the increment because signed overflow is undefined. Once the maximum is reached,
  // each later call fails as well, since no candidate can be larger.
  if (last_otid_ == std::numeric_limits<int64_t>::max()) return Error::New("OTID exhausted");
  return ++last_otid_;
}

core::Result<api::SendMessageResult> Client::SendMessage(const api::SendMessageOptions& options) {
  if (options.isE2EE) {
    logger_.Info().Msg("SendMessage: routing to E2EE branch");
    return sendE2EEMessage(options);
  }
  logger_.Info().Int("threadId", options.threadId).Msg("SendMessage: routing to regular (non-E2EE) branch");
  // Context and generation both come from this one session, so the later cutover lookup refers to
  // the connection the send began on.
  auto session = activeSession();
  if (!session) return Error::New("client not connected");
  if (!waitForSend) return Error::New("regular send provider unavailable");
  if (Error err = waitForSend(session->ctx, send_ready_timeout_)) return err;
  // Drawn after the wait, so a send that times out uses up no OTID and the clock value is close to
  // the actual send.
  auto otid = nextOTID(clock_->UnixNanos());
  if (!otid.ok()) return otid.error();
  socket::SendMessageTask task = buildSendMessageTask(options, *otid);
  return performRegularSend(session->ctx, session->generation, options.threadId, task);
}

core::Result<api::SendMessageResult> Client::performRegularSend(const core::Context& ctx, uint64_t generation,
                                                                int64_t threadId, socket::SendMessageTask& task) {
  if (!regularSendProvider) return Error::New("regular send provider unavailable");
  auto table = regularSendProvider(ctx, task);
  if (!table.ok()) {
    logger_.Error()
        .Str("err_class", "PROVIDER_SEND_FAILED")
        .Int("threadId", threadId)
        .Msg("sendRegularMessage: ExecuteTasks failed");
    return table.error();
  }
  // Rows carry the OTID as text, so the number is converted once for the comparisons below.
  const std::string otid = std::to_string(task.otid.value);
  api::SendMessageResult r;
  // A successful call may bring no table. The result then stays unconfirmed, which is not an
  // error.
  if (*table) {
    for (const auto& row : (*table)->LSReplaceOptimsiticMessage) {
      // A row with the right OTID but no message id does not confirm anything, and the search goes
      // on.
      if (row && row->OfflineThreadingId == otid && !row->MessageId.empty()) {
        r.messageId = row->MessageId;
        r.confirmed = true;
        break;
      }
    }
  }
  r.timestampMs = clock_->UnixMillis();
  // The watch is asked only for unconfirmed sends; a confirmed message is never reported as
  // rejected.
  if (!r.confirmed && cutover_watch_->rejected(generation, otid)) r.cutoverRejectedToE2EE = true;
  return r;
}

namespace {

// Executes one task and keeps only its error.
Error executeOne(WebClient& web, const core::Context& ctx, socket::Task& task) {
  auto table = web.ExecuteTasks(ctx, {&task});
  return table.ok() ? Error() : table.error();
}

}  // namespace

Error Client::SendReaction(int64_t threadId, const std::string& messageId, const std::string& emoji) {
  socket::SendReactionTask task;
  task.thread_key = threadId;
  task.message_id = messageId;
  task.reaction = emoji;
  task.actor_id = FBID();
  task.send_attribution = kThreadSourceType;
  return executeOne(*web_, Ctx(), task);
}

Error Client::EditMessage(const std::string& messageId, const std::string& newText) {
  socket::EditMessageTask task;
  task.message_id = messageId;
  task.text = newText;
  return executeOne(*web_, Ctx(), task);
}

Error Client::UnsendMessage(const std::string& messageId) {
  socket::DeleteMessageTask task;
  task.message_id = messageId;
  return executeOne(*web_, Ctx(), task);
}

// Takes the stateless path, unlike the other operations, so there is no result table to discard.
Error Client::SendTypingIndicator(int64_t threadId, bool isTyping, bool isGroup, int64_t threadType) {
  socket::UpdatePresenceTask task;
  task.thread_key = threadId;
  task.is_group_thread = isGroup ? 1 : 0;
  task.is_typing = isTyping ? 1 : 0;
  task.attribution = 0;
  task.sync_group = 1;
  task.thread_type = threadType;
  return web_->ExecuteStatelessTask(Ctx(), task);
}

Error Client::MarkRead(int64_t threadId, int64_t watermarkTs) {
  socket::ThreadMarkReadTask task;
  task.thread_id = threadId;
  // A watermark of 0 stands for "read up to now", in milliseconds.
  task.last_read_watermark_ts = watermarkTs != 0 ? watermarkTs : clock_->UnixMillis();
  task.sync_group = 1;
  return executeOne(*web_, Ctx(), task);
}

}  // namespace corvane::bridge
