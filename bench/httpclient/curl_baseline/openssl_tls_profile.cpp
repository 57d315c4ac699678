#include "openssl_tls_profile.h"

namespace corvane::curlbaseline {

std::string AlpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

core::Error ApplyChromeTlsProfile(SSL_CTX* ctx, const std::vector<std::string>& alpn) {
  if (!ctx) return core::Error::New("tls profile: no SSL context");
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return core::Error::New("tls profile: protocol versions refused");
  if (SSL_CTX_set_cipher_list(ctx, std::string(kChromeTls12Ciphers).c_str()) != 1)
    return core::Error::New("tls profile: cipher list refused");
  if (SSL_CTX_set_ciphersuites(ctx, std::string(kChromeTls13Ciphers).c_str()) != 1)
    return core::Error::New("tls profile: TLS 1.3 suites refused");
  if (SSL_CTX_set1_groups_list(ctx, std::string(kChromeGroups).c_str()) != 1)
    return core::Error::New("tls profile: groups refused");
  if (SSL_CTX_set1_sigalgs_list(ctx, std::string(kChromeSigalgs).c_str()) != 1)
    return core::Error::New("tls profile: signature algorithms refused");
  // Chrome sends no encrypt_then_mac extension but asks for OCSP stapling.
  SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp);
  if (!alpn.empty()) {
    std::string wire = AlpnWire(alpn);
    // SSL_CTX_set_alpn_protos returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned int>(wire.size())) != 0)
      return core::Error::New("tls profile: ALPN list refused");
  }
  return core::Error();
}

}  // namespace corvane::curlbaseline
