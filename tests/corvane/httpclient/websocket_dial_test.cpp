#include "corvane/httpclient/websocket_dial.h"

#include <gtest/gtest.h>

#include "support/test_ca.h"

namespace corvane::httpclient {
namespace {

TEST(WebsocketDialSettingsTest, DefaultsAreHttp11OnlyWithTwentySeconds) {
  WebsocketDialSettings s;
  EXPECT_EQ(s.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_FALSE(s.alps);
  EXPECT_EQ(s.timeout, std::chrono::seconds(20));
  EXPECT_TRUE(s.verify_peer);
}

TEST(WebsocketDialSettingsTest, ConfigureSslCtxTakesTheGivenAnchors) {
  WebsocketDialSettings s;
  s.root_ca_pem = testsupport::TestCA::Get().ca_cert_pem;
  testsupport::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  EXPECT_TRUE(s.ConfigureSslCtx(ctx.get()).ok());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);

  s.root_ca_pem = "not a certificate";
  testsupport::SslCtxPtr ctx2(SSL_CTX_new(TLS_client_method()));
  EXPECT_FALSE(s.ConfigureSslCtx(ctx2.get()).ok());
}

TEST(RedactProxyURLTest, DropsUserInfoAndPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:secret@proxy.example:3128", "http://proxy.example:3128"},
      {"socks5://u:p@127.0.0.1:1080/x?y", "socks5://127.0.0.1:1080"},
      {"https://proxy.example", "https://proxy.example"},
      {"::not a url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactProxyURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane::httpclient

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/https_server.h"

namespace corvane::httpclient {
namespace {

// A TLS dial configured by the settings offers only http/1.1 and the
// Chrome-like suites, and the server (which prefers h2) settles on http/1.1.
TEST(WebsocketDialSettingsTest, HandshakeOffersOnlyHttp11) {
  testsupport::TestHttpsServer server;
  WebsocketDialSettings s;
  s.root_ca_pem = testsupport::TestCA::Get().ca_cert_pem;
  testsupport::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(s.ConfigureSslCtx(ctx.get()).ok());

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server.Port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  ASSERT_EQ(SSL_connect(ssl), 1);
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl, &p, &n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), "http/1.1");
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);

  auto hellos = server.Hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(hellos[0].sni, "localhost");
  const auto& groups = ChromeProfile().group_ids;
  EXPECT_EQ(testsupport::WithoutGrease(hellos[0].groups), std::vector<uint16_t>(groups.begin(), groups.end()));
  EXPECT_TRUE(hellos[0].alps.empty()) << "ALPS belongs to h2";
}

}  // namespace
}  // namespace corvane::httpclient
