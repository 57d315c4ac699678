// The process client state: the one account client of this process.
//
// Holds the client from a successful newClient until shutdown. Construction
// runs under the state's lock so that two constructions can never race; the
// other operations take the lock only for their own read or change.
//
// Thread-safety: all members are safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/error.h"
#include "core/result.h"
#include "bridge/api/account_client.h"

namespace corvane::host {

using bridge::api::AccountClient;
using bridge::api::Event;
using bridge::api::OutputAdmission;
using bridge::api::UserInfo;

using ClientFactoryFn = std::function<core::Result<std::shared_ptr<AccountClient>>()>;

class ProcessClientState {
 public:
  // Runs `factory` and stores its client. Fails with "bridge is shutting
  // down", "client already created" or the factory's error.
  core::Result<std::shared_ptr<AccountClient>> CreateNew(const ClientFactoryFn& factory);
  std::shared_ptr<AccountClient> Current();
  // Returns the client and leaves the state without one.
  std::shared_ptr<AccountClient> Detach();
  // Refuses later constructions; returns the client, if any.
  std::shared_ptr<AccountClient> BeginShutdown();

 private:
  std::mutex mu_;
  std::shared_ptr<AccountClient> client_;  // guarded by mu_
  bool shutting_down_ = false;             // guarded by mu_
};

}  // namespace corvane::host
