/*
 * Keeps at most one account client and hands out shared references to it under a single mutex, so
 * BeginShutdown waits for a running construction and refuses later ones.
 */
#include "host/client_state.h"

namespace corvane::host {

using core::Error;

core::Result<std::shared_ptr<AccountClient>> ProcessClientState::CreateNew(const ClientFactoryFn& factory) {
  std::lock_guard lk(mu_);
  if (shutting_down_) return Error::New("bridge is shutting down");
  if (client_) return Error::New("client already created");
  // Runs under mu_, which is not recursive: a factory that called back into this state would
  // deadlock.
  auto created = factory();
  if (!created.ok()) return created.error();
  if (!*created) return Error::New("client construction returned no client");
  client_ = *created;
  return client_;
}

std::shared_ptr<AccountClient> ProcessClientState::Current() {
  std::lock_guard lk(mu_);
  return client_;
}

std::shared_ptr<AccountClient> ProcessClientState::Detach() {
  std::lock_guard lk(mu_);
  // Moving from the member leaves it null, so a second Detach returns null.
  return std::move(client_);
}

std::shared_ptr<AccountClient> ProcessClientState::BeginShutdown() {
  std::lock_guard lk(mu_);
  shutting_down_ = true;
  return client_;
}

}  // namespace corvane::host
