// The browser identity the web client presents in its headers.
//
// Five process-wide texts, installed at most once per process by
// ConfigureWebBrowser (the first call wins; later calls change nothing).
// Before any call they hold the identity of desktop Chrome 141 on Linux.
//
// Thread-safety: all functions are safe from any thread; the returned
// references stay valid for the life of the process.
#pragma once

#include <string>

namespace corvane::useragent {

const std::string& UserAgent();
const std::string& SecCHUA();
const std::string& SecCHUAFullVersionList();
const std::string& SecCHUAPlatform();
const std::string& SecCHUAPlatformVersion();

// Installs the identity; true when this call installed it, false when an
// earlier call already had.
bool ConfigureWebBrowser(std::string user_agent, std::string sec_ch_ua, std::string full_version_list,
                         std::string platform, std::string platform_version);

}  // namespace corvane::useragent
