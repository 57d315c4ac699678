// Proxy URLs: parsing into the parts a dial needs, and a form safe to log.
//
// A proxy URL names the proxy kind by its scheme (http, https, socks5; socks5h
// is the same as socks5: the proxy always resolves the target's name), the
// proxy's host and port (defaults 80, 443 and 1080), and optional user
// information, which is percent-decoded into the credentials. The user
// information is a secret: no error text of this file carries any part of the
// URL, and logs show RedactProxyURL(url) only.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::tunnel {

enum class ProxyKind {
  kHttp,    // CONNECT over plain TCP
  kHttps,   // TLS to the proxy, CONNECT inside it
  kSocks5,  // SOCKS5 CONNECT with the target's name (remote resolution)
};

struct ProxyURL {
  ProxyKind kind = ProxyKind::kHttp;
  std::string host;  // name or address literal, IPv6 without brackets
  uint16_t port = 0;
  bool has_credentials = false;  // user information was present
  std::string user;
  std::string password;
};

// Parses `url`. Errors: "proxy URL is invalid" (does not parse, no host, a
// host that IsValidHost refuses, bad port) and "proxy scheme \"x\" is not supported"; neither carries the URL.
core::Result<ProxyURL> ParseProxyURL(std::string_view url);

// scheme://host[:port] of a proxy URL, without user information, path or
// query; "" when the text does not parse. Safe to log.
std::string RedactProxyURL(std::string_view url);

// Whether `host`, as a URL parser hands it out (percent-decoded, an IPv6
// literal without brackets), may be dialled and written into a CONNECT line
// or a SOCKS5 request: a registered name of dot-separated labels of
// letters, digits and hyphens (1 to 63 bytes each, 253 in all, one final
// dot allowed), or an IP address literal without a zone. Anything else
// (spaces, CR, LF, colons in a name, percent signs) is refused.
bool IsValidHost(std::string_view host);

// "host:port", with brackets around an IPv6 literal.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace corvane::tunnel
