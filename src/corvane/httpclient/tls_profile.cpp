#include "corvane/httpclient/tls_profile.h"

#include <brotli/decode.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pool.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>

namespace corvane::httpclient {

namespace {

constexpr std::string_view kChromeTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";

constexpr uint16_t kChromeCipherIds[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                         0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
constexpr uint16_t kChromeGroupIds[] = {0x001d, 0x0017, 0x0018};
constexpr uint16_t kChromeSigalgIds[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};

constexpr Http2Setting kChromeH2Settings[] = {
    {1, 65536},    // HEADER_TABLE_SIZE
    {2, 0},        // ENABLE_PUSH
    {4, 6291456},  // INITIAL_WINDOW_SIZE
    {6, 262144},   // MAX_HEADER_LIST_SIZE
};
constexpr std::string_view kChromePseudoHeaders[] = {":method", ":authority", ":scheme", ":path"};

// Certificates are a few KB; anything claiming more than this is refused
// before memory is set aside for it.
constexpr size_t kMaxDecompressedCertificate = 1 << 20;

int decompressBrotliCertificate(SSL*, CRYPTO_BUFFER** out, size_t uncompressed_len, const uint8_t* in,
                                size_t in_len) {
  if (uncompressed_len == 0 || uncompressed_len > kMaxDecompressedCertificate) return 0;
  uint8_t* data = nullptr;
  bssl::UniquePtr<CRYPTO_BUFFER> buf(CRYPTO_BUFFER_alloc(&data, uncompressed_len));
  if (!buf) return 0;
  size_t out_len = uncompressed_len;
  if (BrotliDecoderDecompress(in_len, in, &out_len, data) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_len != uncompressed_len)
    return 0;
  *out = buf.release();
  return 1;
}

bool offers(const std::vector<std::string>& alpn, std::string_view proto) {
  for (const auto& p : alpn)
    if (p == proto) return true;
  return false;
}

}  // namespace

const BrowserProfile& ChromeProfile() {
  static const BrowserProfile profile = [] {
    BrowserProfile p;
    p.tls12_ciphers = kChromeTls12Ciphers;
    p.cipher_ids = kChromeCipherIds;
    p.curves = "X25519:P-256:P-384";
    p.group_ids = kChromeGroupIds;
    p.sigalg_ids = kChromeSigalgIds;
    p.h2_settings = kChromeH2Settings;
    p.h2_connection_window_increment = 15663105;
    p.h2_pseudo_header_order = kChromePseudoHeaders;
    p.h2_priority_weight = 256;
    p.h2_priority_exclusive = true;
    p.h2_priority_depends_on = 0;
    return p;
  }();
  return profile;
}

std::string Http2SettingsPayload(const BrowserProfile& profile) {
  std::string out;
  for (const auto& s : profile.h2_settings) {
    const uint8_t bytes[6] = {static_cast<uint8_t>(s.id >> 8),     static_cast<uint8_t>(s.id),
                              static_cast<uint8_t>(s.value >> 24), static_cast<uint8_t>(s.value >> 16),
                              static_cast<uint8_t>(s.value >> 8),  static_cast<uint8_t>(s.value)};
    out.append(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  }
  return out;
}

std::string AlpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

core::Error ApplyTlsProfile(SSL_CTX* ctx, const BrowserProfile& profile, const std::vector<std::string>& alpn) {
  if (!ctx) return core::Error::New("tls profile: no SSL context");
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return core::Error::New("tls profile: protocol versions refused");
  if (SSL_CTX_set_strict_cipher_list(ctx, std::string(profile.tls12_ciphers).c_str()) != 1)
    return core::Error::New("tls profile: cipher list refused");
  if (SSL_CTX_set1_curves_list(ctx, std::string(profile.curves).c_str()) != 1)
    return core::Error::New("tls profile: groups refused");
  if (SSL_CTX_set_verify_algorithm_prefs(ctx, profile.sigalg_ids.data(), profile.sigalg_ids.size()) != 1)
    return core::Error::New("tls profile: signature algorithms refused");
  SSL_CTX_set_grease_enabled(ctx, profile.grease ? 1 : 0);
  SSL_CTX_set_permute_extensions(ctx, profile.permute_extensions ? 1 : 0);
  if (profile.brotli_cert_compression &&
      SSL_CTX_add_cert_compression_alg(ctx, TLSEXT_cert_compression_brotli, nullptr, decompressBrotliCertificate) != 1)
    return core::Error::New("tls profile: certificate compression refused");
  if (profile.signed_cert_timestamps) SSL_CTX_enable_signed_cert_timestamps(ctx);
  if (profile.ocsp_stapling) SSL_CTX_enable_ocsp_stapling(ctx);
  if (!profile.session_tickets) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (!alpn.empty()) {
    std::string wire = AlpnWire(alpn);
    // SSL_CTX_set_alpn_protos returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const uint8_t*>(wire.data()), wire.size()) != 0)
      return core::Error::New("tls profile: ALPN list refused");
  }
  return core::Error();
}

core::Error ApplyTlsProfile(SSL* ssl, const BrowserProfile& profile, const std::vector<std::string>& alpn) {
  if (!ssl) return core::Error::New("tls profile: no SSL connection");
  if (profile.ech_grease) SSL_set_enable_ech_grease(ssl, 1);
  if (profile.alps && offers(alpn, "h2")) {
    static constexpr uint8_t kH2[] = {'h', '2'};
    std::string settings = Http2SettingsPayload(profile);
    if (SSL_add_application_settings(ssl, kH2, sizeof(kH2), reinterpret_cast<const uint8_t*>(settings.data()),
                                     settings.size()) != 1)
      return core::Error::New("tls profile: application settings refused");
  }
  return core::Error();
}

core::Error ConfigureTrust(SSL_CTX* ctx, std::string_view root_ca_pem, bool verify_peer) {
  if (!ctx) return core::Error::New("tls: no SSL context");
  SSL_CTX_set_verify(ctx, verify_peer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (root_ca_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return core::Error::New("tls: cannot load the system trust store");
    return core::Error();
  }
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(root_ca_pem.data(), static_cast<int>(root_ca_pem.size())));
  bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
  if (!bio || !store) return core::Error::New("tls: out of memory reading trust anchors");
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the read that ended the loop
  if (added == 0) return core::Error::New("tls: no usable certificate in the trust anchors");
  // The context takes the store over; the one it had goes, with every
  // lookup (system file or directory) attached to it.
  SSL_CTX_set_cert_store(ctx, store.release());
  return core::Error();
}

std::string TrustScope(std::string_view root_ca_pem, bool verify_peer) {
  if (!verify_peer) return "noverify";
  if (root_ca_pem.empty()) return "system";
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(root_ca_pem.data()), root_ca_pem.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "anchors:";
  for (size_t i = 0; i < 16; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace corvane::httpclient
