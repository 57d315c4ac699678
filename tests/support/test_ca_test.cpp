/*
 * Checks the test CA through real handshakes over socket pairs and by reading its file back. In
 * each handshake the server runs on its own thread, because both ends block until the other
 * answers. Between them the tests cover a client that trusts the CA, one that does not, and the CA
 * file matching the text in memory.
 */
#include "support/test_ca.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace corvane::testsupport {
namespace {

// A handshake over a socket pair: the client verifies the server for
// 127.0.0.1 against the test CA and both agree on the server's ALPN choice.
TEST(TestCATest, HandshakeVerifiesAgainstTestCA) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto server_ctx = NewServerSslCtx({"h2", "http/1.1"});
  auto client_ctx = NewClientSslCtx();

  std::string server_alpn;
  std::thread server([&] {
    SSL* ssl = SSL_new(server_ctx.get());
    SSL_set_fd(ssl, fds[0]);
    if (SSL_accept(ssl) == 1) {
      const unsigned char* p = nullptr;
      unsigned int n = 0;
      SSL_get0_alpn_selected(ssl, &p, &n);
      server_alpn.assign(reinterpret_cast<const char*>(p), n);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fds[0]);
  });

  SSL* ssl = SSL_new(client_ctx.get());
  SSL_set_fd(ssl, fds[1]);
  // The client context checks the chain only; this makes the certificate's IP entry count as well.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  // Lists http/1.1 first, so the "h2" expected below shows that the server's order decides. The
  // size leaves out the literal's closing NUL.
  const unsigned char alpn[] = "\x08http/1.1\x02h2";
  SSL_set_alpn_protos(ssl, alpn, sizeof(alpn) - 1);
  EXPECT_EQ(SSL_connect(ssl), 1);
  ERR_print_errors_fp(stderr);
  EXPECT_EQ(SSL_get_verify_result(ssl), X509_V_OK);
  SSL_free(ssl);
  close(fds[1]);
  // Joined before server_alpn is read, as the server thread writes it.
  server.join();
  EXPECT_EQ(server_alpn, "h2");
}

TEST(TestCATest, UntrustedClientRejectsServer) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto server_ctx = NewServerSslCtx();
  std::thread server([&] {
    SSL* ssl = SSL_new(server_ctx.get());
    SSL_set_fd(ssl, fds[0]);
    SSL_accept(ssl);
    SSL_free(ssl);
    close(fds[0]);
  });
  // Has no trusted certificates at all, so verification must fail.
  SslCtxPtr plain(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(plain.get(), SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(plain.get());
  SSL_set_fd(ssl, fds[1]);
  EXPECT_NE(SSL_connect(ssl), 1);
  SSL_free(ssl);
  close(fds[1]);
  server.join();
}

TEST(TestCATest, FilesHoldThePemTexts) {
  const TestCA& ca = TestCA::Get();
  FILE* f = fopen(ca.ca_cert_file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string text(ca.ca_cert_pem.size(), '\0');
  EXPECT_EQ(fread(text.data(), 1, text.size(), f), text.size());
  fclose(f);
  EXPECT_EQ(text, ca.ca_cert_pem);
  EXPECT_NE(ca.server_key_pem.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace corvane::testsupport
