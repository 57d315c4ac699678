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

TEST(WebsocketDialSettingsTest, ConfigureSslCtxTakesExtraAnchors) {
  WebsocketDialSettings s;
  s.extra_ca_pem = testsupport::TestCA::Get().ca_cert_pem;
  testsupport::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  EXPECT_TRUE(s.ConfigureSslCtx(ctx.get()).ok());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);

  s.extra_ca_pem = "not a certificate";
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
