/*
 * Turns a printf-style text and its ready-made string arguments into one log line for
 * core::Logger, or drops it in the no-op logger. Each CoreWALogger level method asks whether its
 * level is enabled before calling FormatWALog, so disabled entries cost no formatting.
 */
#include "e2ee/client/wa_log.h"

namespace corvane::e2ee::client {

std::string FormatWALog(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(format.size() + 16);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A percent sign at the very end has no verb and is copied as it stands: "50%" stays "50%".
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    // Exactly one character after the percent sign is the verb; its letter selects no conversion,
    // as arguments are already text.
    const char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next < args.size()) {
      out += args[next++];
    } else {
      // "%s=%d" with the single argument "a" gives "a=%!d(MISSING)".
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
    }
  }
  // Leftover arguments stay visible: "done" with "x" and "y" gives "done x y".
  for (; next < args.size(); ++next) out += " " + args[next];
  return out;
}

void CoreWALogger::Debug(std::string_view format, const std::vector<std::string>& args) {
  if (log_.Enabled(core::LogLevel::kDebug)) log_.Debug().Msg(FormatWALog(format, args));
}
void CoreWALogger::Info(std::string_view format, const std::vector<std::string>& args) {
  if (log_.Enabled(core::LogLevel::kInfo)) log_.Info().Msg(FormatWALog(format, args));
}
void CoreWALogger::Warn(std::string_view format, const std::vector<std::string>& args) {
  if (log_.Enabled(core::LogLevel::kWarn)) log_.Warn().Msg(FormatWALog(format, args));
}
void CoreWALogger::Error(std::string_view format, const std::vector<std::string>& args) {
  if (log_.Enabled(core::LogLevel::kError)) log_.Error().Msg(FormatWALog(format, args));
}
std::shared_ptr<WALogger> CoreWALogger::Sub(std::string_view module) {
  return std::make_shared<CoreWALogger>(log_.With().Str("module", module).Build());
}

namespace {
class Noop final : public WALogger {
 public:
  void Debug(std::string_view, const std::vector<std::string>&) override {}
  void Info(std::string_view, const std::vector<std::string>&) override {}
  void Warn(std::string_view, const std::vector<std::string>&) override {}
  void Error(std::string_view, const std::vector<std::string>&) override {}
  std::shared_ptr<WALogger> Sub(std::string_view) override { return NoopWALogger(); }
};
}  // namespace

std::shared_ptr<WALogger> NoopWALogger() {
  // Built on first use and shared from then on, also by Noop::Sub, so sub-loggers allocate
  // nothing.
  static const std::shared_ptr<WALogger> l = std::make_shared<Noop>();
  return l;
}

}  // namespace corvane::e2ee::client
