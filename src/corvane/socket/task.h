// Tasks: what the client asks of Meta over the DGW socket.
//
// Each task kind turns itself into a payload (a JSON value) and the name of
// the server-side queue it belongs to (Create), and names its kind with a
// decimal label (GetLabel). A task without a queue name is stateless: it is
// sent on its own and nobody waits for an answer (the typing notice).
//
// The labels come from a fixed table keyed by task kind name (TaskLabels);
// the task records of this system are in tasks.h.
//
// Thread-safety: tasks are plain values used by one thread at a time; the
// label table is immutable.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"

namespace corvane::socket {

// What Create returns.
struct TaskCreate {
  core::JsonAny Payload;
  // Empty for a stateless task.
  std::string QueueName;
};

class Task {
 public:
  virtual ~Task() = default;
  // The task's payload and queue name. May normalise the task first (a
  // reaction takes the current time).
  virtual TaskCreate Create() = 0;
  virtual std::string GetLabel() const = 0;
};

// Task kind name -> label, 34 entries.
const std::map<std::string, std::string, std::less<>>& TaskLabels();
// The label of a kind in the table ("" for a name it lacks).
std::string TaskLabel(std::string_view kind);

// The JSON text of a payload from Create. A payload that is raw JSON text
// must be valid JSON; it is written compacted.
core::Result<std::string> MarshalTaskPayload(const core::JsonAny& payload);

// Request types of the LightSpeed envelope.
enum LSRequestType : int64_t {
  kRequestTypeSyncParams = 1,  // database sync sending its parameters
  kRequestTypeCursor = 2,      // database sync sending a cursor
  kRequestTypeTaskBatch = 3,
  kRequestTypeStatelessTask = 4,
};

}  // namespace corvane::socket
