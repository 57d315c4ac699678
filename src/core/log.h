// Structured JSON-lines logging.
//
// A Logger writes one JSON object per line to a LogSink:
//   {"level":"warn","component":"dgw","stream_id":3,"time":"2026-...Z","message":"..."}
// Fields appear in the order they were added: the level, the logger's own
// fields (from With()), the event's fields, the time (when the logger has
// timestamps on) and the message last.
//
// Levels: trace < debug < info < warn < error; a logger at level none writes
// nothing. Child loggers (With()) share the parent's sink.
//
// There is one replaceable process-wide default logger (DefaultLogger /
// SetDefaultLogger) for code that has no logger of its own.
//
// Standard error has one sink for the whole process (StderrSink): every
// logger that writes there shares it, so whole lines never interleave.
// Tests point it elsewhere with ScopedStderrTarget.
//
// A line stays one line and stays bounded whatever the values: raw JSON
// is compacted (white space outside strings dropped, control bytes
// escaped) and every field value is cut at kMaxLogValueBytes.
//
// Thread-safety: Logger values are immutable and may be copied and used
// from any thread; sinks serialise whole lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace corvane::core {

enum class LogLevel { kTrace = -1, kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kNone = 7 };

// Parses "trace", "debug", "info", "warn", "error", "none" (and "disabled").
Result<LogLevel> ParseLogLevel(std::string_view text);
std::string_view LogLevelName(LogLevel level);

// Receives whole lines, newline included.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes each line with one write(2) to a file descriptor.
std::shared_ptr<LogSink> NewFdLogSink(int fd);

// The process's one standard error sink. It is never destroyed (threads
// still running at exit may log), and it passes whole lines, under one lock,
// to its target: file descriptor 2 unless redirected.
const std::shared_ptr<LogSink>& StderrSink();

// Redirects the standard error sink to `target` (nullptr: back to file
// descriptor 2) for the guard's lifetime, then restores the previous target.
class ScopedStderrTarget {
 public:
  explicit ScopedStderrTarget(std::shared_ptr<LogSink> target);
  ~ScopedStderrTarget();
  ScopedStderrTarget(const ScopedStderrTarget&) = delete;
  ScopedStderrTarget& operator=(const ScopedStderrTarget&) = delete;

 private:
  std::shared_ptr<LogSink> previous_;
};

// Longest text of one field value in a log line; longer values are cut
// and end in "...". Raw JSON longer than this is logged as such a text.
inline constexpr size_t kMaxLogValueBytes = 64 << 10;

// `json` without white space outside strings and with control bytes inside
// strings escaped, so that it fits on one line.
std::string CompactJSON(std::string_view json);

class Logger;

// One log line under construction; written by Msg(). Fields added to a
// disabled event cost nothing.
class LogEvent {
 public:
  LogEvent(LogEvent&&) = default;
  LogEvent& Str(std::string_view key, std::string_view value);
  LogEvent& Int(std::string_view key, int64_t value);
  LogEvent& Uint(std::string_view key, uint64_t value);
  LogEvent& Bool(std::string_view key, bool value);
  LogEvent& Double(std::string_view key, double value);
  // Already encoded JSON; compacted to one line, and written as a cut text
  // when longer than kMaxLogValueBytes.
  LogEvent& RawJSON(std::string_view key, std::string_view json);
  // The error's text under "error" (nothing for no error).
  LogEvent& Err(const Error& err);
  bool Enabled() const { return enabled_; }
  void Msg(std::string_view message);
  void Send() { Msg({}); }

 private:
  friend class Logger;
  LogEvent(const Logger* logger, LogLevel level);
  std::shared_ptr<LogSink> sink_;
  bool timestamp_ = false;
  bool enabled_;
  std::string buf_;
};

// Builds a child logger's fields.
class LogContext {
 public:
  LogContext& Str(std::string_view key, std::string_view value);
  LogContext& Int(std::string_view key, int64_t value);
  LogContext& Uint(std::string_view key, uint64_t value);
  LogContext& Bool(std::string_view key, bool value);
  LogContext& Timestamp();
  corvane::core::Logger Build() const;

 private:
  friend class corvane::core::Logger;
  explicit LogContext(const corvane::core::Logger& parent);
  std::shared_ptr<LogSink> sink_;
  LogLevel level_;
  bool timestamp_;
  std::string fields_;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger();
  Logger(std::shared_ptr<LogSink> sink, LogLevel level, bool timestamp = false);

  LogEvent Trace() const { return LogEvent(this, LogLevel::kTrace); }
  LogEvent Debug() const { return LogEvent(this, LogLevel::kDebug); }
  LogEvent Info() const { return LogEvent(this, LogLevel::kInfo); }
  LogEvent Warn() const { return LogEvent(this, LogLevel::kWarn); }
  LogEvent Error() const { return LogEvent(this, LogLevel::kError); }
  LogEvent At(LogLevel level) const { return LogEvent(this, level); }

  bool Enabled(LogLevel level) const { return sink_ && level != LogLevel::kNone && level >= level_; }
  LogLevel Level() const { return level_; }
  // The same logger at another level.
  Logger WithLevel(LogLevel level) const;
  // A child logger: `logger.With().Str("k", "v").Build()`.
  LogContext With() const { return LogContext(*this); }
  const std::shared_ptr<LogSink>& Sink() const { return sink_; }

 private:
  friend class LogEvent;
  friend class LogContext;
  std::shared_ptr<LogSink> sink_;
  LogLevel level_ = LogLevel::kNone;
  bool timestamp_ = false;
  std::string fields_;  // pre-encoded ",\"k\":v" pairs
};

// The process-wide default logger (StderrSink, info, with timestamps until
// replaced).
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

}  // namespace corvane::core
