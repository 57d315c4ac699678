// Cancellation contexts.
//
// A Context is a cheap shared handle. It ends when it is cancelled, when its
// deadline passes, or when its parent ends; its Err() is then Canceled() or
// DeadlineExceeded() (or the parent's error). Cause() is the error given to
// CancelWithCause, else Err(). Contexts carry typed values (the session
// generation, for one) looked up through the parent chain.
//
// Waiting: every primitive in core/sync.h takes a Context and returns when
// the context ends. Custom waits use StopToken() with
// std::condition_variable_any, or OnDone() for a callback.
//
// Deadlines fire from one process-wide timer thread, so a context past its
// deadline is ended even when nobody is looking at it.
//
// Thread-safety: all operations are safe from any thread.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/error.h"

namespace corvane::core {

using SteadyClock = std::chrono::steady_clock;
using Duration = SteadyClock::duration;
using TimePoint = SteadyClock::time_point;

// "context canceled"
const Error& Canceled();
// "context deadline exceeded"
const Error& DeadlineExceeded();

// A typed key for context values; compare by address. Declare keys as
// `inline const ContextKey<uint64_t> kGenerationKey;`.
template <typename T>
struct ContextKey {};

class Context;

// Ends a context; calling it more than once is harmless. Copyable.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void WithCause(const Error& cause) const;

 private:
  friend class Context;
  struct State;
  explicit CancelFunc(std::shared_ptr<void> state) : state_(std::move(state)) {}
  std::shared_ptr<void> state_;
};

class Context {
 public:
  // The background context: never ends, has no values.
  Context();
  static Context Background() { return Context(); }

  // A child that ends with the parent or when `cancel` is called.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends at `deadline` (or the parent's, if earlier).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
  // A child carrying `value` under `key`; ends exactly when the parent ends.
  template <typename T>
  static Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
    return parent.withValue(&key, std::any(std::move(value)));
  }

  // Empty while running; Canceled() or DeadlineExceeded() once ended.
  Error Err() const;
  // The cause given to CancelFunc::WithCause, else Err().
  Error Cause() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // Earliest deadline of this context and its ancestors.
  std::optional<TimePoint> Deadline() const;
  // Requested-stop once the context ends (never, for Background).
  std::stop_token StopToken() const;

  // The nearest value stored under `key`, or null.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = lookup(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs `fn` once when the context ends (at once when it already has).
  // The callback is unregistered when the returned handle is destroyed; the
  // destructor waits for a callback that is running on another thread.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) = default;
    Registration& operator=(Registration&&) = default;

   private:
    friend class Context;
    std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Duration timeout) const;
  // Blocks until the context ends (forever for Background).
  void Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context withValue(const void* key, std::any value) const;
  const std::any* lookup(const void* key) const;

  std::shared_ptr<State> state_;
};

}  // namespace corvane::core
