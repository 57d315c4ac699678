#include "corvane/tunnel/proxy_url.h"

#include <boost/url/parse.hpp>

#include <charconv>

namespace corvane::tunnel {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

core::Result<ProxyURL> ParseProxyURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority() || u->host().empty()) return core::Error::New("proxy URL is invalid");
  ProxyURL p;
  std::string scheme = lower(u->scheme());
  uint16_t default_port = 0;
  if (scheme == "http") {
    p.kind = ProxyKind::kHttp;
    default_port = 80;
  } else if (scheme == "https") {
    p.kind = ProxyKind::kHttps;
    default_port = 443;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    p.kind = ProxyKind::kSocks5;
    default_port = 1080;
  } else {
    return core::Error::Format("proxy scheme \"{}\" is not supported", scheme);
  }
  p.host = std::string(u->host_address());
  if (p.host.empty()) return core::Error::New("proxy URL is invalid");
  p.port = default_port;
  if (u->has_port()) {
    std::string_view text = u->port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
      return core::Error::New("proxy URL is invalid");
    p.port = static_cast<uint16_t>(value);
  }
  if (u->has_userinfo()) {
    p.has_credentials = true;
    p.user = std::string(u->user());          // percent-decoded
    p.password = std::string(u->password());  // percent-decoded
  }
  return p;
}

std::string RedactProxyURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  std::string out(u->scheme());
  out += "://";
  out += u->encoded_host();
  if (u->has_port()) {
    out += ':';
    out += u->port();
  }
  return out;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out += host;
    out += "]";
  } else {
    out = host;
  }
  return out + ":" + std::to_string(port);
}

}  // namespace corvane::tunnel
