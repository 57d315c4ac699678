#include "host/persistence.h"

#include <condition_variable>

#include "core/generation.h"

namespace corvane::host {

using core::Error;


namespace {
const Error& errAckTimedOut() {
  static const Error& e = Error::Sentinel("device persistence acknowledgement timed out");
  return e;
}
const Error& errRejected() {
  static const Error& e = Error::Sentinel("device persistence rejected");
  return e;
}
}  // namespace

Persistence::Persistence(Output& output, core::Duration ack_timeout) : output_(output), ack_timeout_(ack_timeout) {}

Error Persistence::PersistDeviceData(const core::Context& ctx, const std::string& deviceData, uint64_t seq) {
  uint64_t generation = core::SessionGeneration(ctx);
  if (generation == 0 || ctx.Err()) return ErrPersistenceUnavailable();

  auto waiter = std::make_shared<Waiter>();
  waiter->seq = seq;
  waiter->generation = generation;
  waiter->ctx = ctx;
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    if (poison_) return poison_;
    id = ++next_id_;
    waiters_[id] = waiter;
  }

  ReversePersistRequest req;
  req.id = id;
  req.method = "persistDeviceData";
  req.params.deviceData = deviceData;
  req.params.seq = seq;
  if (Error err = output_.WriteJSON(req)) return poisonPersistence(id, err);

  // The timer is a child context: it ends with the change's context too.
  auto [wait_ctx, stop_timer] = core::Context::WithTimeout(ctx, ack_timeout_);
  auto got = waiter->responses.Pop(wait_ctx);
  stop_timer();
  if (!got.ok()) {
    // An acknowledgement accepted just as the wait ended is already in the
    // slot (acceptance hands it over under the lock): honour it.
    // Still registered: withdraw it now, so no acceptance can follow.
    std::lock_guard lk(mu_);
    if (waiters_.erase(id) == 0) {
      if (auto late = waiter->responses.TryPop()) got = std::move(*late);
    }
  }
  if (got.ok()) {
    if (got->ok) return Error();
    return poisonPersistence(id, errRejected());
  }
  if (Error ctx_err = ctx.Err()) return poisonPersistence(id, ctx_err);
  return poisonPersistence(id, errAckTimedOut());
}

Error Persistence::poisonPersistence(uint64_t id, const Error& err) {
  std::lock_guard lk(mu_);
  waiters_.erase(id);
  if (!poison_) poison_ = err;
  return poison_;
}

void Persistence::PoisonAllPersistence(const Error& err) {
  std::lock_guard lk(mu_);
  if (!poison_) poison_ = err;
  for (auto& [id, w] : waiters_) {
    ReverseResponse failure;
    failure.id = id;
    failure.ok = false;
    failure.error = std::string(kClassPersistenceUnavailable);
    (void)w->responses.TryPush(std::move(failure));  // single free slot: never waits
  }
  waiters_.clear();
}

bool Persistence::AcceptReverseResponse(const ReverseResponse& response) {
  std::lock_guard lk(mu_);
  auto it = waiters_.find(response.id);
  if (it == waiters_.end() || poison_) return false;
  const Waiter& cand = *it->second;
  if (cand.seq == 0 || core::SessionGeneration(cand.ctx) != cand.generation || cand.ctx.Err()) return false;
  // Handed over under the lock, so a waiter that finds itself removed finds
  // the response in its slot.
  (void)it->second->responses.TryPush(response);
  waiters_.erase(it);
  return true;
}

}  // namespace corvane::host
