/*
 * Holds five browser identity strings for the process and hands them out by reference. Each getter
 * goes through current(), which loads an atomic pointer and falls back to the built-in
 * kChromeLinux while that pointer is null.
 */
#include "corvane/useragent/useragent.h"

#include <atomic>

namespace corvane::useragent {
namespace {

struct Identity {
  std::string user_agent;
  std::string sec_ch_ua;
  std::string full_version_list;
  std::string platform;
  std::string platform_version;
};

const Identity kChromeLinux{
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36",
    R"("Chromium";v="141", "Google Chrome";v="141", "Not-A.Brand";v="99")",
    R"("Chromium";v="141.0.7390.122", "Google Chrome";v="141.0.7390.122", "Not-A.Brand";v="99.0.0.0")",
    R"("Linux")",
    R"("")",
};

// Installed once and never freed, so references handed out stay valid.
std::atomic<const Identity*> g_identity{nullptr};
std::atomic<bool> g_configured{false};

const Identity& current() {
  const Identity* id = g_identity.load(std::memory_order_acquire);
  return id ? *id : kChromeLinux;
}

}  // namespace

// Each getter loads the pointer anew, so configure before building headers that must all come from
// one identity.
const std::string& UserAgent() { return current().user_agent; }
const std::string& SecCHUA() { return current().sec_ch_ua; }
const std::string& SecCHUAFullVersionList() { return current().full_version_list; }
const std::string& SecCHUAPlatform() { return current().platform; }
const std::string& SecCHUAPlatformVersion() { return current().platform_version; }

bool ConfigureWebBrowser(std::string user_agent, std::string sec_ch_ua, std::string full_version_list,
                         std::string platform, std::string platform_version) {
  // The exchange lets a single caller through even when several race.
  if (g_configured.exchange(true)) return false;
  // The release store pairs with the acquire load in current(): a reader that sees the pointer
  // also sees the filled strings.
  g_identity.store(new Identity{std::move(user_agent), std::move(sec_ch_ua), std::move(full_version_list),
                                std::move(platform), std::move(platform_version)},
                   std::memory_order_release);
  return true;
}

}  // namespace corvane::useragent
