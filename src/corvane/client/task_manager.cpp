/*
 * Collects tasks as numbered entries and writes them out as one JSON batch. AddNewTask appends to
 * tasks_, and FinalizePayload moves those entries into the batch, so the manager is empty
 * afterwards.
 */
#include "corvane/client/task_manager.h"

#include "corvane/client/client.h"
#include "corvane/methods/epoch_id.h"

namespace corvane::client {

void TaskManager::AddNewTask(socket::Task& task) {
  socket::TaskCreate created = task.Create();
  std::string label = task.GetLabel();
  if (created.QueueName.empty()) {
    client_->Logger.Error().Str("label", label).Msg("no queue name provided for task");
    return;
  }
  auto payload = socket::MarshalTaskPayload(created.Payload);
  if (!payload.ok()) {
    client_->Logger.Error().Err(payload.error()).Str("label", label).Msg("failed to marshal task payload");
    return;
  }
  // The id is drawn after both checks, so a refused task uses none up. fetch_add returns the old
  // value, so a counter at -1 gives id 0.
  const int64_t task_id = client_->next_task_id_.fetch_add(1) + 1;
  client_->Logger.Trace()
      .Str("label", label)
      .Str("payload", *payload)
      .Str("queueName", created.QueueName)
      .Int("taskId", task_id)
      .Msg("Creating task");
  tasks_.push_back(socket::TaskData{{}, std::move(label), std::move(*payload), std::move(created.QueueName), task_id});
}

core::Result<std::string> TaskManager::FinalizePayload() {
  socket::TaskPayload batch;
  batch.epoch_id = methods::GenerateEpochID();
  batch.data_trace_id = trace_id_;
  batch.tasks = std::move(tasks_);
  // A moved-from vector has no guaranteed content, hence the explicit clear.
  tasks_.clear();
  batch.version_id = std::to_string(client_->versionID());
  return core::ToJson(batch);
}

}  // namespace corvane::client
