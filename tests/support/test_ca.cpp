/*
 * Makes throw-away certificate authorities and the TLS contexts that use them. create() generates
 * a CA and a server certificate signed by it, keeps both as PEM text and writes files to a
 * temporary directory that an exit handler removes. Get() and Foreign() each hold one such record
 * for the life of the process. The context builders parse the PEM text again on every call, so
 * contexts share no certificate objects. OpenSSL failures that are checked here mostly end in
 * die(), which aborts the program.
 */
#include "support/test_ca.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <mutex>

namespace corvane::testsupport {
namespace {

// Prints OpenSSL's queued errors before aborting, as they usually hold the real cause.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

EVP_PKEY* newKey() {
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  EVP_PKEY* key = EVP_PKEY_new();
  // A successful assign hands ec over to key, so freeing the key frees both.
  if (!ec || !key || EC_KEY_generate_key(ec) != 1 || EVP_PKEY_assign_EC_KEY(key, ec) != 1) die("EC key");
  return key;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it must be copied before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!PEM_write_bio_X509(bio, cert)) die("PEM_write_bio_X509");
  return bioText(bio);
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)) die("PEM_write_bio_PrivateKey");
  return bioText(bio);
}

// Builds the extension from OpenSSL's configuration syntax. The context names issuer and subject
// because values such as "hash" and "keyid" are computed from those certificates.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &v3, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) die("X509_add_ext");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA; otherwise the result is a server certificate signed with
// issuer_key. The caller owns the returned certificate.
X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Corvane Tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_subject_name(cert, name);
  X509_NAME_free(name);
  X509* iss = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(iss));
  if (!issuer) {
    addExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Hashes the certificate's public key, so it has to come after X509_set_pubkey.
    addExt(cert, cert, NID_subject_key_identifier, "hash");
  } else {
    addExt(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(cert, issuer, NID_ext_key_usage, "serverAuth");
    addExt(cert, issuer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    // Copies the issuer's subject key identifier, which is why the CA certificate gets one above.
    addExt(cert, issuer, NID_authority_key_identifier, "keyid");
  }
  // Comes last because the signature covers the names, dates, key and extensions set before it.
  if (!X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256())) die("X509_sign");
  return cert;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) die("writing a temporary file");
}

// Guards g_dirs, since the two CAs may be created from different threads.
std::mutex g_dirs_mu;
std::vector<std::string> g_dirs;

void removeDirs() {
  std::lock_guard lk(g_dirs_mu);
  for (const auto& dir : g_dirs) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing inside an exit handler.
    std::filesystem::remove_all(dir, ec);
  }
}

TestCA create(const char* ca_name, const char* dir_prefix) {
  // Test servers write to peers that may have gone; a broken pipe must be
  // an error return, not the death of the test program.
  std::signal(SIGPIPE, SIG_IGN);
  TestCA ca;
  EVP_PKEY* ca_key = newKey();
  X509* ca_cert = newCert(ca_key, ca_name, nullptr, nullptr, 1);
  EVP_PKEY* srv_key = newKey();
  X509* srv_cert = newCert(srv_key, "localhost", ca_cert, ca_key, 2);
  ca.ca_cert_pem = certPem(ca_cert);
  ca.server_cert_pem = certPem(srv_cert);
  ca.server_key_pem = keyPem(srv_key);
  ca.ca_key_pem = keyPem(ca_key);
  X509_free(srv_cert);
  X509_free(ca_cert);
  EVP_PKEY_free(srv_key);
  EVP_PKEY_free(ca_key);

  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(dir_prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) die("mkdtemp");
  ca.dir = tmpl;
  ca.ca_cert_file = ca.dir + "/ca.pem";
  ca.server_cert_file = ca.dir + "/server.pem";
  ca.server_key_file = ca.dir + "/server.key";
  writeFile(ca.ca_cert_file, ca.ca_cert_pem);
  writeFile(ca.server_cert_file, ca.server_cert_pem);
  writeFile(ca.server_key_file, ca.server_key_pem);
  ::chmod(ca.server_key_file.c_str(), 0600);
  {
    std::lock_guard lk(g_dirs_mu);
    // Registered with the first directory only; that one handler removes all those listed by the
    // time of exit.
    if (g_dirs.empty()) std::atexit(removeDirs);
    g_dirs.push_back(ca.dir);
  }
  return ca;
}

