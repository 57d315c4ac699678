// CallerDrivenLoop: an Asio event loop run by the threads that wait on it.
//
// A thread that waits for something the loop will produce (an HTTP answer,
// say) runs the loop's handlers itself while it waits, so the answer is
// read, parsed and handed over on the waiting thread: no wake-up of another
// thread sits on the path of a request. Only one thread runs the handlers
// at any time, so the code they run needs no locks of its own; other
// waiters sleep until their result is published or the loop is free.
//
// When no one has waited for `handover_grace`, a background thread takes
// the loop over, so that timers fire and connections are served while the
// callers are away. A caller that arrives then asks it to let go (one
// wake-up, paid only on the first wait after a quiet spell).
//
// Thread-safety: RunUntil and Publish may be called from any thread;
// Publish also from the loop's handlers. Handlers must not call RunUntil.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/context.h"

namespace boost::asio {
class io_context;
}

namespace corvane::httpclient {

class CallerDrivenLoop {
 public:
  explicit CallerDrivenLoop(core::Duration handover_grace = std::chrono::milliseconds(20));
  // Stops the loop (see Stop) if that has not happened yet.
  ~CallerDrivenLoop();
  CallerDrivenLoop(const CallerDrivenLoop&) = delete;
  CallerDrivenLoop& operator=(const CallerDrivenLoop&) = delete;

  // The loop. It never runs out of work until Stop.
  boost::asio::io_context& Context() { return *ioc_; }

  // Runs the loop on this thread, or sleeps while another thread runs it,
  // until `done` holds; false when `until` came first or the loop stopped.
  // `done` is evaluated under the lock that Publish takes.
  bool RunUntil(const std::function<bool()>& done, core::TimePoint until);

  // Applies `change` (what some waiter's `done` reads) under the lock, and
  // wakes the waiters that sleep.
  void Publish(const std::function<void()>& change);

  // Runs `last` on the loop, then the loop until it has nothing left to do
  // or is stopped (`last` may call Context().stop()), and joins the
  // background thread. No RunUntil may be under way; one that starts later
  // returns false at once.
  void Stop(std::function<void()> last);

  // Whether the calling thread is running the loop's handlers right now.
  bool InLoop() const;

 private:
  void background();
  bool takeLoop(std::unique_lock<std::mutex>& lk, const std::function<bool()>& done, core::TimePoint until);

  const core::Duration grace_;
  std::unique_ptr<boost::asio::io_context> ioc_;
  struct Guard;
  std::unique_ptr<Guard> guard_;

  mutable std::mutex mu_;
  std::condition_variable waiters_cv_;     // callers sleeping while another runs the loop
  std::condition_variable background_cv_;  // the background thread between turns
  bool running_ = false;                   // some thread runs the handlers
  bool background_running_ = false;        // ... and it is the background thread
  bool handover_asked_ = false;            // a caller waits for the background thread to let go
  bool stopping_ = false;
  bool stopped_ = false;
  int callers_ = 0;
  int sleeping_ = 0;
  core::TimePoint last_left_;
  std::thread thread_;
};

}  // namespace corvane::httpclient
