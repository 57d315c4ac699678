// FakeClock: a core::Clock for tests that never sleeps for real.
//
// Time starts at a fixed Unix instant and moves only when a test calls
// Advance() or when code under test calls Sleep(), which records the asked
// duration, advances the time by it and returns at once (with the context's
// error when the context has already ended). A hook runs on each Sleep, so a
// test can, for instance, cancel a context in the middle of a back-off.
//
// Thread-safety: all methods are safe from any thread; set the hook before
// the code under test runs.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace corvane::testsupport {

class FakeClock : public core::Clock {
 public:
  explicit FakeClock(int64_t start_unix_nanos = 1'700'000'000'000'000'000) : now_(start_unix_nanos) {}

  int64_t UnixNanos() const override { return now_.load(); }

  core::Error Sleep(const core::Context& ctx, core::Duration d) const override {
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
    }
    now_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (on_sleep) on_sleep();
    return ctx.Err();
  }

  void Advance(core::Duration d) { now_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

  std::vector<core::Duration> Sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

  std::function<void()> on_sleep;

 private:
  mutable std::atomic<int64_t> now_;
  mutable std::mutex mu_;
  mutable std::vector<core::Duration> sleeps_;
};

}  // namespace corvane::testsupport
