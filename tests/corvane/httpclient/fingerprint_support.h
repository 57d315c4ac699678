// Helpers shared by the fingerprint tests: requests through the real
// Transport, and what the browser profile makes a ClientHello look like.
#pragma once

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "corvane/httpclient/tls_profile.h"
#include "corvane/httpclient/transport.h"
#include "support/client_hello.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace corvane::httpclient::fingerprint {

// A host name rather than an address, so that the hello carries SNI as a
// browser's does for a site.
inline std::string SiteURL(const testsupport::TestHttpsServer& server, const std::string& path = "/") {
  return "https://localhost:" + std::to_string(server.Port()) + path;
}

inline HTTPSettings TrustingSettings() {
  HTTPSettings s;
  s.root_ca_pem = testsupport::TestCA::Get().ca_cert_pem;
  return s;
}

inline core::Result<Exchange> Fetch(Transport& t, const std::string& url, const std::string& method = "GET",
                                    const std::string& body = "") {
  Request req{method, url, {}, body};
  return t.RoundTrip(core::Context::Background(), req, core::SteadyClock::now() + std::chrono::seconds(20));
}

inline std::vector<uint16_t> Ids(std::span<const uint16_t> s) { return std::vector<uint16_t>(s.begin(), s.end()); }

// Extensions that BoringSSL cannot produce, or that follow from what it
// cannot produce, are taken out of a hello: the post-quantum group and its
// key share, the GREASE and ML-DSA signature algorithms, trust_anchors, and
// padding (which a hello gets or not by its size, and Chrome's is large by
// the post-quantum key share). The newer ALPS code point is read as the old
// one. What remains is what our client must match.
inline testsupport::ClientHelloInfo WithoutUnproducible(testsupport::ClientHelloInfo h) {
  constexpr uint16_t kX25519MLKEM768 = 0x11ec, kTrustAnchors = 0xca34, kPadding = 21, kAlpsNew = 17613,
                     kAlpsOld = 17513;
  std::erase(h.groups, kX25519MLKEM768);
  std::erase_if(h.key_shares, [&](const auto& ks) { return ks.first == kX25519MLKEM768; });
  std::erase_if(h.sigalgs, [](uint16_t s) { return testsupport::IsGrease(s) || (s >= 0x0904 && s <= 0x0906); });
  for (uint16_t drop : {kTrustAnchors, kPadding}) {
    std::erase(h.extensions, drop);
    h.extension_bodies.erase(drop);
  }
  if (h.alps_codepoint == kAlpsNew) {
    h.alps_codepoint = kAlpsOld;
    std::replace(h.extensions.begin(), h.extensions.end(), kAlpsNew, kAlpsOld);
    h.extension_bodies[kAlpsOld] = h.extension_bodies[kAlpsNew];
    h.extension_bodies.erase(kAlpsNew);
  }
  return h;
}

}  // namespace corvane::httpclient::fingerprint
