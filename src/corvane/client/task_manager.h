// TaskManager: collects the task entries of one batch.
//
// Each added task takes the client's next task id (0 for the client's first
// task, rising across batches and threads); a task without a queue name or
// with a payload that cannot be encoded is left out with an error-level log
// line. FinalizePayload writes the batch with a fresh epoch id and the
// page's LightSpeed version, and empties the manager.
//
// Thread-safety: one manager per batch and thread; the client's counters
// are atomic.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "corvane/socket/payloads.h"
#include "corvane/socket/task.h"

namespace corvane::client {

class Client;

class TaskManager {
 public:
  explicit TaskManager(Client* client) : client_(client) {}

  void AddNewTask(socket::Task& task);
  core::Result<std::string> FinalizePayload();
  size_t Size() const { return tasks_.size(); }

 private:
  Client* client_;
  std::vector<socket::TaskData> tasks_;
  std::string trace_id_;
};

}  // namespace corvane::client
