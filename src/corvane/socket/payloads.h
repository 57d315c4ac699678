// The JSON records of LightSpeed socket requests and their answers.
//
//  - TaskData / TaskPayload: one task entry and the batch that carries them
//    (request type 3).
//  - StatelessTaskData: a task sent on its own (request type 4).
//  - DatabaseQuery: a database sync request (types 1 and 2).
//  - SocketLSRequestPayload: the envelope around every inner payload.
//  - PublishResponseData: the server's answer or push, whose LightSpeed
//    payload Parse() decodes into a table.
//
// Thread-safety: plain values; Parse may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_record.h"
#include "core/log.h"
#include "core/result.h"
#include "corvane/table/records_gen.h"

namespace corvane::socket {

using core::JsonField;
using core::kOmitEmpty;

struct TaskData {
  core::JsonAny failure_count;  // always null
  std::string label;
  std::string payload;  // the task payload's JSON text
  std::string queue_name;
  int64_t task_id = 0;
  static constexpr auto JsonFields() {
    using T = TaskData;
    return std::make_tuple(JsonField("failure_count", &T::failure_count), JsonField("label", &T::label, kOmitEmpty),
                           JsonField("payload", &T::payload, kOmitEmpty),
                           JsonField("queue_name", &T::queue_name, kOmitEmpty), JsonField("task_id", &T::task_id));
  }
};

struct TaskPayload {
  int64_t epoch_id = 0;
  std::string data_trace_id;
  std::vector<TaskData> tasks;
  std::string version_id;  // the page's LightSpeed version in decimal
  static constexpr auto JsonFields() {
    using T = TaskPayload;
    return std::make_tuple(JsonField("epoch_id", &T::epoch_id), JsonField("data_trace_id", &T::data_trace_id, kOmitEmpty),
                           JsonField("tasks", &T::tasks, kOmitEmpty), JsonField("version_id", &T::version_id));
  }
};

struct StatelessTaskData {
  std::string label;
  std::string payload;
  std::string version;
  static constexpr auto JsonFields() {
    using T = StatelessTaskData;
    return std::make_tuple(JsonField("label", &T::label, kOmitEmpty), JsonField("payload", &T::payload, kOmitEmpty),
                           JsonField("version", &T::version, kOmitEmpty));
  }
};

struct SocketLSRequestPayload {
  std::string app_id;
  std::string payload;  // the inner JSON text
  int64_t request_id = 0;
  int64_t type = 0;
  static constexpr auto JsonFields() {
    using T = SocketLSRequestPayload;
    return std::make_tuple(JsonField("app_id", &T::app_id), JsonField("payload", &T::payload),
                           JsonField("request_id", &T::request_id), JsonField("type", &T::type));
  }
};

struct DatabaseQuery {
  int64_t database = 0;
  std::optional<std::string> last_applied_cursor;
  std::optional<std::string> sync_params;
  int64_t epoch_id = 0;
  std::string data_trace_id;
  int64_t version = 0;
  core::JsonAny failure_count;  // always null
  static constexpr auto JsonFields() {
    using T = DatabaseQuery;
    return std::make_tuple(JsonField("database", &T::database),
                           JsonField("last_applied_cursor", &T::last_applied_cursor),
                           JsonField("sync_params", &T::sync_params), JsonField("epoch_id", &T::epoch_id),
                           JsonField("data_trace_id", &T::data_trace_id, kOmitEmpty),
                           JsonField("version", &T::version), JsonField("failure_count", &T::failure_count));
  }
};

struct PublishResponseData {
  int64_t request_id = 0;
  std::string payload;  // a LightSpeed envelope as JSON text
  std::vector<std::string> sp;  // the stored procedures the payload calls
  int64_t target = 0;
  static constexpr auto JsonFields() {
    using T = PublishResponseData;
    return std::make_tuple(JsonField("request_id", &T::request_id), JsonField("payload", &T::payload),
                           JsonField("sp", &T::sp), JsonField("target", &T::target));
  }

  // Decodes the LightSpeed payload into a new table. Only an envelope that
  // is not valid JSON fails; problems inside it are logged by the decoder
  // through the process-wide default logger; `log` only takes the lines of
  // the stored-procedure list.
  core::Result<std::shared_ptr<table::LSTable>> Parse(const core::Logger& log = core::DefaultLogger()) const;
};

}  // namespace corvane::socket
