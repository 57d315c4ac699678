// The cutover rejection watch and the log watcher that feeds it.
//
// When Meta refuses a regular send because the thread moved to end-to-end
// encryption, it says so only through a stored procedure the LightSpeed
// decoder does not know and therefore only logs (at trace level, with the
// procedure's arguments under "data"). The log watcher replaces the
// process-wide default logger, through which the decoder logs, and turns
// each such line into a verdict for the current session's generation and
// the send's OTID; the send asks the watch afterwards. Nothing else written
// through the default logger reaches standard error: only a fixed console
// line per recorded rejection.
//
// Verdicts live at most kCutoverVerdictTTL, until consumed by Rejected, or
// until their session starts to end (purgeGeneration); at most
// kCutoverMaxVerdicts are held and further ones are dropped.
//
// Thread-safety: all members are safe from any thread; the watcher runs on
// whatever thread the decoder logs from.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/log.h"

namespace corvane::bridge {

inline constexpr std::chrono::seconds kCutoverVerdictTTL{120};
inline constexpr size_t kCutoverMaxVerdicts = 512;
inline constexpr std::string_view kCutoverProcedure = "cutoverHandleInvalidSendToOpen";
inline constexpr std::string_view kCutoverConsoleLine =
    "{\"level\":\"warn\",\"component\":\"lightspeed-decoder\",\"event\":\"cutover-rejection\"}\n";

class CutoverRejectionWatch {
 public:
  explicit CutoverRejectionWatch(std::shared_ptr<core::Clock> clock = core::SystemClock());

  // Ignored for generation 0 or an empty OTID; dropped when full.
  void record(uint64_t generation, const std::string& otid);
  // Consumes the verdict; true when it was seen at most the TTL ago.
  bool rejected(uint64_t generation, const std::string& otid);
  void purgeGeneration(uint64_t generation);
  size_t Size() const;

 private:
  using Key = std::pair<uint64_t, std::string>;
  std::shared_ptr<core::Clock> clock_;
  mutable std::mutex mu_;
  std::map<Key, int64_t> seen_;  // guarded by mu_; Unix nanoseconds
};

// The default logger's sink while a client watches for cutover rejections.
class CutoverLogWatcher : public core::LogSink {
 public:
  CutoverLogWatcher(std::shared_ptr<core::LogSink> console, std::shared_ptr<CutoverRejectionWatch> watch,
                    std::function<uint64_t()> current_generation);
  void Write(std::string_view line) override;

 private:
  std::shared_ptr<core::LogSink> console_;
  std::shared_ptr<CutoverRejectionWatch> watch_;
  std::function<uint64_t()> current_generation_;
};

// Replaces the process-wide default logger by a trace-level, timestamped
// logger whose output is a CutoverLogWatcher.
void watchCutoverRejections(std::shared_ptr<core::LogSink> console, std::shared_ptr<CutoverRejectionWatch> watch,
                            std::function<uint64_t()> current_generation);

}  // namespace corvane::bridge
