// The one writer of the host's output stream, and failure reporting.
//
// Every frame (responses, failures, events, reverse requests) goes through
// Output::WriteJSON: the value's encoded size is bounded by an estimate
// before anything is encoded (kMaxFrameBytes), then it is encoded outside
// the lock and written whole under the output lock, so frames never
// interleave.
//
// Failures reach the host only as one of four classes (SanitizeRPCError);
// the failure log line carries the class, the validated method and the
// validated trace id, never the error text.
//
// Thread-safety: all members are safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/error.h"
#include "core/json_record.h"
#include "core/log.h"
#include "bridge/api/account_client.h"

namespace corvane::host {

inline constexpr int64_t kMaxFrameBytes = 16 * 1024 * 1024;

// "rpc output exceeds 16MiB limit"
const core::Error& ErrOutputTooLarge();

inline constexpr std::string_view kClassFrameTooLarge = "FRAME_TOO_LARGE";
inline constexpr std::string_view kClassResponseTooLarge = "RESPONSE_TOO_LARGE";
inline constexpr std::string_view kClassPersistenceUnavailable = "PERSISTENCE_UNAVAILABLE";
inline constexpr std::string_view kClassBridgeError = "BRIDGE_ERROR";

// A request frame from the host.
struct Request {
  uint64_t id = 0;
  std::string method;
  std::string traceId;
  core::RawJson params;  // exact text; empty when the member was absent

  static constexpr auto JsonFields() {
    using core::JsonField;
    return std::make_tuple(JsonField("id", &Request::id), JsonField("method", &Request::method),
                           JsonField("traceId", &Request::traceId), JsonField("params", &Request::params));
  }
};

// A response frame.
struct Response {
  uint64_t id = 0;
  bool ok = false;
  core::JsonAny data;
  std::string error;

  static constexpr auto JsonFields() {
    using core::JsonField;
    using core::kOmitEmpty;
    return std::make_tuple(JsonField("id", &Response::id), JsonField("ok", &Response::ok),
                           JsonField("data", &Response::data, kOmitEmpty),
                           JsonField("error", &Response::error, kOmitEmpty));
  }
};

// The event frame: {"event": ...}.
struct EventEnvelope {
  bridge::api::Event event;
  static constexpr auto JsonFields() {
    using core::JsonField;
    return std::make_tuple(JsonField("event", &EventEnvelope::event));
  }
};

// Validated method name and trace id of one request.
struct RequestTrace {
  std::string method;
  std::string traceId;
};

// The class the host sees for `err`.
std::string_view SanitizeRPCError(const core::Error& err);

// Method and trace id of `req`, each emptied when it fails validation.
RequestTrace ValidatedRequestTrace(const Request& req);

// Best effort: when `fd` is a pipe, asks for a buffer of kOutputPipeBytes,
// so that a frame of megabytes is handed over in a few writes instead of
// hundreds. Answers the buffer size now in place, 0 when `fd` is no pipe.
inline constexpr int kOutputPipeBytes = 1024 * 1024;
int EnlargeOutputPipe(int fd);

class Output {
 public:
  // Writes frames to `fd`; failure lines go to `failure_log` (warning level,
  // no timestamp).
  Output(int fd, core::Logger failure_log);

  // Writes one frame. ErrOutputTooLarge() when the value may exceed the
  // frame bound; write errors as they come.
  template <typename T>
  core::Error WriteJSON(const T& value) {
    std::string frame;
    if (core::Error e = AppendFrame(frame, value)) return e;
    return writeFrame(frame);
  }

  // Appends one encoded frame (newline included) to `frames`, or leaves it
  // as it was and answers ErrOutputTooLarge() as WriteJSON would.
  template <typename T>
  static core::Error AppendFrame(std::string& frames, const T& value) {
    int64_t budget = kMaxFrameBytes;
    if (core::JsonExceedsLimit(value, budget, 0)) return ErrOutputTooLarge();
    const size_t start = frames.size();
    // Sized once from the estimate (an upper bound): a frame of megabytes
    // would otherwise be copied at every doubling. Pages past what is
    // written are never touched.
    frames.reserve(start + static_cast<size_t>(kMaxFrameBytes - budget) + 1);
    core::JsonWriter w(frames);
    core::WriteJson(w, value);
    frames += '\n';
    // The estimate charges nothing for nulls and empty containers, so only
    // the encoded size is final.
    if (static_cast<int64_t>(frames.size() - start) > kMaxFrameBytes) {
      frames.resize(start);
      return ErrOutputTooLarge();
    }
    return core::Error();
  }

  // Writes whole frames made by AppendFrame, in order, under one lock.
  core::Error WriteFrames(std::string_view frames) { return writeFrame(frames); }

  // Success response; an oversized one becomes a RESPONSE_TOO_LARGE failure.
  void Ok(uint64_t id, core::JsonAny data);
  // Failure response for a remembered request (trace taken and removed).
  void Fail(uint64_t id, const core::Error& err);
  // Logs and writes a failure response.
  void EmitFailure(uint64_t id, std::string_view method, std::string_view traceId, const core::Error& err);

  void RememberRequest(const Request& req);
  RequestTrace TakeRequest(uint64_t id);

  const core::Logger& FailureLog() const { return failure_log_; }

 private:
  core::Error writeFrame(std::string_view frame);

  int fd_;
  core::Logger failure_log_;
  std::mutex out_mu_;
  std::mutex trace_mu_;
  std::map<uint64_t, RequestTrace> traces_;  // guarded by trace_mu_
};

}  // namespace corvane::host
