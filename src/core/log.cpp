/*
 * Turns log calls into JSON lines and hands each finished line to a sink. A Logger holds settings
 * and already encoded fields; starting an event copies those fields into a buffer, the field
 * methods append to it, and Msg closes the object and writes it, so an event dropped before Msg
 * leaves no output. Child loggers are built by copying the parent's encoded fields and adding
 * more. Standard error goes through one shared forwarder whose target can be swapped while loggers
 * hold it, and the default logger sits behind its own mutex.
 */
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <mutex>
#include <utility>

#include "core/json.h"
#include "core/result.h"

namespace corvane::core {

// Matching is exact and case-sensitive, so "INFO" or empty text gives an error. "disabled" parses
// to kNone, which LogLevelName prints as "none".
Result<LogLevel> ParseLogLevel(std::string_view text) {
  if (text == "trace") return LogLevel::kTrace;
  if (text == "debug") return LogLevel::kDebug;
  if (text == "info") return LogLevel::kInfo;
  if (text == "warn") return LogLevel::kWarn;
  if (text == "error") return LogLevel::kError;
  if (text == "none" || text == "disabled") return LogLevel::kNone;
  return Error::Format("unknown log level \"{}\"", text);
}

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "trace";
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
    case LogLevel::kNone: return "none";
  }
  // Reached for a value outside the enumerators, such as a cast integer.
  return "none";
}

namespace {

// The descriptor is borrowed: it is not closed here and must stay open while the sink is in use.
// The mutex belongs to the sink object, so two sinks on one descriptor do not exclude each other.
class FdLogSink : public LogSink {
 public:
  explicit FdLogSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    const char* p = line.data();
    size_t left = line.size();
    // write may accept just part of the line, so the loop goes on from the first unwritten byte.
    // The lock is held throughout, which keeps another thread's line out of the gap.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // logging never fails the caller
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

// Forwards whole lines to a replaceable target under one lock.
class StderrForwarder : public LogSink {
 public:
  // target_ is initialised from fd2_, so fd2_ must stay declared before it.
  StderrForwarder() : fd2_(NewFdLogSink(2)), target_(fd2_) {}
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    // The target runs with mu_ held, so its Write must not log to StderrSink or call Swap: the
    // mutex is not recursive.
    target_->Write(line);
  }
  // Returns the old target so that the caller can restore it. Taking the lock waits for a Write in
  // progress, so once Swap returns the forwarder no longer uses the old target.
  std::shared_ptr<LogSink> Swap(std::shared_ptr<LogSink> target) {
    std::lock_guard lk(mu_);
    if (!target) target = fd2_;
    return std::exchange(target_, std::move(target));
  }

 private:
  std::mutex mu_;
  const std::shared_ptr<LogSink> fd2_;
  std::shared_ptr<LogSink> target_;
};

// Never destroyed: detached threads may still log while the process exits.
const std::shared_ptr<StderrForwarder>& stderrForwarder() {
  static auto* f = new std::shared_ptr<StderrForwarder>(std::make_shared<StderrForwarder>());
  return *f;
}

// Appends `json` compacted; stops (false) once `out` would grow past
// `limit` bytes.
bool compactInto(std::string& out, std::string_view json, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool in_string = false;
  bool escaped = false;
  for (char ch : json) {
    // Tested before each input byte, and one byte can add up to six (an escaped control byte), so
    // `out` may end slightly above `limit`. It must start empty for the limit to measure this
    // value alone.
    if (out.size() > limit) return false;
    auto c = static_cast<unsigned char>(ch);
    if (!in_string) {
      // Nothing is parsed or validated here: { "a": 1 } becomes {"a":1}, and malformed input stays
      // malformed.
      if (c <= 0x20) continue;  // white space, and stray control bytes
      if (c == '"') in_string = true;
      out += ch;
      continue;
    }
    if (c < 0x20) {
      // Invalid inside a JSON string, and a line break in a log file. After
      // a backslash the escape becomes \u00XX.
      if (!escaped) out += '\\';
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      escaped = false;
      continue;
    }
    out += ch;
    // An escaped character cannot end the string or start another escape: \" stays inside, while
    // in \\" the second backslash clears the flag and the quote closes the string.
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
    }
  }
  // The last byte may have crossed the limit after the check in the loop.
  return out.size() <= limit;
}

