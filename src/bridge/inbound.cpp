/*
 * Turns web client events and their tables into typed events, given to the caller's emit function.
 * handleEvent emits the raw form, then a typed event chosen by kind, and leaves tables to
 * on_table. handleTable translates a table in a fixed order, from threads and messages to
 * receipts, reactions and typing; its thread rows fill the cache that the message rows then use.
 * The times of recent reaction removals outlast a call, and admitUnreaction uses them to drop
 * quick repeats.
 */
#include "bridge/inbound.h"

#include <mutex>
#include <unordered_set>

#include "bridge/convert.h"

namespace corvane::bridge {

// A null event and one without a type name both give "nil", so the raw event's type is not empty.
std::string getEventTypeName(const WebEvent* event) {
  if (!event || event->type_name.empty()) return "nil";
  return event->type_name;
}

// A null clock is replaced by the system clock, so the methods can use clock_ without a check.
InboundHandler::InboundHandler(ThreadCache& threads, std::shared_ptr<core::Clock> clock,
                               std::function<int64_t()> fbid)
    : threads_(threads), clock_(clock ? std::move(clock) : core::SystemClock()), fbid_(std::move(fbid)) {}

void InboundHandler::handleEvent(const WebEvent* event, const EmitFunc& emit,
                                 const std::function<void(const table::LSTable&)>& on_table) const {
  RawEvent raw;
  raw.from = std::string(kRawFromLightSpeed);
  raw.type = getEventTypeName(event);
  if (event) {
    raw.data = event->data;
    // The event's own data wins; the table stands in only when there is none.
    if (raw.data.Empty() && event->table) raw.data = std::shared_ptr<const table::LSTable>(event->table);
  }
  emit(event_type::kRaw, std::move(raw));
  if (!event) return;
  switch (event->kind) {
    case WebEvent::Kind::kConnected:
      emit(event_type::kReady, core::EmptyObject{});
      break;
    case WebEvent::Kind::kTable:
      if (event->table && on_table) on_table(*event->table);
      break;
    case WebEvent::Kind::kReconnected:
      emit(event_type::kReconnected, core::JsonAny());
      break;
    case WebEvent::Kind::kPermanentError:
      // Code 1 marks the error as permanent; the transient case below uses 0.
      emit(event_type::kError, ErrorEvent{event->err.Text(), 1});
      break;
    case WebEvent::Kind::kTransientDisconnect:
      // A drop without an error is still a drop the host should see; the
      // session's handling goes on either way.
      emit(event_type::kError,
           ErrorEvent{event->err ? event->err.Text() : std::string(kDisconnectedWithoutError), 0});
      break;
    case WebEvent::Kind::kOther:
      break;
  }
}

// True when this removal should be emitted. A refused repeat does not renew the stored time, so
// the window runs from the last admitted removal and a steady stream of repeats cannot silence the
// key for good.
bool InboundHandler::admitUnreaction(const std::string& key, int64_t now_ms) {
  {
    std::shared_lock lk(unreactions_mu_);
    auto it = recent_unreactions_.find(key);
    if (it != recent_unreactions_.end() && now_ms - it->second < kUnreactionWindowMs) return false;
  }
  std::unique_lock lk(unreactions_mu_);
  // Old entries are dropped on each admission, which keeps the map from growing without end. The
  // retention must not be shorter than the window, or a forgotten key would be admitted again too
  // early.
  recent_unreactions_[key] = now_ms;
  std::erase_if(recent_unreactions_,
                [&](const auto& entry) { return now_ms - entry.second > kUnreactionRetentionMs; });
  return true;
}

void InboundHandler::handleTable(const table::LSTable& table, const EmitFunc& emit) {
  // Threads first, so that the table's own messages find their names.
  for (const auto& row : table.LSDeleteThenInsertThread) {
    if (!row) continue;
    Thread t = threadFromRow(*row);
    threads_.cacheThread(t);
    emit(event_type::kThreadInfo, std::move(t));
  }

  table::WrappedMessages wrapped = table::WrapMessages(table);
  // Ids emitted while handling this table; the rows outlive the call.
  std::unordered_set<std::string_view> emitted;
  // Messages without an id cannot be compared, so they pass each time; otherwise the first
  // sighting of an id wins.
  auto firstTime = [&](const std::string& id) { return id.empty() || emitted.insert(id).second; };

  // Upserts go before inserts, so an id present in both is reported as a sync.
  for (const auto& [thread_key, group] : wrapped.Upserts) {
    for (const auto& w : group->Messages) {
      if (!w || !w->LSInsertMessage || !firstTime(w->LSInsertMessage->MessageId)) continue;
      emit(event_type::kMessageSync, convertWrappedMessage(*w, threads_));
    }
  }
  for (const auto& w : wrapped.Inserts) {
    if (!w || !w->LSInsertMessage || !firstTime(w->LSInsertMessage->MessageId)) continue;
    emit(event_type::kMessage, convertWrappedMessage(*w, threads_));
  }
  // Picks up rows that neither loop above emitted. They are built from the plain row, so they have
  // no attachments, reply or mentions.
  for (const auto& row : table.LSInsertMessage) {
    if (!row || emitted.contains(row->MessageId)) continue;
    Message m;
    m.id = row->MessageId;
    m.threadId = row->ThreadKey;
    ThreadMeta meta = threads_.threadMeta(row->ThreadKey);
    m.threadName = std::move(meta.name);
    m.threadType = meta.type;
    m.senderId = row->SenderId;
    m.text = row->Text;
    m.timestampMs = row->TimestampMs;
    emit(event_type::kMessage, std::move(m));
  }

  for (const auto& row : table.LSEditMessage) {
    if (!row) continue;
    // The thread id is passed as 0, and the time is that of handling.
    emit(event_type::kMessageEdit, MessageEditEvent{row->MessageID, 0, row->Text, row->EditCount, clock_->UnixMillis()});
  }
  for (const auto& row : table.LSDeleteMessage) {
    if (row) emit(event_type::kMessageUnsend, MessageUnsend{row->MessageId, row->ThreadKey});
  }
  // A replaced message counts as an unsend only when the row says so; other replacements emit
  // nothing here.
  for (const auto& row : table.LSDeleteThenInsertMessage) {
    if (row && row->IsUnsent) emit(event_type::kMessageUnsend, MessageUnsend{row->MessageId, row->ThreadKey});
  }
  for (const auto& row : table.LSUpdateReadReceipt) {
    if (!row) continue;
    emit(event_type::kReadReceipt,
         ReadReceiptEvent{row->ThreadKey, row->ContactId, row->ReadWatermarkTimestampMs, row->ReadActionTimestampMs});
  }
  // These rows name no reader, so the id comes from fbid_, asked anew for each row, and the action
  // time from the clock.
  for (const auto& row : table.LSMarkThreadReadV2) {
    if (!row) continue;
    emit(event_type::kReadReceipt, ReadReceiptEvent{row->ThreadKey, fbid_ ? fbid_() : 0,
                                                    row->LastReadWatermarkTimestampMs, clock_->UnixMillis()});
  }
  for (const auto& row : table.LSUpsertReaction) {
    if (!row) continue;
    emit(event_type::kReaction, ReactionEvent{row->MessageId, row->ThreadKey, row->ActorId, row->Reaction, row->TimestampMs});
  }
  for (const auto& row : table.LSDeleteReaction) {
    if (!row) continue;
    // Message and actor together, such as "m1:42", so two people removing reactions from one
    // message do not hide each other.
    std::string key = row->MessageId + ":" + std::to_string(row->ActorId);
    if (!admitUnreaction(key, clock_->UnixMillis())) continue;
    emit(event_type::kReaction, ReactionEvent{row->MessageId, row->ThreadKey, row->ActorId, "", 0});
  }
  for (const auto& row : table.LSUpdateTypingIndicator) {
    // Both the start and the end of typing are passed on, without any filter for repeats.
    if (row) emit(event_type::kTyping, TypingEvent{row->ThreadKey, row->SenderId, row->IsTyping});
  }
}

}  // namespace corvane::bridge
