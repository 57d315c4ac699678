// Fuzzes the SOCKS5 client handshake on arbitrary proxy answers: the first
// input byte picks the case (credentials or not; a name, IPv4 or IPv6
// target), the rest is what the proxy sends, taken in the amounts the
// handshake asks for, as the dial reads them. Each step asks for at most
// 257 bytes (an address and the port) and the handshake never finishes
// before the proxy answered the connect request.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corvane/tunnel/proxy_replies.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  tunnel::ProxyURL proxy;
  proxy.kind = tunnel::ProxyKind::kSocks5;
  if (data[0] & 1) {
    proxy.has_credentials = true;
    proxy.user = "user";
    proxy.password = "secret";
  }
  static const char* const kTargets[] = {"edge-chat.facebook.com", "127.0.0.1", "::1", "localhost"};
  tunnel::Socks5Handshake hs(kTargets[(data[0] >> 1) & 3], 443, proxy);
  auto out = hs.Start();
  if (!out.ok()) __builtin_trap();
  size_t at = 1;
  int steps = 0;
  while (!hs.Done()) {
    const size_t need = hs.Need();
    if (need == 0 || need > 257) __builtin_trap();
    if (size - at < need) return 0;  // the proxy closed early
    out = hs.Feed(data + at, need);
    at += need;
    ++steps;
    if (!out.ok()) return 0;
  }
  // Method, (credentials,) reply head, (name length,) address and port.
  if (steps < 3) __builtin_trap();
  return 0;
}
