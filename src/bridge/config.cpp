#include "bridge/config.h"

#include <boost/url/parse.hpp>

#include "corvane/httpclient/websocket_dial.h"
#include "corvane/tunnel/proxy_url.h"

namespace corvane::bridge {

using core::Error;

types::Platform MapPlatform(std::string_view platform) {
  if (platform == "instagram") return types::Platform::Instagram;
  if (platform == "messenger") return types::Platform::Messenger;
  return types::Platform::Facebook;
}

core::LogLevel MapLogLevel(std::string_view level) {
  if (level == "trace") return core::LogLevel::kTrace;
  if (level == "debug") return core::LogLevel::kDebug;
  if (level == "warn") return core::LogLevel::kWarn;
  if (level == "error") return core::LogLevel::kError;
  if (level == "none") return core::LogLevel::kNone;
  return core::LogLevel::kInfo;
}

namespace {

// Go's %q for the plain texts a URL scheme can hold.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

core::Result<httpclient::HTTPSettings> proxySettings(const std::optional<api::ProxyConfig>& proxy) {
  httpclient::HTTPSettings settings;
  if (!proxy) return settings;
  auto u = boost::urls::parse_uri(proxy->url);
  if (!u || !u->has_authority() || u->host().empty() || !u->has_port() || u->port().empty() ||
      !(u->path().empty() || u->path() == "/")) {
    return Error::New("proxy URL is invalid");
  }
  // Schemes are case-insensitive; a URL parser hands them out lower-cased.
  std::string scheme(u->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https" && scheme != "socks5") {
    return Error::Format("proxy scheme {} is not supported", quoted(scheme));
  }
  for (char c : proxy->url) {
    // A space or control character cannot be part of a URL; refused here,
    // it never reaches a dial.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return Error::Wrap(Error::New("proxy URL holds a control character"), "proxy is unusable");
    }
  }
  // What the dial will read of the URL (a percent-decoded host included)
  // must hold up now, not at the first connection.
  if (auto p = tunnel::ParseProxyURL(proxy->url); !p.ok()) return Error::Wrap(p.error(), "proxy is unusable");
  settings.proxy_addr = proxy->url;
  return settings;
}

std::string ProxyForLog(const std::string& url) {
  std::string redacted = httpclient::RedactProxyURL(url);
  return redacted.empty() ? "<invalid proxy>" : redacted;
}

endpoints::HostSettings OverrideHosts(const std::string& host) {
  endpoints::HostSettings s;
  for (endpoints::DomainHosts* d : {&s.facebook, &s.messenger, &s.facebook_tor}) {
    d->web_host = host;
    d->dgw_host = host;
  }
  for (std::string* h : {&s.e2ee_web_chat_host, &s.e2ee_registration_host, &s.e2ee_media_domain, &s.graph_host, &s.graph_android_host,
                         &s.messaging_web_host, &s.whatsapp_registration_host}) {
    *h = host;
  }
  return s;
}

}  // namespace corvane::bridge
