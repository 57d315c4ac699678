/*
 * Turns a proxy URL into checked connection parts, and produces the text forms used for logs and
 * requests. Parsing picks the proxy kind and default port from the scheme, passes the host through
 * the same validation the dial uses, and lets an explicit port override the default. The functions
 * share no state.
 */
#include "corvane/tunnel/proxy_url.h"

#include <arpa/inet.h>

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
  // host_address gives an IPv6 literal without its brackets, the form that the host check and
  // JoinHostPort expect.
  p.host = std::string(u->host_address());
  if (!IsValidHost(p.host)) return core::Error::New("proxy URL is invalid");
  p.port = default_port;
  if (u->has_port()) {
    std::string_view text = u->port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number from 1 to 65535: "80x" stops before the end, "70000" parses
    // but is too large, and a colon with nothing after it gives an empty text.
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
  // The encoded host keeps its percent escapes, so an escaped line break stays escaped in a log
  // line, and an IPv6 literal keeps its brackets.
  out += u->encoded_host();
  if (u->has_port()) {
    out += ':';
    out += u->port();
  }
  return out;
}

bool IsValidHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.find(':') != std::string_view::npos) {
    // An IPv6 literal: hex digits, colons and dots (an embedded IPv4) only,
    // so no zone and nothing a parser could skip over.
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
    in6_addr addr;
    return ::inet_pton(AF_INET6, std::string(host).c_str(), &addr) == 1;
  }
  // Only one final dot is dropped: "a." becomes "a", while "a.." still ends in an empty label and
  // is refused below.
  if (host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ldh = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // The count is raised before the comparison, so the 63rd byte of a label passes and the 64th
    // fails.
    if (!ldh || ++label > 63) return false;
  }
  return label > 0;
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
