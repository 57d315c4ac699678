/*
 * Writes frames to the output stream and reduces each failure to a class name before the host or
 * the log sees it. RememberRequest stores a request's validated method and trace id, and Ok or
 * Fail removes them when the request is answered, so it must run first for a failure line to name
 * the method. The stream and the trace map have separate mutexes that are never held together, so
 * a slow write does not block the map.
 */
#include "host/output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/context.h"
#include "host/line_reader.h"

namespace corvane::host {

using core::Error;

const Error& ErrOutputTooLarge() {
  static const Error& e = Error::Sentinel("rpc output exceeds 16MiB limit");
  return e;
}

std::string_view SanitizeRPCError(const Error& err) {
  // An empty error still gets a class, so a failure response never goes out with its error member
  // omitted.
  if (!err) return kClassBridgeError;
  if (Is(err, ErrLineTooLong())) return kClassFrameTooLarge;
  if (Is(err, ErrOutputTooLarge())) return kClassResponseTooLarge;
  if (Is(err, core::Canceled())) return kClassPersistenceUnavailable;
  if (Is(err, core::DeadlineExceeded())) return kClassPersistenceUnavailable;
  return kClassBridgeError;
}

RequestTrace ValidatedRequestTrace(const Request& req) {
  RequestTrace t;
  auto methodOk = [](std::string_view m) {
    // One to 64 characters are accepted. A name that fails stays empty in the trace, and
    // EmitFailure then leaves the field out, so unchecked host text does not reach the failure
    // log.
    if (m.empty() || m.size() > 64) return false;
    for (char c : m) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) return false;
    }
    return true;
  };
  auto traceOk = [](std::string_view id) {
    // Exactly 32 lowercase hex digits; the same id in uppercase is dropped.
    if (id.size() != 32) return false;
    for (char c : id) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  };
  if (methodOk(req.method)) t.method = req.method;
  if (traceOk(req.traceId)) t.traceId = req.traceId;
  return t;
}

int EnlargeOutputPipe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
  // Refused past the system's pipe size limit or the user's pipe page
  // quota; the pipe then keeps the size it has.
  int size = ::fcntl(fd, F_GETPIPE_SZ);
  // Only ever grows the pipe: 65536 bytes becomes a request for 1048576, while a pipe already that
  // large is left alone.
  if (size >= 0 && size < kOutputPipeBytes) {
    const int grown = ::fcntl(fd, F_SETPIPE_SZ, kOutputPipeBytes);
    if (grown > 0) size = grown;
  }
  return size < 0 ? 0 : size;
}

Output::Output(int fd, core::Logger failure_log) : fd_(fd), failure_log_(std::move(failure_log)) {}

Error Output::writeFrame(std::string_view frame) {
  // Held across partial writes and waits for room, since another frame let in between would split
  // this one.
  std::lock_guard lk(out_mu_);
  const char* p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking stream is full: wait for room instead of dropping.
        pollfd pf{fd_, POLLOUT, 0};
        if (::poll(&pf, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return Error::Format("write stdout: {}", std::strerror(errno));
    }
    if (n == 0) return Error::New("short write");
    p += n;
    // A write may take only part of the frame: if 65536 of 100000 bytes go out, the loop continues
    // with the remaining 34464.
    left -= static_cast<size_t>(n);
  }
  return Error();
}

void Output::Ok(uint64_t id, core::JsonAny data) {
  Response r;
  r.id = id;
  r.ok = true;
  r.data = std::move(data);
  Error err = WriteJSON(r);
  // A frame over the limit is refused before any byte is written, so the failure is the only
  // response for this id. The trace is still stored at this point, which lets Fail log the method.
  if (Is(err, ErrOutputTooLarge())) {
    Fail(id, err);
    return;
  }
  TakeRequest(id);
}

void Output::Fail(uint64_t id, const Error& err) {
  RequestTrace t = TakeRequest(id);
  EmitFailure(id, t.method, t.traceId, err);
}

void Output::EmitFailure(uint64_t id, std::string_view method, std::string_view traceId, const Error& err) {
  std::string_view cls = SanitizeRPCError(err);
  auto line = failure_log_.Warn();
  line.Str("err_class", cls);
  if (!method.empty()) line.Str("rpc", method);
  if (!traceId.empty()) line.Str("trace_id", traceId);
  line.Msg("rpc failed");
  Response r;
  r.id = id;
  r.ok = false;
  r.error = std::string(cls);
  (void)WriteJSON(r);
}

void Output::RememberRequest(const Request& req) {
  RequestTrace t = ValidatedRequestTrace(req);
  std::lock_guard lk(trace_mu_);
  // A repeated id replaces the earlier entry.
  traces_[req.id] = std::move(t);
}

RequestTrace Output::TakeRequest(uint64_t id) {
  std::lock_guard lk(trace_mu_);
  auto it = traces_.find(id);
  // An unknown or already answered id gives an empty trace; Fail still sends its response, just
  // without method and trace id in the log line.
  if (it == traces_.end()) return {};
  RequestTrace t = std::move(it->second);
  traces_.erase(it);
  return t;
}

}  // namespace corvane::host
