// The chat server's Noise certificate: a root of ServerTrust vouches that
// the static key received in handshake message 2 belongs to the host that
// was dialled, for a bounded time.
//
// Checks (all required): the root named by `issuerKeyID` (first 8 bytes of
// SHA-256 of its SubjectPublicKeyInfo) is trusted and signed
// "corvane-e2ee server certificate" 0x00 || details with SHA-256 and its
// own algorithm (ECDSA DER or RSA PKCS#1 v1.5, at most 1,024 bytes);
// `details.key` is the handshake's remote static key; `details.host` is the
// dialled host (lower case); notBefore - 300 s <= now <= notAfter + 300 s;
// and the validity spans at most 31 days.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.h"
#include "e2ee/client/transport.h"
#include "e2ee/proto/stanza.pb.h"

namespace corvane::e2ee::client {

// "untrusted E2EE server certificate"
const core::Error& ErrUntrustedServer();
// "no E2EE server trust root configured"
const core::Error& ErrNoTrustRoot();

inline constexpr std::string_view kServerCertContext = std::string_view("corvane-e2ee server certificate\0", 32);
inline constexpr size_t kMaxCertSignature = 1024;
inline constexpr int64_t kCertSkewSeconds = 300;
inline constexpr int64_t kMaxCertValiditySeconds = 31 * 24 * 3600;

// The first 8 bytes of SHA-256 of a root's SubjectPublicKeyInfo.
Bytes RootKeyID(std::span<const uint8_t> spki_der);

// Success, or ErrUntrustedServer with the failed check as its cause.
core::Error VerifyServerCertificate(const pb::wire::NoiseCertificate& cert, const ServerTrust& trust,
                                    std::span<const uint8_t> remote_static, std::string_view host,
                                    int64_t now_unix_seconds);

}  // namespace corvane::e2ee::client
