// The task records of this system and their wire encoding.
//
// Members are written in declaration order with the JSON names below;
// members flagged kOmitEmpty are left out when zero, false, empty or absent.
// Field names are the JSON member names, so a record reads like its wire
// form. IssueNewTask carries a server-issued task (an LSIssueNewTask row)
// back to the server unchanged.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_record.h"
#include "corvane/socket/task.h"
#include "corvane/table/records_gen.h"

namespace corvane::socket {

using core::JsonField;
using core::kNotJson;
using core::kOmitEmpty;

// A 64-bit integer that travels as a JSON string of its decimal digits.
struct Int64String {
  int64_t value = 0;
  // Quoted digits survive readers that hold JSON numbers as doubles, which are exact for every
  // integer only up to 2^53: 9007199254740993 goes out as "9007199254740993" with its last digit
  // intact.
  void WriteJson(core::JsonWriter& w) const { w.String(std::to_string(value)); }
  // Matters just for a field flagged kOmitEmpty. The otid of SendMessageTask has no such flag, so
  // a zero there is still written, as "0".
  bool JsonIsEmpty() const { return value == 0; }
  // A flat charge that covers the longest case: -9223372036854775808 is 20 characters, 22 with its
  // quotes. The depth argument is ignored because nothing nests inside.
  bool JsonExceedsLimit(int64_t& budget, int) const { return core::JsonCharge(budget, 32); }
};

// The nested object under "reply_metadata" in SendMessageTask. Its three wire fields carry no
// kOmitEmpty, so once the object is written they all appear, zeros included.
struct ReplyMetaData {
  std::string reply_source_id;  // the replied-to message id
  int64_t reply_source_type = 0;
  int64_t reply_type = 0;
  int64_t ReplySender = 0;  // kept for the caller, never sent
  static constexpr auto JsonFields() {
    using T = ReplyMetaData;
    // ReplySender stays in the tuple but is held off the wire by kNotJson; without that flag it
    // would be sent like its neighbours.
    return std::make_tuple(JsonField("reply_source_id", &T::reply_source_id),
                           JsonField("reply_source_type", &T::reply_source_type),
                           JsonField("reply_type", &T::reply_type), JsonField("ReplySender", &T::ReplySender, kNotJson));
  }
};

// Comma-separated lists, one item per mention.
struct MentionData {
  // Item n of each list belongs to the same mention, so the four lists need the same number of
  // items. Two mentions could have offsets "0,9" and lengths "3,5".
  std::string mention_ids, mention_offsets, mention_lengths, mention_types;
  static constexpr auto JsonFields() {
    using T = MentionData;
    return std::make_tuple(JsonField("mention_ids", &T::mention_ids), JsonField("mention_offsets", &T::mention_offsets),
                           JsonField("mention_lengths", &T::mention_lengths),
                           JsonField("mention_types", &T::mention_types));
  }
};

// Queue: thread_id in decimal.
struct SendMessageTask final : Task {
  // Sent in the payload and also the source of the queue name, so sends to one thread share a
  // queue while other threads have their own.
  int64_t thread_id = 0;
  Int64String otid;
  int64_t source = 0;  // thread source type
  int64_t send_type = 0;
  std::vector<int64_t> attachment_fbids;
  int64_t sync_group = 0;
  // Both optionals keep "no such object" apart from an object whose members are zero or empty; an
  // absent one leaves its key out.
  std::optional<ReplyMetaData> reply_metadata;
  std::optional<MentionData> mention_data;
  // Flagged kOmitEmpty, so a message that has only a sticker or attachments carries no "text" key
  // at all.
  std::string text;
  int32_t hot_emoji_size = 0;
  int64_t sticker_id = 0;
  int64_t initiating_source = 0;
  // This flag, text_has_links and multitab_env are integers without kOmitEmpty, so they go out as
  // the number 0 when unset, neither as false nor as a missing key.
  int32_t skip_url_preview_gen = 0;
  int32_t text_has_links = 0;
  int32_t strip_forwarded_msg_caption = 0;
  std::string forwarded_msg_id;
  int32_t multitab_env = 0;
  std::string url;
  int64_t attribution_app_id = 0;