// `value` cut to at most kMaxLogValueBytes (at a character boundary) with
// "..." appended; unchanged when short enough.
std::string_view cutValue(std::string_view value, std::string& buf) {
  if (value.size() <= kMaxLogValueBytes) return value;
  size_t n = kMaxLogValueBytes;
  // value[n] is the first byte dropped; while it is a UTF-8 continuation byte, the cut moves back.
  // A four-byte character starting at 65534 takes n from 65536 to 65534 and is left out whole.
  // Three steps suffice for valid UTF-8, and the bound stops a long run of stray continuation
  // bytes.
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80; ++i) --n;
  buf.assign(value.substr(0, n));
  buf += "...";
  return buf;
}

// The leading comma is unconditional, because the level always comes first in a line. Stored
// logger fields therefore begin with a comma and can be pasted in directly.
void appendKey(std::string& out, std::string_view key) {
  out += ',';
  JsonWriter::AppendString(out, key);
  out += ':';
}

void appendTime(std::string& out) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // UTC, matching the literal Z in the format; gmtime_r fills the local tm rather than storage
  // shared between threads.
  gmtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  appendKey(out, "time");
  JsonWriter::AppendString(out, std::string_view(buf, n));
}

}  // namespace

std::shared_ptr<LogSink> NewFdLogSink(int fd) { return std::make_shared<FdLogSink>(fd); }

const std::shared_ptr<LogSink>& StderrSink() {
  // Holds the forwarder itself, not its current target, so a redirect also reaches loggers created
  // earlier.
  static auto* sink = new std::shared_ptr<LogSink>(stderrForwarder());
  return *sink;
}

ScopedStderrTarget::ScopedStderrTarget(std::shared_ptr<LogSink> target)
    : previous_(stderrForwarder()->Swap(std::move(target))) {}

// Nested guards must end in reverse order of creation, or an outer guard's target is put back too
// early or too late.
ScopedStderrTarget::~ScopedStderrTarget() { stderrForwarder()->Swap(std::move(previous_)); }

std::string CompactJSON(std::string_view json) {
  std::string out;
  // No string can grow past this limit, so the result needs no check.
  compactInto(out, json, SIZE_MAX - 1);
  return out;
}

// A disabled event returns before taking the sink or allocating a buffer. An enabled one copies
// what it needs and shares ownership of the sink, so it does not refer to the logger afterwards.
LogEvent::LogEvent(const Logger* logger, LogLevel level) : enabled_(logger->Enabled(level)) {
  if (!enabled_) return;
  sink_ = logger->sink_;
  timestamp_ = logger->timestamp_;
  buf_.reserve(128);
  buf_ += "{\"level\":";
  JsonWriter::AppendString(buf_, LogLevelName(level));
  buf_ += logger->fields_;
}

LogEvent& LogEvent::Str(std::string_view key, std::string_view value) {
  if (!enabled_) return *this;
  appendKey(buf_, key);
  std::string cut;
  JsonWriter::AppendString(buf_, cutValue(value, cut));
  return *this;
}

LogEvent& LogEvent::Int(std::string_view key, int64_t value) {
  if (!enabled_) return *this;
  appendKey(buf_, key);
  buf_ += std::to_string(value);
  return *this;
}

LogEvent& LogEvent::Uint(std::string_view key, uint64_t value) {
  if (!enabled_) return *this;
  appendKey(buf_, key);
  buf_ += std::to_string(value);
  return *this;
}

