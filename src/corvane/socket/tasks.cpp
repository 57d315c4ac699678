/*
 * Turns task records into what a request needs: a payload, a queue name and a label. Create hands
 * the task itself over as the payload and derives the queue name from a fixed word, an id or both,
 * while GetLabel looks its kind up in one constant table. MarshalTaskPayload then turns the
 * payload into JSON text. A server-issued task instead takes its payload and queue from its row.
 */
#include "corvane/socket/tasks.h"

#include <chrono>

#include "corvane/table/table.h"

namespace corvane::socket {
namespace {

// The std::less<> comparator lets TaskLabel search with a string_view without building a
// std::string.
const std::map<std::string, std::string, std::less<>> kTaskLabels = {
    {"UpdatePresence", "3"},
    {"ThreadMarkRead", "21"},
    {"AcceptMessageRequestTask", "66"},
    {"AddParticipantsTask", "23"},
    {"UpdateAdminTask", "25"},
    {"SendReactionTask", "29"},
    {"SearchUserTask", "30"},
    {"SearchUserSecondaryTask", "31"},
    {"RenameThreadTask", "32"},
    {"DeleteMessageTask", "33"},
    {"SetThreadImageTask", "37"},
    {"SendMessageTask", "46"},
    {"ReportAppStateTask", "123"},
    {"CreateGroupTask", "130"},
    {"RemoveParticipantTask", "140"},
    {"MuteThreadTask", "144"},
    {"FetchThreadsTask", "145"},
    {"DeleteThreadTask", "146"},
    {"DeleteMessageMeOnlyTask", "155"},
    {"CreatePollTask", "163"},
    {"UpdatePollTask", "164"},
    {"GetContactsFullTask", "207"},
    {"CreateThreadTask", "209"},
    {"FetchMessagesTask", "228"},
    {"FetchCommunityMemberList", "355"},
    {"CreateWhatsAppThreadTask", "388"},
    {"GetContactsTask", "452"},
    {"CommunityThreadHoleDetection", "501"},
    {"FetchReactionsV2UserList", "577"},
    {"SendReactionV2", "604"},
    {"DeleteCommunitySubThread", "639"},
    {"CreateCommunitySubThread", "665"},
    {"FetchAdditionalThreadData", "733"},
    {"EditMessageTask", "742"},
};

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& TaskLabels() { return kTaskLabels; }

std::string TaskLabel(std::string_view kind) {
  auto it = kTaskLabels.find(kind);
  return it == kTaskLabels.end() ? std::string() : it->second;
}

core::Result<std::string> MarshalTaskPayload(const core::JsonAny& payload) {
  // Raw text can fail here, because it is parsed before use; the branch below writes a typed value
  // and returns no error.
  if (const core::RawJson* raw = payload.Get<core::RawJson>()) {
    // Same check and compaction as a server-issued task's own payload.
    table::LSIssueNewTask t;
    t.TaskValue = raw->text;
    return t.PayloadJSON();
  }
  std::string out;
  core::JsonWriter w(out);
  payload.WriteJson(w);
  return out;
}

TaskCreate SendMessageTask::Create() { return {*this, std::to_string(thread_id)}; }
std::string SendMessageTask::GetLabel() const { return TaskLabel("SendMessageTask"); }

// Both fields are set before *this goes into the payload, so the payload carries them. Calling
// Create again takes a new time.
TaskCreate SendReactionTask::Create() {
  timestamp_ms = nowMillis();
  sync_group = 1;
  // The queue name is itself JSON text: for message id m1 it is ["reaction","m1"], so reactions to
  // different messages get different queues.
  return {*this, core::ToJson(std::vector<std::string>{"reaction", message_id})};
}
std::string SendReactionTask::GetLabel() const { return TaskLabel("SendReactionTask"); }

// The queue name is constant, so deletions in different threads share one queue, unlike sends,
// which are queued by thread id.
TaskCreate DeleteMessageTask::Create() { return {*this, "unsend_message"}; }
std::string DeleteMessageTask::GetLabel() const { return TaskLabel("DeleteMessageTask"); }

TaskCreate EditMessageTask::Create() { return {*this, "edit_message"}; }
std::string EditMessageTask::GetLabel() const { return TaskLabel("EditMessageTask"); }

TaskCreate ThreadMarkReadTask::Create() { return {*this, std::to_string(thread_id)}; }
// The table key has no "Task" suffix here; looking up the type's own name would give an empty
// label.
std::string ThreadMarkReadTask::GetLabel() const { return TaskLabel("ThreadMarkRead"); }

// Thread key 12 gives the queue "mrq.12".
TaskCreate FetchMessagesTask::Create() { return {*this, "mrq." + std::to_string(thread_key)}; }
std::string FetchMessagesTask::GetLabel() const { return TaskLabel("FetchMessagesTask"); }

TaskCreate FetchThreadsTask::Create() { return {*this, "trq"}; }
std::string FetchThreadsTask::GetLabel() const { return TaskLabel("FetchThreadsTask"); }

// The empty queue name marks this task as stateless.
TaskCreate UpdatePresenceTask::Create() { return {*this, ""}; }
std::string UpdatePresenceTask::GetLabel() const { return TaskLabel("UpdatePresence"); }

TaskCreate CreateWhatsAppThreadTask::Create() { return {*this, std::to_string(offline_thread_key)}; }
std::string CreateWhatsAppThreadTask::GetLabel() const { return TaskLabel("CreateWhatsAppThreadTask"); }

TaskCreate IssueNewTask::Create() { return {Row.Payload(), Row.GetQueueName()}; }

}  // namespace corvane::socket
