// The bridge process: serves the host protocol on standard input and output
// until input ends, then exits with status 0.
#include <malloc.h>

#include <csignal>

#include "bridge/client.h"
#include "bridge/meta_web_client.h"
#include "host/bridge.h"
#include "host/output.h"

int main() {
  // A host that goes away must surface as a write error, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  corvane::host::EnlargeOutputPipe(1);
  // Media answers pass through buffers of megabytes (body, bytes, frame).
  // Kept in the heap once freed, the next answer reuses their pages instead
  // of mapping and faulting in fresh ones, which costs more than the
  // copying itself; the peak stays what one answer needs.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
  corvane::host::BridgeOptions options;
  options.factory = [](const corvane::bridge::api::ClientConfig& config)
      -> corvane::core::Result<std::shared_ptr<corvane::bridge::api::AccountClient>> {
    corvane::bridge::ClientEnvironment env;
    env.web_client_factory = corvane::bridge::NewMetaWebClient;
    // The process's one standard error sink: client lines and the host's
    // failure lines are written whole, one after the other.
    env.log_sink = corvane::core::StderrSink();
    auto client = corvane::bridge::Client::NewClient(config, std::move(env));
    if (!client.ok()) return client.error();
    return std::shared_ptr<corvane::bridge::api::AccountClient>(*client);
  };
  corvane::host::Bridge bridge(std::move(options));
  return bridge.Run();
}
