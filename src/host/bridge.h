// The host channel of the process: the reading loop, the request queue and
// its single worker, the event pump and the ordered shutdown.
//
// The reading thread reads bounded lines, tells requests from reverse
// responses, answers what cannot be served at once and offers the rest to
// a queue of kQueueCapacity requests without waiting. One worker handles
// queued requests strictly in arrival order. Reverse responses are taken on
// the reading thread, so a worker waiting for the host's persistence
// acknowledgement can always receive it.
//
// When input ends (or fails), shutdown refuses new clients, poisons
// persistence, starts closing the client, lets the worker answer every
// queued request, then closes the client and returns.
//
// Thread-safety: Run is called once, on the thread that owns the input.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/sync.h"
#include "host/client_state.h"
#include "host/dispatch.h"
#include "host/line_reader.h"
#include "host/output.h"
#include "host/persistence.h"

namespace corvane::host {

inline constexpr size_t kQueueCapacity = 8;
inline constexpr size_t kQueueBudgetBytes = 4 * 1024 * 1024;

struct BridgeOptions {
  int in_fd = 0;
  int out_fd = 1;
  // Standard error of the process. Another descriptor redirects the one
  // standard error sink (core::StderrSink, shared by every logger of the
  // process) there for the bridge's lifetime, so tests read all log lines
  // from one pipe.
  int err_fd = 2;
  ClientFactory factory;
  std::chrono::steady_clock::duration persist_ack_timeout = std::chrono::seconds(5);
};

// Drains the client's events to the output until its queue is closed.
void PumpEvents(AccountClient& client, Output& output);

class Bridge {
 public:
  explicit Bridge(BridgeOptions options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Serves the input until it ends, shuts down, and returns the exit status.
  int Run();

  Persistence& persistence() { return persistence_; }
  Output& output() { return output_; }

 private:
  struct DispatchJob {
    Request request;
  };

  void handleLine(std::string_view line);
  void shutdownBridge(const core::Error& cause);
  void startPump(std::shared_ptr<AccountClient> client);

  BridgeOptions options_;
  std::unique_ptr<core::ScopedStderrTarget> err_redirect_;
  core::Logger plain_log_;
  Output output_;
  Persistence persistence_;
  ProcessClientState state_;
  Dispatcher dispatcher_;
  core::BoundedQueue<DispatchJob> queue_;
  std::thread worker_;
  std::mutex pumps_mu_;
  std::vector<std::thread> pumps_;  // guarded by pumps_mu_
};

}  // namespace corvane::host
