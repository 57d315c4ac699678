// The bridge process: serves the host protocol on standard input and output
// until input ends, then exits with status 0.
#include <csignal>

#include "host/bridge.h"

int main() {
  // A host that goes away must surface as a write error, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  corvane::host::BridgeOptions options;
  corvane::host::Bridge bridge(std::move(options));
  return bridge.Run();
}