  static constexpr auto JsonFields() {
    using T = SendMessageTask;
    // The encoding works from this tuple, not from the declarations: a member added above without
    // an entry here would not reach the wire. Keep the entries in declaration order, and treat
    // each kOmitEmpty as part of the format, since it decides whether a zero is sent or the key is
    // missing.
    return std::make_tuple(
        JsonField("thread_id", &T::thread_id), JsonField("otid", &T::otid), JsonField("source", &T::source),
        JsonField("send_type", &T::send_type), JsonField("attachment_fbids", &T::attachment_fbids, kOmitEmpty),
        JsonField("sync_group", &T::sync_group), JsonField("reply_metadata", &T::reply_metadata, kOmitEmpty),
        JsonField("mention_data", &T::mention_data, kOmitEmpty), JsonField("text", &T::text, kOmitEmpty),
        JsonField("hot_emoji_size", &T::hot_emoji_size, kOmitEmpty),
        JsonField("sticker_id", &T::sticker_id, kOmitEmpty),
        JsonField("initiating_source", &T::initiating_source, kOmitEmpty),
        JsonField("skip_url_preview_gen", &T::skip_url_preview_gen), JsonField("text_has_links", &T::text_has_links),
        JsonField("strip_forwarded_msg_caption", &T::strip_forwarded_msg_caption, kOmitEmpty),
        JsonField("forwarded_msg_id", &T::forwarded_msg_id, kOmitEmpty),
        JsonField("multitab_env", &T::multitab_env), JsonField("url", &T::url, kOmitEmpty),
        JsonField("attribution_app_id", &T::attribution_app_id, kOmitEmpty));
  }
  TaskCreate Create() override;
  std::string GetLabel() const override;
};

// Queue: ["reaction", message_id] as JSON text. Create stamps the current
// time and sync group 1 whatever the caller set.
struct SendReactionTask final : Task {
  int64_t thread_key = 0;
  int64_t timestamp_ms = 0;
  std::string message_id;
  int64_t actor_id = 0;
  std::string reaction;
  // Not flagged kOmitEmpty, so the key is present even when no style was set.
  core::JsonAny reaction_style;
  int64_t sync_group = 0;
  int64_t send_attribution = 0;  // thread source type

