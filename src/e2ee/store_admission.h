// How the device store ties its transactions to the account client's
// current session.
//
// The account client installs one StoreAdmission in the device store. Every
// transaction is admitted against the session its origin context belongs to
// before it takes the store's locks, and released after the store's save
// lock is released, so that a session's drain sees every commit of that
// session finished.
//
// Thread-safety: implementations are called from any thread.
#pragma once

#include "core/context.h"
#include "core/error.h"

namespace corvane::e2ee {

class StoreAdmission {
 public:
  virtual ~StoreAdmission() = default;
  // Admits one transaction for the session that `origin` (a session's store
  // context) belongs to; refused with "device persistence unavailable" when
  // that session is not current or is closing. Each successful Admit is
  // followed by exactly one Release with the same context.
  virtual core::Error Admit(const core::Context& origin) = 0;
  virtual void Release(const core::Context& origin) = 0;
};

}  // namespace corvane::e2ee
