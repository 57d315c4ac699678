// The E2EE library's log output, reduced to fixed entries.
//
// The library logs printf-style format texts with their arguments. Neither
// is written: an argument may hold a JID, a message id or key material,
// and a format text is the library's wording, not ours. Each entry carries
// only its level, the `component` field (kE2EEComponent), for warnings and
// errors an `err_class` chosen by the exact format text, and the message
// "<component> debug|info|warning|error".
//
// SafeWALogger has the library logger's shape (Debug, Info, Warn, Error
// with a format text and its arguments; Sub for a module); sub-loggers are
// the same logger, the module is not recorded.
//
// Thread-safety: no state besides the logger copy; safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "e2ee/client/wa_log.h"

namespace corvane::bridge {

// The `component` tag of the E2EE library's entries.
inline constexpr std::string_view kE2EEComponent = "corvane-e2ee";

inline constexpr std::string_view kWAWarningUnclassified = "WA_WARNING_UNCLASSIFIED";
inline constexpr std::string_view kWAErrorUnclassified = "WA_ERROR_UNCLASSIFIED";

// The `err_class` of a library warning / error by its exact format text.
std::string_view ClassifyWAWarning(std::string_view format);
std::string_view ClassifyWAError(std::string_view format);

class SafeWALogger final : public e2ee::client::WALogger, public std::enable_shared_from_this<SafeWALogger> {
 public:
  // `log` already carries the component field (newSafeWALogger).
  explicit SafeWALogger(core::Logger log) : log_(std::move(log)) {}
  void Debug(std::string_view format, const std::vector<std::string>& args) override;
  void Info(std::string_view format, const std::vector<std::string>& args) override;
  void Warn(std::string_view format, const std::vector<std::string>& args) override;
  void Error(std::string_view format, const std::vector<std::string>& args) override;
  std::shared_ptr<e2ee::client::WALogger> Sub(std::string_view module) override;

  // The structured logger the entries go to (with the component field).
  const core::Logger& Base() const { return log_; }

 private:
  core::Logger log_;
};

// A child of the client's logger with `component` = kE2EEComponent.
std::shared_ptr<SafeWALogger> newSafeWALogger(const core::Logger& client_logger);

}  // namespace corvane::bridge
