// The bridge process: serves the host protocol on standard input and output
// until input ends, then exits with status 0.
#include <csignal>

#include "bridge/client.h"
#include "bridge/meta_web_client.h"
#include "host/bridge.h"

int main() {
  // A host that goes away must surface as a write error, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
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
