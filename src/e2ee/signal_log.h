// The Signal library's log output, routed into the structured log.
//
// libsignal-protocol-c logs per context; every context this process makes
// (signal_provider.h) writes through SignalLogFunction, which forwards to
// the one process-wide logger installed last. Debug entries carry the
// `caller`; warnings and errors also carry the library's `component` tag.
// The library's notice and info output goes out at info level with the
// caller. Before any installation the output is dropped.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/log.h"

namespace corvane::e2ee {

inline constexpr std::string_view kSignalComponent = "libsignal";
// The library names no caller of its own; entries name the library.
inline constexpr std::string_view kSignalCaller = "libsignal-protocol-c";
// Longest message text written; the rest is cut.
inline constexpr size_t kSignalLogMessageMax = 4096;

// Replaces the process-wide logger of the Signal library's output.
void InstallSignalLogger(core::Logger logger);

// The library's log function (signal_context_set_log_function).
void SignalLogFunction(int level, const char* message, size_t len, void* user_data);

}  // namespace corvane::e2ee