LogEvent& LogEvent::Bool(std::string_view key, bool value) {
  if (!enabled_) return *this;
  appendKey(buf_, key);
  buf_ += value ? "true" : "false";
  return *this;
}

LogEvent& LogEvent::Double(std::string_view key, double value) {
  if (!enabled_) return *this;
  appendKey(buf_, key);
  std::string tmp;
  JsonWriter w(tmp);
  w.Double(value);
  buf_ += tmp;
  return *this;
}

LogEvent& LogEvent::RawJSON(std::string_view key, std::string_view json) {
  if (!enabled_) return *this;
  std::string compact;
  // On failure `compact` is already longer than the limit, so Str cuts it and adds "...". It is
  // then quoted as a string, since truncated JSON would break the line. The key is not yet
  // appended at this point; Str does that.
  if (!compactInto(compact, json, kMaxLogValueBytes)) return Str(key, compact);
  appendKey(buf_, key);
  // Empty or all-blank input would leave the key without a value.
  buf_ += compact.empty() ? std::string_view("null") : std::string_view(compact);
  return *this;
}

LogEvent& LogEvent::Err(const Error& err) {
  if (!enabled_ || !err) return *this;
  return Str("error", err.Text());
}

// Ends the event. An empty message, as from Send, leaves out the "message" field.
void LogEvent::Msg(std::string_view message) {
  if (!enabled_) return;
  if (timestamp_) appendTime(buf_);
  if (!message.empty()) {
    appendKey(buf_, "message");
    JsonWriter::AppendString(buf_, message);
  }
  buf_ += "}\n";
  sink_->Write(buf_);
  // Later field calls and a second Msg do nothing, so the line is written once.
  enabled_ = false;
}

LogContext::LogContext(const corvane::core::Logger& parent)
    : sink_(parent.sink_), level_(parent.level_), timestamp_(parent.timestamp_), fields_(parent.fields_) {}

// Encoded once here, then copied into each event of the built logger. Adding a key again appends a
// second pair rather than replacing the first.
LogContext& LogContext::Str(std::string_view key, std::string_view value) {
  appendKey(fields_, key);
  JsonWriter::AppendString(fields_, value);
  return *this;
}

LogContext& LogContext::Int(std::string_view key, int64_t value) {
  appendKey(fields_, key);
  fields_ += std::to_string(value);
  return *this;
}

LogContext& LogContext::Uint(std::string_view key, uint64_t value) {
  appendKey(fields_, key);
  fields_ += std::to_string(value);
  return *this;
}

LogContext& LogContext::Bool(std::string_view key, bool value) {
  appendKey(fields_, key);
  fields_ += value ? "true" : "false";
  return *this;
}

LogContext& LogContext::Timestamp() {
  timestamp_ = true;
  return *this;
}

// Copies rather than moves, so the context can be extended and built again.
Logger LogContext::Build() const {
  corvane::core::Logger l(sink_, level_, timestamp_);
  l.fields_ = fields_;
  return l;
}

// No sink and level kNone, so Enabled is false for every level.
Logger::Logger() = default;

Logger::Logger(std::shared_ptr<LogSink> sink, LogLevel level, bool timestamp)
    : sink_(std::move(sink)), level_(level), timestamp_(timestamp) {}

Logger Logger::WithLevel(LogLevel level) const {
  Logger l = *this;
  l.level_ = level;
  return l;
}

namespace {
std::mutex g_default_mu;
Logger& defaultSlot() {
  static Logger* l = new Logger(StderrSink(), LogLevel::kInfo, true);
  return *l;
}
}  // namespace

// Returns a copy made under the lock; a caller that keeps it does not see later replacements.
Logger DefaultLogger() {
  std::lock_guard lk(g_default_mu);
  return defaultSlot();
}

void SetDefaultLogger(Logger logger) {
  std::lock_guard lk(g_default_mu);
  defaultSlot() = std::move(logger);
}

}  // namespace corvane::core
