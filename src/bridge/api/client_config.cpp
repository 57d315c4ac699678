/*
 * Decodes newClient's JSON params into a ClientConfig and refuses an endpoint override that lacks
 * a host or a CA, or whose timings are out of range.
 */
#include "bridge/api/client_config.h"

namespace corvane::bridge::api {

core::Result<ClientConfig> DecodeClientConfig(std::string_view params) {
  auto cfg = core::FromJson<ClientConfig>(params);
  if (!cfg.ok()) return cfg.error();
  if (cfg->endpointOverride) {
    // Without both, the override would silently fall back to Meta itself.
    if (cfg->endpointOverride->host.empty()) return core::Error::New("endpoint override host is empty");
    if (cfg->endpointOverride->caPem.empty()) return core::Error::New("endpoint override CA is empty");
    const int64_t sync_ms = cfg->endpointOverride->syncTimeoutMs;
    // Both ends pass, and so does 0, the value that keeps the default wait.
    if (sync_ms < 0 || sync_ms > 30000) {
      return core::Error::New("endpoint override syncTimeoutMs must be 0 to 30000");
    }
    const int64_t media_ms = cfg->endpointOverride->mediaTimeoutMs;
    if (media_ms < 0 || media_ms > 30000) {
      return core::Error::New("endpoint override mediaTimeoutMs must be 0 to 30000");
    }
    const int64_t step_ms = cfg->endpointOverride->mercuryRetryStepMs;
    // Ten times tighter than the two limits above: 3000 passes, 3001 fails, so the step can be
    // shortened but not lengthened.
    if (step_ms < 0 || step_ms > 3000) {
      return core::Error::New("endpoint override mercuryRetryStepMs must be 0 to 3000");
    }
  }
  return cfg;
}

}  // namespace corvane::bridge::api
