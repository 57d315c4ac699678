// The browser profile: what desktop Chrome puts on the wire, as one
// declarative record, and the code that applies it to BoringSSL.
//
// Meta's edge compares the TLS ClientHello and the HTTP/2 first flight with
// the browser named by our user agent, so every connection of the web client
// offers what Chrome offers as far as BoringSSL can: Chrome's cipher order,
// GREASE, a fresh extension permutation per connection, X25519/P-256/P-384
// with one X25519 key share, Chrome's signature algorithms, ALPS carrying our
// HTTP/2 settings, brotli certificate compression, SCT and OCSP requests, ECH
// GREASE and session tickets. BoringSSL cannot offer the post-quantum group,
// the newer ALPS code point or the trust_anchors extension; those are left out.
//
// The HTTP/2 half (SETTINGS, connection window, pseudo-header order and the
// HEADERS priority) is read by the HTTP/2 client.
//
// The regular client offers ALPN "h2,http/1.1" with ALPS for h2; the
// websocket dial offers "http/1.1" only and therefore no ALPS.
//
// Thread-safety: the profile is immutable; the Apply functions touch only the
// context or connection they are given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "core/error.h"
#include "core/result.h"

namespace corvane::httpclient {

struct Http2Setting {
  uint16_t id = 0;
  uint32_t value = 0;
};

struct BrowserProfile {
  // TLS. Versions are always TLS 1.2 to 1.3; the TLS 1.3 suites are
  // BoringSSL's fixed set, which is Chrome's order on AES hardware.
  std::string_view tls12_ciphers;            // BoringSSL names, in order
  std::span<const uint16_t> cipher_ids;      // IANA ids of all offered suites, in order
  std::string_view curves;                   // in order; the first gets the key share
  std::span<const uint16_t> group_ids;
  std::span<const uint16_t> sigalg_ids;      // signature_algorithms, in order
  bool grease = true;
  bool permute_extensions = true;
  bool alps = true;                          // ALPS for h2 whenever h2 is offered
  bool brotli_cert_compression = true;
  bool signed_cert_timestamps = true;
  bool ocsp_stapling = true;
  bool ech_grease = true;
  bool session_tickets = true;

  // HTTP/2.
  std::span<const Http2Setting> h2_settings;  // the first SETTINGS, in order
  uint32_t h2_connection_window_increment = 0;
  std::span<const std::string_view> h2_pseudo_header_order;
  // Every HEADERS carries this priority.
  int32_t h2_priority_weight = 256;
  bool h2_priority_exclusive = true;
  int32_t h2_priority_depends_on = 0;
};

// Chrome on desktop Linux, as far as BoringSSL allows.
const BrowserProfile& ChromeProfile();

// The SETTINGS payload (6 bytes per entry) that ALPS carries for h2.
std::string Http2SettingsPayload(const BrowserProfile& profile);

// Applies the context-wide half of `profile` to `ctx`: versions, suites,
// groups, signature algorithms, GREASE, permutation, certificate
// compression, SCT, OCSP, tickets, and the ALPN list `alpn` when non-empty.
// An error names the setting BoringSSL refused.
core::Error ApplyTlsProfile(SSL_CTX* ctx, const BrowserProfile& profile, const std::vector<std::string>& alpn = {});

// The per-connection half: ECH GREASE, and ALPS for h2 when `alpn` offers h2.
// Call on each SSL before its handshake.
core::Error ApplyTlsProfile(SSL* ssl, const BrowserProfile& profile, const std::vector<std::string>& alpn);

// The Chrome profile on a context; kept for callers that name it.
inline core::Error ApplyChromeTlsProfile(SSL_CTX* ctx, const std::vector<std::string>& alpn = {}) {
  return ApplyTlsProfile(ctx, ChromeProfile(), alpn);
}

// Sets whom `ctx` trusts, the same way for every TLS client of the web
// client (the HTTPS transport, the websocket dial and their https-proxy
// sessions): with `root_ca_pem` empty, the system's trust store; otherwise
// the PEM certificates in it alone, in a fresh store that replaces whatever
// the context held (default paths loaded earlier included). Peers are
// verified when `verify_peer` is set. An error when `root_ca_pem` holds no
// usable certificate.
core::Error ConfigureTrust(SSL_CTX* ctx, std::string_view root_ca_pem, bool verify_peer = true);

// A short stable name of a trust configuration ("system", or a digest of
// the anchors; "noverify" when peers are not verified), for keying state
// that must never cross from one configuration to another.
std::string TrustScope(std::string_view root_ca_pem, bool verify_peer = true);

// ALPN protocol names in TLS wire form (length-prefixed, concatenated).
std::string AlpnWire(const std::vector<std::string>& protocols);

}  // namespace corvane::httpclient
