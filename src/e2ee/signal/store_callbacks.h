// The store callbacks libsignal-protocol-c calls, implemented on the
// working copy of one device-store transaction.
//
// A StoreCall is the per-call carrier: it is the callbacks' user data and
// holds the transaction's working copy, the keys the operation wrote (for
// the caps check) and the first store error, which libsignal's integer
// return codes cannot carry. A callback that fails records its error and
// returns kStoreFailure.
//
// Thread-safety: a StoreCall belongs to one operation on one thread.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <signal/signal_protocol.h>

#include "core/error.h"
#include "core/result.h"
#include "e2ee/device_data.h"
#include "e2ee/keys.h"

namespace corvane::e2ee::signal {

// libsignal leaves codes at or below SG_ERR_MINIMUM to callbacks.
inline constexpr int kStoreFailure = SG_ERR_MINIMUM;

struct StoreCall {
  DeviceStoreState* state = nullptr;  // the transaction's working copy
  signal_context* lib = nullptr;
  core::Error error;  // first store error
  std::set<std::string, std::less<>> identities;  // addresses written
  std::set<std::string, std::less<>> sessions;
  std::set<std::string, std::less<>> sender_keys;
  bool wrote = false;

  int Fail(core::Error e) {
    if (!error) error = std::move(e);
    return kStoreFailure;
  }
};

struct StoreContextFree {
  void operator()(signal_protocol_store_context* c) const { signal_protocol_store_context_destroy(c); }
};
using StoreContextPtr = std::unique_ptr<signal_protocol_store_context, StoreContextFree>;

// A store context whose five stores call back into `call`.
core::Result<StoreContextPtr> NewStoreContext(signal_context* lib, StoreCall* call);

// Library key objects from stored keys (the caller unrefs them). Private
// keys are clamped on the way in.
int DecodePublicKey(ec_public_key** out, const Key32& pub, signal_context* lib);
int DecodePrivateKey(ec_private_key** out, const Key32& priv, signal_context* lib);

}  // namespace corvane::e2ee::signal