// The BIO reads straight from pem without copying it. The caller must free the returned
// certificate.
X509* readCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) die("PEM_read_bio_X509");
  return cert;
}

// Both lists are in wire form, each name preceded by its length byte. With our list "h2",
// "http/1.1" and a client sending "http/1.1", "h2", the first pass skips 1 + 8 bytes at j = 0,
// then matches "h2" at j = 9.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  auto* wire = static_cast<std::vector<unsigned char>*>(arg);
  // Server preference: walk our list, take the first the client offers.
  for (size_t i = 0; i < wire->size();) {
    unsigned char len = (*wire)[i];
    for (unsigned int j = 0; j < inlen;) {
      unsigned char clen = in[j];
      // The bound is tested before the bytes are compared, so a length running past the client's
      // list is not followed.
      if (clen == len && j + 1 + clen <= inlen && std::equal(in + j + 1, in + j + 1 + clen, wire->data() + i + 1)) {
        *out = in + j + 1;
        *outlen = clen;
        return SSL_TLSEXT_ERR_OK;
      }
      j += 1 + clen;
    }
    i += 1 + len;
  }
  // The handshake goes on without an agreed protocol.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

const TestCA& TestCA::Get() {
  // A function-local static is initialised once, with other threads waiting for it.
  static const TestCA ca = create("Corvane Test CA", "corvane-test-ca");
  return ca;
}

const TestCA& TestCA::Foreign() {
  static const TestCA ca = create("Corvane Foreign Test CA", "corvane-foreign-ca");
  return ca;
}

bool TrustTestCA(SSL_CTX* ctx) {
  X509* cert = readCert(TestCA::Get().ca_cert_pem);
  bool ok = X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert) == 1;
  // The store holds its own reference, so ours is released whether or not the add succeeded.
  X509_free(cert);
  return ok;
}

SslCtxPtr NewServerSslCtx(const std::vector<std::string>& alpn, const TestCA* which) {
  const TestCA& ca = which ? *which : TestCA::Get();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) die("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  X509* cert = readCert(ca.server_cert_pem);
  BIO* bio = BIO_new_mem_buf(ca.server_key_pem.data(), static_cast<int>(ca.server_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key || SSL_CTX_use_certificate(ctx.get(), cert) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key) != 1)
    die("loading the server certificate");
  // The context keeps its own references to certificate and key.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!alpn.empty()) {
    std::vector<unsigned char> list;
    for (const auto& p : alpn) {
      // The length takes one byte, so a protocol name must have 1 to 255 characters.
      list.push_back(static_cast<unsigned char>(p.size()));
      list.insert(list.end(), p.begin(), p.end());
    }
    // Wire lists are interned for the process so that contexts can point at
    // them without owning them; tests use only a handful of distinct lists.
    static std::mutex mu;
    static std::map<std::vector<unsigned char>, std::unique_ptr<std::vector<unsigned char>>> interned;
    std::lock_guard lk(mu);
    auto& slot = interned[list];
    // Entries are never erased, so the pointer given to the callback outlives every context; equal
    // lists share one entry.
    if (!slot) slot = std::make_unique<std::vector<unsigned char>>(list);
    SSL_CTX_set_alpn_select_cb(ctx.get(), selectAlpn, slot.get());
  }
  return ctx;
}

// No system roots are loaded. The chain is verified, but the expected host name or address is for
// the caller to set on each connection.
SslCtxPtr NewClientSslCtx() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) die("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!TrustTestCA(ctx.get())) die("X509_STORE_add_cert");
  return ctx;
}

}  // namespace corvane::testsupport
