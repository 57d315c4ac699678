/*
 * Passes one io_context between the threads that wait on it and a background thread, with running_
 * marking who holds it. RunUntil takes a free loop or sleeps until woken; background() steps in
 * after a quiet spell and gives way when asked. The flags and counters change only under mu_,
 * while handlers run without it so that they can call Publish. Stop sets stopping_, and the
 * background thread then drains the loop and ends.
 */
#include "corvane/httpclient/caller_driven_loop.h"

#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace corvane::httpclient {

namespace asio = boost::asio;

namespace {
thread_local const CallerDrivenLoop* tls_running_loop = nullptr;

// Marks the thread as the loop's runner while it runs handlers.
class RunnerMark {
 public:
  // Saves the previous mark, so that running a second loop inside a handler of the first leaves
  // InLoop right for both afterwards.
  explicit RunnerMark(const CallerDrivenLoop* loop) : previous_(tls_running_loop) { tls_running_loop = loop; }
  ~RunnerMark() { tls_running_loop = previous_; }

 private:
  const CallerDrivenLoop* previous_;
};
}  // namespace

struct CallerDrivenLoop::Guard {
  explicit Guard(asio::io_context& ioc) : guard(ioc.get_executor()) {}
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

CallerDrivenLoop::CallerDrivenLoop(core::Duration handover_grace)
    : grace_(handover_grace),
      ioc_(std::make_unique<asio::io_context>()),
      guard_(std::make_unique<Guard>(*ioc_)),
      last_left_(core::SteadyClock::now()) {
  // Started last, because background() uses the other members at once.
  thread_ = std::thread([this] { background(); });
}

CallerDrivenLoop::~CallerDrivenLoop() {
  Stop(nullptr);
}

bool CallerDrivenLoop::InLoop() const {
  return tls_running_loop == this;
}

void CallerDrivenLoop::Publish(const std::function<void()>& change) {
  std::lock_guard lk(mu_);
  change();
  // Sleepers wait for different results, so all are woken and each tests its own `done`.
  if (sleeping_ > 0) waiters_cv_.notify_all();
}

// Runs handlers on this thread until `done` holds, `until` passes or the
// loop stops; entered and left with the lock held and the loop taken.
bool CallerDrivenLoop::takeLoop(std::unique_lock<std::mutex>& lk, const std::function<bool()>& done,
                                core::TimePoint until) {
  lk.unlock();
  bool reached = false;
  {
    RunnerMark mark(this);
    for (;;) {
      const size_t ran = until == core::TimePoint::max() ? ioc_->run_one() : ioc_->run_one_until(until);
      lk.lock();
      // Tested after every handler and also after a timeout, so a result that arrives right at the
      // deadline still counts. Both breaks leave with the lock held, as RunUntil expects.
      if (done()) {
        reached = true;
        break;
      }
      if (ran == 0 && (ioc_->stopped() || core::SteadyClock::now() >= until)) break;
      lk.unlock();
    }
  }
  return reached;
}

bool CallerDrivenLoop::RunUntil(const std::function<bool()>& done, core::TimePoint until) {
  std::unique_lock lk(mu_);
  ++callers_;
  bool reached = false;
  for (;;) {
    if (done()) {
      reached = true;
      break;
    }
    if (stopped_) break;
    if (!running_) {
      running_ = true;
      reached = takeLoop(lk, done, until);
      running_ = false;
      // Another waiter may take the loop over.
      if (sleeping_ > 0) waiters_cv_.notify_all();
      break;
    }
    // The flag limits this to one post per turn, however many callers arrive.
    if (background_running_ && !handover_asked_) {
      handover_asked_ = true;
      asio::post(*ioc_, [] {});  // wakes the background thread out of its wait
    }
    ++sleeping_;
    const bool woke = waiters_cv_.wait_until(lk, until) == std::cv_status::no_timeout;
    --sleeping_;
    // A timeout with `done` holding goes round once more and returns true at the top.
    if (!woke && !done()) break;
  }
  --callers_;
  last_left_ = core::SteadyClock::now();
  return reached;
}

void CallerDrivenLoop::background() {
  std::unique_lock lk(mu_);
  for (;;) {
    // A caller still running the loop finishes its turn first, as two threads must not run
    // handlers at once.
    if (stopping_ && !running_) {
      running_ = background_running_ = true;
      lk.unlock();
      {
        RunnerMark mark(this);
        // Clears an earlier stopped state; without it run() would return at once and leave the
        // handler posted by Stop unrun.
        ioc_->restart();
        ioc_->run();
      }
      lk.lock();
      running_ = background_running_ = false;
      stopped_ = true;
      if (sleeping_ > 0) waiters_cv_.notify_all();
      return;
    }
    const core::TimePoint now = core::SteadyClock::now();
    if (stopping_ || running_ || callers_ > 0 || now < last_left_ + grace_) {
      // Callers drive the loop; look again once they may have gone.
      const core::TimePoint next = (running_ || callers_ > 0) ? now + grace_ : last_left_ + grace_;
      // With a grace of 20 ms and the last caller gone 5 ms ago, this sleeps 15 ms. The floor of 1
      // ms keeps a time already past from turning the wait into a spin.
      background_cv_.wait_until(lk, std::max(next, now + std::chrono::milliseconds(1)));
      continue;
    }
    running_ = background_running_ = true;
    handover_asked_ = false;
    lk.unlock();
    {
      RunnerMark mark(this);
      for (;;) {
        const size_t ran = ioc_->run_one();
        lk.lock();
        // Leaves with the lock held, so the flags below change before any caller can look at them.
        if (handover_asked_ || stopping_ || (ran == 0 && ioc_->stopped())) break;
        lk.unlock();
      }
    }
    running_ = background_running_ = false;
    handover_asked_ = false;
    if (sleeping_ > 0) waiters_cv_.notify_all();
  }
}

void CallerDrivenLoop::Stop(std::function<void()> last) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) {
      // Already stopped (or stopping on another path): only join.
    } else {
      stopping_ = true;
      auto* guard = guard_.get();
      asio::post(*ioc_, [last = std::move(last), guard] {
        if (last) last();
        guard->guard.reset();  // the loop ends once the work `last` left is done
      });
      background_cv_.notify_all();
    }
  }
  // After the first join thread_ is no longer joinable, so the destructor may follow an explicit
  // Stop.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace corvane::httpclient
