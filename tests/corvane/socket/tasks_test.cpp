/*
 * Checks what a task turns into on its way to the socket: a label, a queue name and a JSON
 * payload. Tests fill a concrete task, call Create for the queue name and payload object, then
 * pass that object to MarshalTaskPayload and compare the text exactly. Create may write to the
 * task itself, so fields it stamps have to be read after the call.
 */
#include "corvane/socket/tasks.h"

#include <chrono>
#include <set>

#include <gtest/gtest.h>

namespace corvane::socket {
namespace {

// Runs Create and marshals the result. A marshalling error is recorded as a test failure and
// yields an empty string, so the caller's comparison still runs and fails too.
std::string payloadOf(Task& t) {
  auto json = MarshalTaskPayload(t.Create().Payload);
  EXPECT_TRUE(json.ok()) << json.error().Text();
  return json.ok() ? *json : "";
}

TEST(TaskLabelsTest, TableHoldsThirtyFourDistinctLabels) {
  EXPECT_EQ(TaskLabels().size(), 34u);
  // The table size counts keys only. Collecting the values in a set shows that no two task names
  // share a label, because a duplicate would leave fewer than 34 entries.
  std::set<std::string> labels;
  for (const auto& [k, v] : TaskLabels()) labels.insert(v);
  EXPECT_EQ(labels.size(), 34u);
  EXPECT_EQ(TaskLabel("EditMessageTask"), "742");
  // An unknown name gives an empty label, not an error.
  EXPECT_EQ(TaskLabel("NoSuchTask"), "");
}

TEST(TasksTest, SendMessageMinimalWritesStringOtidAndRequiredZeros) {
  SendMessageTask t;
  t.thread_id = 100;
  t.otid = {7};
  t.source = 65537;
  t.send_type = 1;
  t.sync_group = 1;
  // The numeric otid 7 is written as the string "7". The last three members appear as 0 although
  // the test never sets them, while unset optional ones such as text and url are left out.
  EXPECT_EQ(payloadOf(t),
            R"({"thread_id":100,"otid":"7","source":65537,"send_type":1,"sync_group":1,)"
            R"("skip_url_preview_gen":0,"text_has_links":0,"multitab_env":0})");
  EXPECT_EQ(t.Create().QueueName, "100");
  EXPECT_EQ(t.GetLabel(), "46");
}

TEST(TasksTest, SendMessageFullKeepsMemberOrder) {
  SendMessageTask t;
  t.thread_id = 1;
  t.otid = {2};
  t.attachment_fbids = {5, 6};
  // The fourth value, 99, does not reach the JSON: reply_metadata is written with three members
  // only.
  t.reply_metadata = ReplyMetaData{"mid.r", 1, 0, 99};
  t.mention_data = MentionData{"1,2", "0,4", "3,3", "p,p"};
  t.text = "hi <b>";
  t.hot_emoji_size = 2;
  t.sticker_id = 3;
  t.initiating_source = 1;
  t.skip_url_preview_gen = 1;
  t.text_has_links = 1;
  t.strip_forwarded_msg_caption = 1;
  t.forwarded_msg_id = "f";
  t.multitab_env = 0;
  t.url = "u";
  t.attribution_app_id = 4;
  EXPECT_EQ(payloadOf(t),
            R"({"thread_id":1,"otid":"2","source":0,"send_type":0,"attachment_fbids":[5,6],"sync_group":0,)"
            R"("reply_metadata":{"reply_source_id":"mid.r","reply_source_type":1,"reply_type":0},)"
            R"("mention_data":{"mention_ids":"1,2","mention_offsets":"0,4","mention_lengths":"3,3","mention_types":"p,p"},)"
            R"("text":"hi \u003cb\u003e","hot_emoji_size":2,"sticker_id":3,"initiating_source":1,)"
            R"("skip_url_preview_gen":1,"text_has_links":1,"strip_forwarded_msg_caption":1,"forwarded_msg_id":"f",)"
            R"("multitab_env":0,"url":"u","attribution_app_id":4})");
}

TEST(TasksTest, SendReactionStampsTimeAndSyncGroup) {
  SendReactionTask t;
  t.message_id = "m1";
  // These two presets are deliberately different from what Create stores: sync_group goes from 7
  // to 1, and the timestamp 5 is replaced by the current time.
  t.sync_group = 7;
  t.timestamp_ms = 5;
  t.actor_id = 3;
  t.reaction = "x";
  // Clock readings on both sides of Create bound the stamped time, since its exact value cannot be
  // known in advance.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  TaskCreate c = t.Create();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  // The queue name is itself a JSON array holding a fixed word and the message id, so reactions to
  // different messages get different queues.
  EXPECT_EQ(c.QueueName, R"(["reaction","m1"])");
  EXPECT_EQ(t.sync_group, 1);
  EXPECT_GE(t.timestamp_ms, before);
  EXPECT_LE(t.timestamp_ms, after);
  auto json = MarshalTaskPayload(c.Payload);
  ASSERT_TRUE(json.ok());
  // The expected text is built from the stamped field, which also proves that the payload carries
  // the same time as the task.
  EXPECT_EQ(*json, R"({"timestamp_ms":)" + std::to_string(t.timestamp_ms) +
                       R"(,"message_id":"m1","actor_id":3,"reaction":"x","reaction_style":null,"sync_group":1,"send_attribution":0})");
  EXPECT_EQ(t.GetLabel(), "29");
}

struct QueueCase {
  std::string name;
  // Builds a fresh task for its row and returns it through the base pointer, so one loop can check
  // unrelated task types.
  std::function<std::unique_ptr<Task>()> make;
  std::string queue;
  std::string label;
  std::string payload;
};

TEST(TasksTest, QueueNamesLabelsAndPayloads) {
  // Queue names are either fixed, as in "trq", or derived from a field: thread_key 42 gives
  // "mrq.42" and offline_thread_key 77 gives "77". The two fetchthreads rows differ in cursor,
  // where unset is written as null but a set empty string stays "".
  std::vector<QueueCase> cases = {
      {"delete", [] { auto t = std::make_unique<DeleteMessageTask>(); t->message_id = "m"; return t; },
       "unsend_message", "33", R"({"message_id":"m"})"},
      {"edit", [] { auto t = std::make_unique<EditMessageTask>(); t->message_id = "m"; t->text = "t"; return t; },
       "edit_message", "742", R"({"message_id":"m","text":"t"})"},
      {"markread", [] { auto t = std::make_unique<ThreadMarkReadTask>(); t->thread_id = 9; t->last_read_watermark_ts = 5; t->sync_group = 1; return t; },
       "9", "21", R"({"thread_id":9,"last_read_watermark_ts":5,"sync_group":1})"},
      {"fetchmessages", [] { auto t = std::make_unique<FetchMessagesTask>(); t->thread_key = 42; return t; },
       "mrq.42", "228",
       R"({"thread_key":42,"direction":0,"reference_timestamp_ms":0,"reference_message_id":"","sync_group":0,"cursor":""})"},
      {"fetchthreads", [] { auto t = std::make_unique<FetchThreadsTask>(); t->parent_thread_key = -1; t->sync_group = 95; return t; },
       "trq", "145",
       R"({"is_after":0,"parent_thread_key":-1,"reference_thread_key":0,"reference_activity_timestamp":0,)"
       R"("additional_pages_to_fetch":0,"cursor":null,"messaging_tag":null,"sync_group":95})"},
      {"fetchthreads_cursor", [] { auto t = std::make_unique<FetchThreadsTask>(); t->cursor = ""; t->sync_group = 1; return t; },
       "trq", "145",
       R"({"is_after":0,"parent_thread_key":0,"reference_thread_key":0,"reference_activity_timestamp":0,)"
       R"("additional_pages_to_fetch":0,"cursor":"","messaging_tag":null,"sync_group":1})"},
      {"presence", [] { auto t = std::make_unique<UpdatePresenceTask>(); t->is_typing = 1; return t; },
       "", "3", R"({"is_group_thread":0,"is_typing":1,"attribution":0,"sync_group":0,"thread_type":0})"},
      {"wathread", [] { auto t = std::make_unique<CreateWhatsAppThreadTask>(); t->wa_jid = 1; t->offline_thread_key = 77; return t; },
       "77", "388",
       R"({"wa_jid":1,"offline_thread_key":77,"thread_type":0,"folder_type":0,"bump_timestamp_ms":0,"tam_thread_subtype":0})"},
      {"issued", [] {
         // An issued task takes its queue, label and payload from the row, so Context 501 becomes
         // the label "501". Marshalling strips whitespace between JSON tokens but keeps the space
         // inside "x y".
         table::LSIssueNewTask row;
         row.QueueName = "q";
         row.Context = 501;
         row.TaskValue = " { \"a\" : [1, \"x y\"] } ";
         return std::make_unique<IssueNewTask>(row);
       },
       "q", "501", R"({"a":[1,"x y"]})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = c.make();
    EXPECT_EQ(t->GetLabel(), c.label);
    // Create runs here and again inside payloadOf, so a row's task must give the same result when
    // created twice.
    EXPECT_EQ(t->Create().QueueName, c.queue);
    EXPECT_EQ(payloadOf(*t), c.payload);
  }
}

TEST(TasksTest, IssuedTaskWithInvalidJsonFailsToMarshal) {
  table::LSIssueNewTask row;
  // Building the task from bad JSON reports nothing; the error appears only when the payload is
  // marshalled, so callers have to check that result.
  row.TaskValue = "{not json";
  IssueNewTask t(row);
  EXPECT_FALSE(MarshalTaskPayload(t.Create().Payload).ok());
}

}  // namespace
}  // namespace corvane::socket
