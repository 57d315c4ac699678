// The E2EE library's logger: leveled entries made of a printf-style FORMAT
// TEXT and its arguments, kept apart.
//
// The bridge classifies the library's warnings and errors by their exact
// format text (and never writes the arguments), so the library never
// formats before it logs: every call passes the fixed format text and the
// arguments already turned into text. Sub-loggers name a module.
//
// CoreWALogger is the default adapter over core::Logger: it writes the
// format text with the arguments substituted ("%v", "%s", "%d", "%T" take
// the next argument; "%%" is a percent sign) and the module as a field.
//
// Thread-safety: implementations must be safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"

namespace corvane::e2ee::client {

class WALogger {
 public:
  virtual ~WALogger() = default;
  virtual void Debug(std::string_view format, const std::vector<std::string>& args) = 0;
  virtual void Info(std::string_view format, const std::vector<std::string>& args) = 0;
  virtual void Warn(std::string_view format, const std::vector<std::string>& args) = 0;
  virtual void Error(std::string_view format, const std::vector<std::string>& args) = 0;
  // A logger for one module of the library.
  virtual std::shared_ptr<WALogger> Sub(std::string_view module) = 0;
};

// The argument's text: errors by their text, strings as they are, other
// values through fmt.
inline std::string WALogArg(const core::Error& e) { return e ? e.Text() : std::string("<nil>"); }
inline std::string WALogArg(std::string_view s) { return std::string(s); }
inline std::string WALogArg(const std::string& s) { return s; }
inline std::string WALogArg(const char* s) { return std::string(s); }
template <typename T>
std::string WALogArg(const T& v) {
  return fmt::format("{}", v);
}

template <typename... Args>
std::vector<std::string> WALogArgs(const Args&... args) {
  return std::vector<std::string>{WALogArg(args)...};
}

// Go-style substitution of `args` into `format` (see above); missing
// arguments read "%!v(MISSING)", extra ones are appended.
std::string FormatWALog(std::string_view format, const std::vector<std::string>& args);

class CoreWALogger final : public WALogger {
 public:
  explicit CoreWALogger(core::Logger log) : log_(std::move(log)) {}
  void Debug(std::string_view format, const std::vector<std::string>& args) override;
  void Info(std::string_view format, const std::vector<std::string>& args) override;
  void Warn(std::string_view format, const std::vector<std::string>& args) override;
  void Error(std::string_view format, const std::vector<std::string>& args) override;
  std::shared_ptr<WALogger> Sub(std::string_view module) override;

 private:
  core::Logger log_;
};

// A logger that writes nothing.
std::shared_ptr<WALogger> NoopWALogger();

}  // namespace corvane::e2ee::client
