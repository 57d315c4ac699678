/*
 * Keeps one shared logger behind a mutex and turns each libsignal log call into at most one
 * structured entry on it. The lock covers only the pointer copy or swap, so no entry is written
 * while it is held.
 */
#include "e2ee/signal_log.h"

#include <memory>
#include <mutex>

#include <signal/signal_protocol.h>

namespace corvane::e2ee {
namespace {

std::mutex g_mu;
std::shared_ptr<const core::Logger> g_logger;  // guarded by g_mu

std::shared_ptr<const core::Logger> currentLogger() {
  std::lock_guard lock(g_mu);
  return g_logger;
}

}  // namespace

void InstallSignalLogger(core::Logger logger) {
  auto next = std::make_shared<const core::Logger>(std::move(logger));
  std::lock_guard lock(g_mu);
  g_logger = std::move(next);
}

void SignalLogFunction(int level, const char* message, size_t len, void*) {
  // This local shared_ptr keeps the logger alive until the call returns, even if
  // InstallSignalLogger swaps it on another thread.
  auto logger = currentLogger();
  if (!logger) return;
  std::string_view text = message ? std::string_view(message, len) : std::string_view();
  // The limit counts bytes: a 5000-byte message keeps its first 4096.
  if (text.size() > kSignalLogMessageMax) text = text.substr(0, kSignalLogMessageMax);
  switch (level) {
    case SG_LOG_ERROR:
      logger->Error().Str("caller", kSignalCaller).Str("component", kSignalComponent).Msg(text);
      return;
    case SG_LOG_WARNING:
      logger->Warn().Str("caller", kSignalCaller).Str("component", kSignalComponent).Msg(text);
      return;
    case SG_LOG_NOTICE:
    case SG_LOG_INFO:
      logger->Info().Str("caller", kSignalCaller).Msg(text);
      return;
    // Takes the library's debug level and also values outside its defined levels.
    default:
      logger->Debug().Str("caller", kSignalCaller).Msg(text);
      return;
  }
}

}  // namespace corvane::e2ee
