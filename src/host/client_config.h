// The parameters of newClient: the configuration of the account client.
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

namespace corvane::host {

// The member names equal their JSON keys, but the strings in JsonFields are what the host sees:
// renaming a member is harmless, changing a string alters the protocol. No field is marked
// omit-empty.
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

// Commits serialised device state through the host (never read from JSON).
using PersistDeviceDataFunc =
    std::function<core::Error(const core::Context& ctx, const std::string& deviceData, uint64_t seq)>;

// persistDeviceData is the one member that JsonFields leaves out. It starts as an empty
// std::function, and calling it in that state throws std::bad_function_call, so it must be set
// before use.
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
  // Optional, so that no browser identity at all stays distinct from one whose strings are empty;
  // proxy works the same way.
  std::optional<BrowserIdentity> browser;
  std::optional<ProxyConfig> proxy;
  bool faultSend = false;
  PersistDeviceDataFunc persistDeviceData;

  // A new member takes part in JSON only once it is listed here. Cookies, platform, devicePath and
  // logLevel lack kOmitEmpty; the other listed fields carry it.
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
        JsonField("faultSend", &C::faultSend, kOmitEmpty));
  }
};

}  // namespace corvane::host
