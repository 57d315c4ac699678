// Queues, events and counters that wait together with a Context.
//
//  - BoundedQueue<T>: FIFO with a fixed capacity and Close(). Producers either
//    offer without waiting (TryPush) or wait for room (Push). After Close()
//    pushes fail and consumers drain what is left, then get nothing.
//  - Event: a resettable flag that can be waited on.
//  - WaitGroup: a counter of running work with wait-until-zero.
//
// Every wait takes a Context and ends with its error when it ends first.
//
// Thread-safety: all operations are safe from any thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace corvane::core {

// "queue closed"
const Error& ErrQueueClosed();

enum class PushStatus { kOk, kFull, kClosed };

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity), wake_at_(capacity_) {}
  // A queue whose blocked pushers are woken only once takers have brought
  // it down to `wake_at` items, so that a fast pusher refills it in bursts
  // instead of trading one wake-up per item with the taker. Use it only
  // where takers never wait for a pusher before taking more.
  BoundedQueue(size_t capacity, size_t wake_at)
      : capacity_(capacity == 0 ? 1 : capacity), wake_at_(std::min(wake_at, capacity_ - 1) + 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Offers without waiting.
  PushStatus TryPush(T item) {
    std::lock_guard lk(mu_);
    if (closed_) return PushStatus::kClosed;
    if (items_.size() >= capacity_) return PushStatus::kFull;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return PushStatus::kOk;
  }

  // Waits for room. ErrQueueClosed() after Close(), the context's error when
  // it ends first.
  Error Push(const Context& ctx, T item) {
    std::stop_token tok = ctx.StopToken();
    std::unique_lock lk(mu_);
    not_full_.wait(lk, tok, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return ErrQueueClosed();
    if (items_.size() >= capacity_) return ctx.Err() ? ctx.Err() : Canceled();
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return Error();
  }

  // Waits for an item; nullopt once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return takeLocked();
  }

  // Waits for an item; ErrQueueClosed() once closed and empty, the context's
  // error when it ends first.
  Result<T> Pop(const Context& ctx) {
    std::stop_token tok = ctx.StopToken();
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, tok, [&] { return closed_ || !items_.empty(); });
    if (auto v = takeLocked()) return std::move(*v);
    if (closed_) return ErrQueueClosed();
    return ctx.Err() ? ctx.Err() : Canceled();
  }

  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    return takeLocked();
  }

  // Refuses further pushes and wakes every waiter. Idempotent.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    if (items_.size() < wake_at_) not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  const size_t wake_at_;  // pushers are woken while fewer items than this remain
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A queue that holds at most one item.
template <typename T>
class SingleSlotQueue : public BoundedQueue<T> {
 public:
  SingleSlotQueue() : BoundedQueue<T>(1) {}
};

// A resettable event.
class Event {
 public:
  void Set();
  void Reset();
  bool IsSet() const;
  // Waits until set; the context's error when it ends first.
  Error Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool set_ = false;
};

// Counts running work.
class WaitGroup {
 public:
  // A count below zero means work was released twice: that programming
  // error aborts the process (in every build) instead of being hidden.
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  int64_t Count() const;
  // Waits until the count is zero; the context's error when it ends first.
  Error Wait(const Context& ctx = Context::Background()) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  int64_t count_ = 0;
};

}  // namespace corvane::core
