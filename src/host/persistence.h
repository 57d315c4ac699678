// The device-data persistence round trip with the host.
//
// When the host keeps the E2EE device state, every change is first sent to
// it as a reverse request ("persistDeviceData") and counts as committed only
// once the host has acknowledged it. The caller's thread waits (bounded by
// the acknowledgement timeout) while the reading thread decodes the host's
// answer and hands it over through the waiter's single-slot queue.
//
// Any failed round trip poisons persistence for the rest of the process:
// every later attempt fails at once with the first poison, so the device
// state never runs ahead of what the host stored.
//
// Thread-safety: PersistDeviceData may run on any number of threads at
// once; AcceptReverseResponse runs on the reading thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/generation.h"
#include "core/json_record.h"
#include "core/sync.h"
#include "host/frames.h"
#include "host/output.h"

namespace corvane::host {

// "device persistence unavailable", shared by every layer.
using core::ErrPersistenceUnavailable;

struct PersistParams {
  std::string deviceData;
  uint64_t seq = 0;
  static constexpr auto JsonFields() {
    using core::JsonField;
    return std::make_tuple(JsonField("deviceData", &PersistParams::deviceData),
                           JsonField("seq", &PersistParams::seq));
  }
};

struct ReversePersistRequest {
  uint64_t id = 0;
  std::string method;
  PersistParams params;
  static constexpr auto JsonFields() {
    using core::JsonField;
    return std::make_tuple(JsonField("id", &ReversePersistRequest::id),
                           JsonField("method", &ReversePersistRequest::method),
                           JsonField("params", &ReversePersistRequest::params));
  }
};

class Persistence {
 public:
  explicit Persistence(Output& output, core::Duration ack_timeout = std::chrono::seconds(5));

  // Sends the state to the host and waits for its acknowledgement. The
  // context carries the session generation.
  core::Error PersistDeviceData(const core::Context& ctx, const std::string& deviceData, uint64_t seq);

  // Hands a decoded reverse response to its waiter; false when refused.
  bool AcceptReverseResponse(const ReverseResponse& response);

  // Poisons persistence (first poison wins) and releases every waiter.
  void PoisonAllPersistence(const core::Error& err);

 private:
  struct Waiter {
    core::SingleSlotQueue<ReverseResponse> responses;
    uint64_t seq = 0;
    uint64_t generation = 0;
    core::Context ctx;
  };

  core::Error poisonPersistence(uint64_t id, const core::Error& err);

  Output& output_;
  const core::Duration ack_timeout_;
  std::atomic<uint64_t> next_id_{0};
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
  core::Error poison_;                                   // guarded by mu_
};

}  // namespace corvane::host
