// The parameters of newClient: the configuration of the account client.
//
// Decoded from the request's params by the host; the persistence callback
// is attached by the host and never read from JSON. `endpointOverride`
// points every Meta host at one local server (a simulator), trusted through
// the given CA.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "core/context.h"
#include "core/error.h"
#include "core/json_record.h"

namespace corvane::bridge::api {

struct BrowserIdentity {
  std::string userAgent;
  std::string secChUa;
  std::string secChUaFullVersionList;
  std::string secChUaPlatform;
  std::string secChUaPlatformVersion;
  static constexpr auto JsonFields() {
    using core::JsonField;
    using B = BrowserIdentity;
    return std::make_tuple(JsonField("userAgent", &B::userAgent), JsonField("secChUa", &B::secChUa),
                           JsonField("secChUaFullVersionList", &B::secChUaFullVersionList),
                           JsonField("secChUaPlatform", &B::secChUaPlatform),
                           JsonField("secChUaPlatformVersion", &B::secChUaPlatformVersion));
  }
};

struct ProxyConfig {
  std::string url;
  static constexpr auto JsonFields() { return std::make_tuple(core::JsonField("url", &ProxyConfig::url)); }
};

// Every Meta host becomes `host` ("127.0.0.1:PORT"); TLS to it is verified
// against `caPem` instead of the system store, host names still checked.
// `syncTimeoutMs` (1 to 30000; 0: the protocol's 30 s) shortens how long a
// socket database sync waits for its answer, so a local server's tests of
// a lost answer need not wait the full time. Likewise `mediaTimeoutMs`
// (1 to 30000) bounds one media download instead of 30 s, and
// `mercuryRetryStepMs` (1 to 3000) replaces the 3 s step of the Mercury
// upload's retry waits.
struct EndpointOverride {
  std::string host;
  std::string caPem;
  int64_t syncTimeoutMs = 0;
  int64_t mediaTimeoutMs = 0;
  int64_t mercuryRetryStepMs = 0;
  static constexpr auto JsonFields() {
    using core::JsonField;
    return std::make_tuple(JsonField("host", &EndpointOverride::host), JsonField("caPem", &EndpointOverride::caPem),
                           JsonField("syncTimeoutMs", &EndpointOverride::syncTimeoutMs, core::kOmitEmpty),
                           JsonField("mediaTimeoutMs", &EndpointOverride::mediaTimeoutMs, core::kOmitEmpty),
                           JsonField("mercuryRetryStepMs", &EndpointOverride::mercuryRetryStepMs, core::kOmitEmpty));
  }
};

// Commits serialised device state through the host (never read from JSON).
using PersistDeviceDataFunc =
    std::function<core::Error(const core::Context& ctx, const std::string& deviceData, uint64_t seq)>;

struct ClientConfig {
  std::map<std::string, std::string> cookies;
  std::string platform;
  std::string devicePath;
  std::string deviceData;
  bool deviceDataMode = false;
  uint64_t deviceDataSeq = 0;
  bool e2eeMemoryOnly = false;
  std::string logLevel;
  bool diagnosticMode = false;
  std::optional<BrowserIdentity> browser;
  std::optional<ProxyConfig> proxy;
  bool faultSend = false;
  std::optional<EndpointOverride> endpointOverride;
  PersistDeviceDataFunc persistDeviceData;

  static constexpr auto JsonFields() {
    using core::JsonField;
    using core::kOmitEmpty;
    using C = ClientConfig;
    return std::make_tuple(
        JsonField("cookies", &C::cookies), JsonField("platform", &C::platform),
        JsonField("devicePath", &C::devicePath), JsonField("deviceData", &C::deviceData, kOmitEmpty),
        JsonField("deviceDataMode", &C::deviceDataMode, kOmitEmpty),
        JsonField("deviceDataSeq", &C::deviceDataSeq, kOmitEmpty),
        JsonField("e2eeMemoryOnly", &C::e2eeMemoryOnly, kOmitEmpty), JsonField("logLevel", &C::logLevel),
        JsonField("diagnosticMode", &C::diagnosticMode, kOmitEmpty),
        JsonField("browser", &C::browser, kOmitEmpty), JsonField("proxy", &C::proxy, kOmitEmpty),
        JsonField("faultSend", &C::faultSend, kOmitEmpty),
        JsonField("endpointOverride", &C::endpointOverride, kOmitEmpty));
  }
};

// Decodes newClient's params: unknown members ignored, null gives defaults,
// a type mismatch fails, and an endpoint override must name a host and a CA.
core::Result<ClientConfig> DecodeClientConfig(std::string_view params);

}  // namespace corvane::bridge::api
