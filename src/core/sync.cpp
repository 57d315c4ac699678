/*
 * Events and counters built on one pattern: state changes under the mutex, and a wait ends when
 * its predicate holds or the context's stop token fires. The predicate is checked last, so an
 * event that is already set, or a count already at zero, reports success even under an ended
 * context.
 */
#include "core/sync.h"

#include <unistd.h>

#include <cstdlib>

namespace corvane::core {

const Error& ErrQueueClosed() {
  static const Error& e = Error::Sentinel("queue closed");
  return e;
}

void Event::Set() {
  std::lock_guard lk(mu_);
  set_ = true;
  cv_.notify_all();
}

void Event::Reset() {
  std::lock_guard lk(mu_);
  set_ = false;
}

bool Event::IsSet() const {
  std::lock_guard lk(mu_);
  return set_;
}

Error Event::Wait(const Context& ctx) const {
  std::stop_token tok = ctx.StopToken();
  std::unique_lock lk(mu_);
  if (cv_.wait(lk, tok, [&] { return set_; })) return Error();
  // Reached only through the stop token; Canceled() stands in when the context reports no error of
  // its own.
  return ctx.Err() ? ctx.Err() : Canceled();
}

void WaitGroup::Add(int64_t n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ < 0) {
    static constexpr char kMsg[] = "fatal: negative WaitGroup counter\n";
    (void)!::write(2, kMsg, sizeof kMsg - 1);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

int64_t WaitGroup::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

Error WaitGroup::Wait(const Context& ctx) const {
  std::stop_token tok = ctx.StopToken();
  std::unique_lock lk(mu_);
  if (cv_.wait(lk, tok, [&] { return count_ == 0; })) return Error();
  return ctx.Err() ? ctx.Err() : Canceled();
}

}  // namespace corvane::core
