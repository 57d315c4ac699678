// Sources of time and randomness, replaceable in tests.
//
// Clock gives wall-clock time and a context-aware sleep. Code that waits
// between retries or stamps events takes a Clock so that tests can run
// without real sleeps (see FakeClock in tests/support).
//
// Thread-safety: implementations are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "core/base64.h"
#include "core/context.h"
#include "core/error.h"

namespace corvane::core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in nanoseconds.
  virtual int64_t UnixNanos() const = 0;
  int64_t UnixMillis() const { return UnixNanos() / 1'000'000; }
  // Sleeps for `d`; the context's error when it ends first.
  virtual Error Sleep(const Context& ctx, Duration d) const = 0;
};

// The real clock.
std::shared_ptr<Clock> SystemClock();

// Bytes from the system's cryptographically secure random source.
void RandomFill(uint8_t* out, size_t size);
Bytes RandomBytes(size_t size);
uint64_t RandomUint64();

}  // namespace corvane::core
