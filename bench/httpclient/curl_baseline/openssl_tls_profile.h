// The libcurl + OpenSSL transport the HTTP layer used before its own HTTPS
// client, kept unchanged (in its own namespace) as the benchmark's baseline.
// It must never share a process with BoringSSL: both export the same symbol
// names, so this folder builds a program of its own that links OpenSSL.
//
// Chrome-like TLS ClientHello settings for OpenSSL.
//
// Meta's edge looks at the TLS fingerprint, so every connection of the web
// client offers what desktop Chrome offers, as far as OpenSSL 3.0 can: the
// TLS 1.3 suites and Chrome's TLS 1.2 suites in Chrome's order, the groups
// X25519, P-256, P-384, Chrome's signature algorithms, no encrypt-then-MAC,
// OCSP status request, session tickets. OpenSSL cannot send GREASE, ALPS,
// certificate compression or post-quantum key shares; those are left out.
//
// The regular client (libcurl) applies this through its SSL_CTX callback and
// lets curl set ALPN ("h2,http/1.1"); the websocket dial applies it with the
// ALPN list "http/1.1" only.
//
// Thread-safety: the constants are immutable; ApplyChromeTlsProfile touches
// only the context it is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "core/error.h"
#include "core/result.h"

namespace corvane::curlbaseline {

// TLS 1.2 suites (OpenSSL names) in Chrome's order.
inline constexpr std::string_view kChromeTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
inline constexpr std::string_view kChromeTls13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr std::string_view kChromeGroups = "X25519:P-256:P-384";
inline constexpr std::string_view kChromeSigalgs =
    "ECDSA+SHA256:rsa_pss_rsae_sha256:RSA+SHA256:ECDSA+SHA384:"
    "rsa_pss_rsae_sha384:RSA+SHA384:rsa_pss_rsae_sha512:RSA+SHA512";

// IANA code points of the same lists, in order (what a server sees).
inline constexpr uint16_t kChromeCipherIds[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                                0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f,
                                                0x0035};
inline constexpr uint16_t kChromeGroupIds[] = {0x001d, 0x0017, 0x0018};
inline constexpr uint16_t kChromeSigalgIds[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};

// Sets versions (TLS 1.2 to 1.3), suites, groups, signature algorithms and
// options on `ctx`; when `alpn` is non-empty also the ALPN list, in order.
// An error names the setting OpenSSL refused.
core::Error ApplyChromeTlsProfile(SSL_CTX* ctx, const std::vector<std::string>& alpn = {});

// ALPN protocol names in TLS wire form (length-prefixed, concatenated).
std::string AlpnWire(const std::vector<std::string>& protocols);

}  // namespace corvane::curlbaseline
