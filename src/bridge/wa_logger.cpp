/*
 * Receives the E2EE library's log calls and writes fixed entries in their place. Warnings and
 * errors look up their format text in a table to get an error class; debug and info calls ignore
 * all their input. The format text serves only as a lookup key and the arguments are never read.
 */
#include "bridge/wa_logger.h"

#include <array>
#include <utility>

namespace corvane::bridge {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

// The library's own format texts and the class of their meaning.
constexpr std::array<Row, 7> kWarningClasses = {{
    {"Node handling took %s for %s", "WA_NODE_HANDLER_SLOW"},
    {"Node handling is taking long for %s (started %s ago)", "WA_NODE_HANDLER_SLOW"},
    {"Failed to decompress frame: %v", "WA_DECODE_FAILED"},
    {"Failed to decode node in frame: %v", "WA_DECODE_FAILED"},
    {"Closing handler queue loop in the middle of handling %s", "WA_NODE_HANDLER_INTERRUPTED"},
    {"Continuing handling of %s in background as it's taking too long", "WA_NODE_HANDLER_BACKGROUND"},
    {"Handler queue is full, message ordering is no longer guaranteed", "WA_NODE_QUEUE_FULL"},
}};

// Kept apart from the warnings, so a text is classified only at the level it is listed for.
constexpr std::array<Row, 4> kErrorClasses = {{
    {"Failed to reconnect after 515 code: %v", "WA_SOCKET_FAILED"},
    {"Error reconnecting after autoreconnect sleep: %v", "WA_SOCKET_FAILED"},
    {"Initial connection failed but reconnecting in background (%v)", "WA_SOCKET_FAILED"},
    {"Event handler panicked while handling a %T: %v\n%s", "WA_EVENT_HANDLER_PANIC"},
}};

template <size_t N>
std::string_view classify(const std::array<Row, N>& table, std::string_view format, std::string_view other) {
  for (const auto& [text, cls] : table) {
    // The whole unformatted text must match, placeholders included. A changed word or an already
    // formatted message yields `other`, so these rows have to follow the library's wording
    // exactly.
    if (text == format) return cls;
  }
  return other;
}

// Builds, for example, "corvane-e2ee warning" from the level "warning".
std::string fixedMessage(std::string_view level) {
  std::string m(kE2EEComponent);
  m += ' ';
  m += level;
  return m;
}

}  // namespace

std::string_view ClassifyWAWarning(std::string_view format) {
  return classify(kWarningClasses, format, kWAWarningUnclassified);
}

std::string_view ClassifyWAError(std::string_view format) {
  return classify(kErrorClasses, format, kWAErrorUnclassified);
}

void SafeWALogger::Debug(std::string_view, const std::vector<std::string>&) {
  log_.Debug().Msg(fixedMessage("debug"));
}

void SafeWALogger::Info(std::string_view, const std::vector<std::string>&) { log_.Info().Msg(fixedMessage("info")); }

void SafeWALogger::Warn(std::string_view format, const std::vector<std::string>&) {
  log_.Warn().Str("err_class", ClassifyWAWarning(format)).Msg(fixedMessage("warning"));
}

void SafeWALogger::Error(std::string_view format, const std::vector<std::string>&) {
  log_.Error().Str("err_class", ClassifyWAError(format)).Msg(fixedMessage("error"));
}

// shared_from_this requires that a shared_ptr already owns the object, otherwise it throws;
// newSafeWALogger ensures this with make_shared.
std::shared_ptr<e2ee::client::WALogger> SafeWALogger::Sub(std::string_view) { return shared_from_this(); }

std::shared_ptr<SafeWALogger> newSafeWALogger(const core::Logger& client_logger) {
  return std::make_shared<SafeWALogger>(client_logger.With().Str("component", kE2EEComponent).Build());
}

}  // namespace corvane::bridge
