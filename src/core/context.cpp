/*
 * Keeps contexts as a tree of nodes in which ending one node ends those below it. Children own
 * their parents, while ends travel down through stop callbacks that hold the child weakly. A
 * CancelFunc, an ended ancestor and the deadline thread all arrive at State::cancel, where the
 * first sets the error and later ones change nothing. Value nodes have no end of their own, so
 * queries go to the nearest cancellable node above them.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <thread>

namespace corvane::core {

const Error& Canceled() {
  static const Error& e = Error::Sentinel("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error& e = Error::Sentinel("context deadline exceeded");
  return e;
}

// Node of the context tree. A node either owns a stop source (cancellable
// node) or forwards everything to its parent (value node, background).
struct Context::State {
  std::shared_ptr<State> parent;
  // Value node members.
  const void* key = nullptr;
  std::any value;
  // Cancellable node members.
  bool cancellable = false;
  std::stop_source source{std::nostopstate};
  std::mutex mu;
  Error err;    // guarded by mu; set once
  Error cause;  // guarded by mu
  std::optional<TimePoint> deadline;
  // Declared after parent and so destroyed before it: the callback reads the ancestor through a
  // raw pointer and must be unregistered while that node still exists.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
  uint64_t timer_id = 0;

  // The nearest cancellable node, or null for a background chain.
  State* cancelNode() {
    for (State* s = this; s; s = s->parent.get()) {
      if (s->cancellable) return s;
    }
    return nullptr;
  }

  void cancel(const Error& err_value, const Error& cause_value);
};

namespace {

// One thread that ends contexts at their deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: used until exit
    return *t;
  }

  uint64_t Schedule(TimePoint when, std::weak_ptr<Context::State> target) {
    std::lock_guard lk(mu_);
    uint64_t id = ++next_id_;
    entries_.emplace(Key{when, id}, std::move(target));
    ids_.emplace(id, when);
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { run(); }).detach();
    }
    // Wakes the thread so that it looks again at the front entry, which may now be earlier than
    // the one it waits for.
    cv_.notify_one();
    return id;
  }

  void Unschedule(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    entries_.erase(Key{it->second, id});
    ids_.erase(it);
  }

 private:
  struct Key {
    TimePoint when;
    uint64_t id;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = entries_.begin();
      const TimePoint when = first->first.when;  // the entry may go while we wait
      if (SteadyClock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::weak_ptr<Context::State> target = std::move(first->second);
      ids_.erase(first->first.id);
      entries_.erase(first);
      // cancel runs the context's callbacks on this thread and may call Unschedule, which takes
      // mu_ again, so holding the lock here would deadlock. A slow callback holds up later
      // deadlines.
      lk.unlock();
      if (auto s = target.lock()) s->cancel(DeadlineExceeded(), DeadlineExceeded());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> entries_;
  std::map<uint64_t, TimePoint> ids_;
  uint64_t next_id_ = 0;
  bool thread_started_ = false;
};

}  // namespace

void Context::State::cancel(const Error& err_value, const Error& cause_value) {
  uint64_t tid = 0;
  {
    std::lock_guard lk(mu);
    if (err) return;
    err = err_value;
    cause = cause_value ? cause_value : err_value;
    tid = timer_id;
    timer_id = 0;
  }
  if (tid) DeadlineTimer::Get().Unschedule(tid);
  // Runs the registered callbacks before it returns, so it comes after err is set and mu is
  // released: the children's callbacks lock mu to copy the error.
  source.request_stop();
}

struct CancelFunc::State {
  // Weak, so a kept CancelFunc does not keep the context alive; once the node is gone, calling it
  // does nothing.
  std::weak_ptr<Context::State> target;
};

void CancelFunc::operator()() const { WithCause(Error()); }

void CancelFunc::WithCause(const Error& cause) const {
  if (!state_) return;
  auto st = std::static_pointer_cast<State>(state_);
  if (auto s = st->target.lock()) s->cancel(Canceled(), cause);
}

Context::Context() : state_(nullptr) {}

namespace {

std::shared_ptr<Context::State> newCancellable(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->cancellable = true;
  s->source = std::stop_source();
  if (parent) {
    if (Context::State* pc = parent->cancelNode()) {
      std::weak_ptr<Context::State> weak = s;
      Context::State* pcs = pc;
      // The capture is weak because the node owns this callback, and a strong one would form a
      // cycle that is never freed. If the ancestor has already ended, the constructor runs the
      // callback at once, which locks pc->mu, so that lock is taken only afterwards.
      s->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
          pc->source.get_token(), std::function<void()>([weak, pcs] {
            if (auto self = weak.lock()) {
              Error e, c;
              {
                std::lock_guard lk(pcs->mu);
                e = pcs->err;
                c = pcs->cause;
              }
              self->cancel(e ? e : Canceled(), c);
            }
          }));
      std::lock_guard lk(pc->mu);
      s->deadline = pc->deadline;
    }
  }
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = newCancellable(parent.state_);
  auto cs = std::make_shared<CancelFunc::State>();
  cs->target = s;
  return {Context(s), CancelFunc(cs)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, TimePoint deadline) {
  auto s = newCancellable(parent.state_);
  auto cs = std::make_shared<CancelFunc::State>();
  cs->target = s;
  bool sooner;
  {
    std::lock_guard lk(s->mu);
    // A parent that ends sooner needs no second timer, as its end reaches this node through the
    // link: with a parent at 2 s and a request for 5 s, the deadline stays 2 s.
    sooner = !s->deadline || deadline < *s->deadline;
    if (sooner) s->deadline = deadline;
  }
  if (sooner) {
    if (deadline <= SteadyClock::now()) {
      s->cancel(DeadlineExceeded(), DeadlineExceeded());
    } else {
      uint64_t id = DeadlineTimer::Get().Schedule(deadline, s);
      bool already_done;
      {
        // The node may have ended between Schedule and here, when cancel still saw timer_id as 0
        // and could not remove the entry. Either the id is stored for a later cancel or the entry
        // is removed below.
        std::lock_guard lk(s->mu);
        already_done = static_cast<bool>(s->err);
        if (!already_done) s->timer_id = id;
      }
      if (already_done) DeadlineTimer::Get().Unschedule(id);
    }
  }
  return {Context(s), CancelFunc(cs)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

Context Context::withValue(const void* key, std::any value) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

const std::any* Context::lookup(const void* key) const {
  for (State* s = state_.get(); s; s = s->parent.get()) {
    // The nearest match wins, so a child's value hides an ancestor's under the same key. The
    // pointer stays valid while a context holding that node lives.
    if (!s->cancellable && s->key == key) return &s->value;
  }
  return nullptr;
}

Error Context::Err() const {
  State* c = state_ ? state_->cancelNode() : nullptr;
  if (!c) return Error();
  std::lock_guard lk(c->mu);
  return c->err;
}

Error Context::Cause() const {
  State* c = state_ ? state_->cancelNode() : nullptr;
  if (!c) return Error();
  std::lock_guard lk(c->mu);
  return c->cause;
}

std::optional<TimePoint> Context::Deadline() const {
  State* c = state_ ? state_->cancelNode() : nullptr;
  if (!c) return std::nullopt;
  std::lock_guard lk(c->mu);
  return c->deadline;
}

std::stop_token Context::StopToken() const {
  State* c = state_ ? state_->cancelNode() : nullptr;
  if (!c) return std::stop_token();
  return c->source.get_token();
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  std::stop_token tok = StopToken();
  if (!tok.stop_possible()) return r;
  // For a context that has ended, fn runs right here on the caller's thread; otherwise it runs on
  // the thread that ends the context, which can be the deadline thread.
  r.cb_ = std::make_unique<std::stop_callback<std::function<void()>>>(tok, std::move(fn));
  return r;
}

bool Context::WaitFor(Duration timeout) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  std::stop_token tok = StopToken();
  // The predicate is always false, so wait_for returns only on a stop or the time-out, and
  // stop_requested tells which. On a background context this just waits out the time.
  return cv.wait_for(lk, tok, timeout, [] { return false; }) || tok.stop_requested();
}

void Context::Wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  std::stop_token tok = StopToken();
  if (!tok.stop_possible()) {
    for (;;) cv.wait(lk);
  }
  cv.wait(lk, tok, [] { return false; });
}

}  // namespace corvane::core
