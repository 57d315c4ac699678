// A throw-away certificate authority for tests that need real TLS.
//
// The first call to TestCA::Get() creates, in memory and with OpenSSL, a
// self-signed CA (P-256) and a server certificate it signs for "localhost",
// 127.0.0.1 and ::1 (valid from one hour ago for one day). The PEM texts are
// also written to a private temporary directory (mode 0700) so that libraries
// that want file names (libcurl's CURLOPT_CAINFO, proxies started as child
// processes) can use them; the directory is removed at process exit.
//
// Typical use:
//   const auto& ca = corvane::testsupport::TestCA::Get();
//   auto server_ctx = corvane::testsupport::NewServerSslCtx({"h2", "http/1.1"});
//   auto client_ctx = corvane::testsupport::NewClientSslCtx();  // trusts ca
//
// Thread-safety: Get() is safe from any thread (created once); the returned
// record is immutable.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace corvane::testsupport {

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

struct TestCA {
  std::string ca_cert_pem;
  std::string server_cert_pem;  // leaf only
  std::string server_key_pem;   // PKCS#8, unencrypted
  // The CA's own key, for test servers that certify more than TLS (the
  // simulator's chat server signs its Noise key with it). Never written
  // to the directory.
  std::string ca_key_pem;

  std::string dir;               // the temporary directory holding the files
  std::string ca_cert_file;      // <dir>/ca.pem
  std::string server_cert_file;  // <dir>/server.pem
  std::string server_key_file;   // <dir>/server.key

  // Created once per process; aborts the test program when OpenSSL fails
  // (nothing sensible can run without it).
  static const TestCA& Get();
  // A second, unrelated CA with its own server certificate (same names), in
  // a directory of its own: for tests where a peer must be signed by a CA
  // that only some trust configuration knows.
  static const TestCA& Foreign();
};

// A TLS server context with `ca`'s server certificate and key loaded (the
// test CA's when null), TLS 1.2 to 1.3. When `alpn` is non-empty the server
// selects the first protocol of its own list that the client offers (server
// preference); a client offering none of them gets no ALPN (the handshake
// still succeeds).
SslCtxPtr NewServerSslCtx(const std::vector<std::string>& alpn = {}, const TestCA* ca = nullptr);

// A TLS client context that trusts only the test CA and verifies the peer.
SslCtxPtr NewClientSslCtx();

// Adds the test CA to the trust store of an existing context (for example
// one that a client library created).
bool TrustTestCA(SSL_CTX* ctx);

}  // namespace corvane::testsupport
