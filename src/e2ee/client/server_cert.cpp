/*
 * Decides whether a Noise static key may be accepted for a host, on the strength of a certificate
 * signed by a configured root. VerifyServerCertificate picks candidate roots by key id, checks the
 * signature over the raw details bytes, and only then compares key, host and validity. The first
 * failed check ends the run. The outcome depends on the arguments alone, the clock included, since
 * the caller passes the time in.
 */
#include "e2ee/client/server_cert.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include <openssl/bytestring.h>
#include <openssl/digest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace corvane::e2ee::client {

const core::Error& ErrUntrustedServer() {
  static const core::Error& e = core::Error::Sentinel("untrusted E2EE server certificate");
  return e;
}

const core::Error& ErrNoTrustRoot() {
  static const core::Error& e = core::Error::Sentinel("no E2EE server trust root configured");
  return e;
}

Bytes RootKeyID(std::span<const uint8_t> spki_der) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(spki_der.data(), spki_der.size(), digest);
  return Bytes(digest, digest + 8);
}

namespace {

// The text names the failed check, as in "untrusted E2EE server certificate: signature too long",
// while the sentinel travels as the cause.
core::Error untrusted(std::string_view why) {
  return core::Error::WithCause(fmt::format("{}: {}", ErrUntrustedServer().Text(), why), ErrUntrustedServer());
}

bool verifySignature(std::span<const uint8_t> spki_der, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature) {
  CBS cbs;
  CBS_init(&cbs, spki_der.data(), spki_der.size());
  bssl::UniquePtr<EVP_PKEY> key(EVP_parse_public_key(&cbs));
  // The key must fill the whole input: bytes left over after a parsed key make the root unusable.
  if (!key || CBS_len(&cbs) != 0) return false;
  const int type = EVP_PKEY_id(key.get());
  if (type != EVP_PKEY_EC && type != EVP_PKEY_RSA) return false;
  bssl::ScopedEVP_MD_CTX md;
  if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, so the lambda takes each byte as unsigned char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

core::Error VerifyServerCertificate(const pb::wire::NoiseCertificate& cert, const ServerTrust& trust,
                                    std::span<const uint8_t> remote_static, std::string_view host,
                                    int64_t now_unix_seconds) {
  if (trust.roots.empty()) return ErrNoTrustRoot();
  if (!cert.has_details() || !cert.has_signature()) return untrusted("certificate incomplete");
  if (cert.signature().size() > kMaxCertSignature) return untrusted("signature too long");
  pb::wire::NoiseCertificate::Details d;
  if (!d.ParseFromString(cert.details())) return untrusted("certificate details do not parse");
  // The issuer id is read before the signature is checked, so it does no more than select which
  // roots to try.
  const Bytes issuer(d.issuerkeyid().begin(), d.issuerkeyid().end());
  // The signature covers the details exactly as received; serializing `d` again might give
  // different bytes. The 32-byte context keeps its closing NUL.
  std::string message(kServerCertContext);
  message += cert.details();
  const auto* msg = reinterpret_cast<const uint8_t*>(message.data());
  const auto* sig = reinterpret_cast<const uint8_t*>(cert.signature().data());
  bool signed_by_root = false;
  for (const Bytes& root : trust.roots) {
    // Ids are only 8 bytes long, so two roots could share one; a failed signature therefore moves
    // on to the next root.
    if (RootKeyID(root) != issuer) continue;
    if (verifySignature(root, {msg, message.size()}, {sig, cert.signature().size()})) {
      signed_by_root = true;
      break;
    }
  }
  if (!signed_by_root) return untrusted("not signed by a trusted root");
  // Sizes are compared first because std::equal reads as many bytes from the certified key as
  // remote_static holds.
  if (d.key().size() != remote_static.size() ||
      !std::equal(remote_static.begin(), remote_static.end(), reinterpret_cast<const uint8_t*>(d.key().data())))
    return untrusted("certified key is not the server's static key");
  if (lower(d.host()) != lower(host)) return untrusted("certificate is for another host");
  if (!d.has_notbefore() || !d.has_notafter() || d.notafter() < d.notbefore() ||
      d.notafter() - d.notbefore() > kMaxCertValiditySeconds)
    return untrusted("certificate validity out of bounds");
  // With notBefore 1000 and notAfter 2000, times from 700 to 2300 pass, both ends included.
  if (now_unix_seconds < d.notbefore() - kCertSkewSeconds || now_unix_seconds > d.notafter() + kCertSkewSeconds)
    return untrusted("certificate not valid now");
  return core::Error();
}

}  // namespace corvane::e2ee::client