  static constexpr auto JsonFields() {
    using T = SendReactionTask;
    // Only thread_key disappears when zero. An empty reaction is still sent as an empty string, so
    // the receiver can tell it from a missing one.
    return std::make_tuple(JsonField("thread_key", &T::thread_key, kOmitEmpty),
                           JsonField("timestamp_ms", &T::timestamp_ms), JsonField("message_id", &T::message_id),
                           JsonField("actor_id", &T::actor_id), JsonField("reaction", &T::reaction),
                           JsonField("reaction_style", &T::reaction_style), JsonField("sync_group", &T::sync_group),
                           JsonField("send_attribution", &T::send_attribution));
  }
  TaskCreate Create() override;
  std::string GetLabel() const override;
};

// Queue "unsend_message".
struct DeleteMessageTask final : Task {
  // The whole payload: the thread is not named, and the queue name is fixed, so unsends in
  // different threads share one queue.
  std::string message_id;
  static constexpr auto JsonFields() {
    return std::make_tuple(JsonField("message_id", &DeleteMessageTask::message_id));
  }
  TaskCreate Create() override;
  std::string GetLabel() const override;
};

// Queue "edit_message".
struct EditMessageTask final : Task {
  std::string message_id;
  // Replaces nothing on its own when left empty: the key is still written, as an empty string, so
  // the caller must fill in the full text it wants sent.
  std::string text;
  static constexpr auto JsonFields() {
    return std::make_tuple(JsonField("message_id", &EditMessageTask::message_id),
                           JsonField("text", &EditMessageTask::text));
  }
  TaskCreate Create() override;
  std::string GetLabel() const override;
};

// Queue: thread_id in decimal.
struct ThreadMarkReadTask final : Task {
  int64_t thread_id = 0;
  // Has no kOmitEmpty, so a watermark still at 0 when the task is encoded is sent as 0 rather than
  // left out.
  int64_t last_read_watermark_ts = 0;
  int64_t sync_group = 0;
  static constexpr auto JsonFields() {
    using T = ThreadMarkReadTask;
    return std::make_tuple(JsonField("thread_id", &T::thread_id),
                           JsonField("last_read_watermark_ts", &T::last_read_watermark_ts),
                           JsonField("sync_group", &T::sync_group));
  }
  TaskCreate Create() override;
  std::string GetLabel() const override;
};

// Queue: "mrq." and thread_key in decimal.
struct FetchMessagesTask final : Task {
  // Also forms the queue name: key 42 gives "mrq.42", which differs from the queue "42" used for
  // sending to and marking read that same thread, so fetches do not share a queue with them.
  int64_t thread_key = 0;
  int64_t direction = 0;
  int64_t reference_timestamp_ms = 0;
  std::string reference_message_id;
  int64_t sync_group = 0;
  // A plain string, so having no cursor is sent as "". FetchThreadsTask sends null in that case;
  // the two forms are not interchangeable.
  std::string cursor;
  static constexpr auto JsonFields() {
    using T = FetchMessagesTask;
    return std::make_tuple(JsonField("thread_key", &T::thread_key), JsonField("direction", &T::direction),
                           JsonField("reference_timestamp_ms", &T::reference_timestamp_ms),
                           JsonField("reference_message_id", &T::reference_message_id),
                           JsonField("sync_group", &T::sync_group), JsonField("cursor", &T::cursor));
  }
  TaskCreate Create() override;
  std::string GetLabel() const override;
};

// Queue "trq".
struct FetchThreadsTask final : Task {
  int64_t is_after = 0;
  int64_t parent_thread_key = 0;
  int64_t reference_thread_key = 0;
  int64_t reference_activity_timestamp = 0;
  int64_t additional_pages_to_fetch = 0;
  // Without kOmitEmpty the key remains when the optional is unset. Assigning an empty string is a
  // different request on the wire: "" instead of null.
  std::optional<std::string> cursor;  // null when not set
  core::JsonAny messaging_tag;
  int64_t sync_group = 0;
  static constexpr auto JsonFields() {
    using T = FetchThreadsTask;
    return std::make_tuple(JsonField("is_after", &T::is_after), JsonField("parent_thread_key", &T::parent_thread_key),
                           JsonField("reference_thread_key", &T::reference_thread_key),
                           JsonField("reference_activity_timestamp", &T::reference_activity_timestamp),
                           JsonField("additional_pages_to_fetch", &T::additional_pages_to_fetch),
                           JsonField("cursor", &T::cursor), JsonField("messaging_tag", &T::messaging_tag),
                           JsonField("sync_group", &T::sync_group));
  }
  TaskCreate Create() override;
  std::string GetLabel() const override;
};

// Stateless (no queue name): the typing notice.
struct UpdatePresenceTask final : Task {
  int64_t thread_key = 0;
  int64_t is_group_thread = 0;
  // Must stay without kOmitEmpty: a 0 would otherwise drop the key, and a notice that typing has
  // ended would no longer say so.
  int64_t is_typing = 0;
  int64_t attribution = 0;
  int64_t sync_group = 0;
  int64_t thread_type = 0;
  static constexpr auto JsonFields() {
    using T = UpdatePresenceTask;
    // Only a zero thread_key is left out; the remaining members are written as numbers even when
    // 0.
    return std::make_tuple(JsonField("thread_key", &T::thread_key, kOmitEmpty),
                           JsonField("is_group_thread", &T::is_group_thread), JsonField("is_typing", &T::is_typing),
                           JsonField("attribution", &T::attribution), JsonField("sync_group", &T::sync_group),
                           JsonField("thread_type", &T::thread_type));
  }
  TaskCreate Create() override;
  std::string GetLabel() const override;
};

// Queue: offline_thread_key in decimal.
struct CreateWhatsAppThreadTask final : Task {
  int64_t wa_jid = 0;
  // Used twice, in the payload and as the queue name, so the two agree as long as it is set before
  // Create runs.
  int64_t offline_thread_key = 0;
  int64_t thread_type = 0;
  int64_t folder_type = 0;
  int64_t bump_timestamp_ms = 0;
  int64_t tam_thread_subtype = 0;
  static constexpr auto JsonFields() {
    using T = CreateWhatsAppThreadTask;
    return std::make_tuple(JsonField("wa_jid", &T::wa_jid), JsonField("offline_thread_key", &T::offline_thread_key),
                           JsonField("thread_type", &T::thread_type), JsonField("folder_type", &T::folder_type),
                           JsonField("bump_timestamp_ms", &T::bump_timestamp_ms),
                           JsonField("tam_thread_subtype", &T::tam_thread_subtype));
  }
  TaskCreate Create() override;
  std::string GetLabel() const override;
};

// A server-issued task sent back as it came: payload = TaskValue as raw
// JSON, queue = QueueName, label = Context in decimal.
struct IssueNewTask final : Task {
  // Declared because the constructor below would otherwise suppress the implicit default one.
  IssueNewTask() = default;
  // Takes the row by value and moves it in, so a caller that is done with its row can pass it with
  // std::move and avoid copying the strings.
  explicit IssueNewTask(table::LSIssueNewTask row) : Row(std::move(row)) {}
  // The task owns this row, so it does not depend on the lifetime of the table the row was taken
  // from. There is no JsonFields here, because the payload is the row's own JSON text and not a
  // set of members.
  table::LSIssueNewTask Row;
  TaskCreate Create() override;
  std::string GetLabel() const override { return Row.GetLabel(); }
};

}  // namespace corvane::socket
