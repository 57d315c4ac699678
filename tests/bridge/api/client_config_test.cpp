#include "bridge/api/client_config.h"

#include <gtest/gtest.h>

namespace corvane::bridge::api {
namespace {

TEST(DecodeClientConfigTest, MembersAndRules) {
  auto cfg = DecodeClientConfig(R"({"cookies":{"xs":"a","c_user":"1"},"platform":"messenger","devicePath":"d.json",
    "deviceDataMode":true,"deviceDataSeq":18446744073709551615,"logLevel":"debug","browser":{"userAgent":"UA",
    "secChUa":"x","secChUaPlatform":"\"Linux\""},"proxy":{"url":"socks5://127.0.0.1:1080"},"faultSend":true,
    "endpointOverride":{"host":"127.0.0.1:8443","caPem":"PEM","syncTimeoutMs":750},"unknown":[1]})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->cookies.at("xs"), "a");
  EXPECT_EQ(cfg->deviceDataSeq, UINT64_MAX);
  EXPECT_TRUE(cfg->deviceDataMode);
  ASSERT_TRUE(cfg->browser && cfg->proxy && cfg->endpointOverride);
  EXPECT_EQ(cfg->browser->secChUaPlatform, "\"Linux\"");
  EXPECT_EQ(cfg->endpointOverride->host, "127.0.0.1:8443");
  EXPECT_EQ(cfg->endpointOverride->syncTimeoutMs, 750);

  auto defaults = DecodeClientConfig("null");
  ASSERT_TRUE(defaults.ok());
  EXPECT_FALSE(defaults->endpointOverride);

  const char* bad[] = {
      R"({"deviceDataSeq":-1})",
      R"({"cookies":{"xs":1}})",
      R"({"proxy":"http://p:1"})",
      R"({"endpointOverride":{"host":"","caPem":"PEM"}})",
      R"({"endpointOverride":{"host":"127.0.0.1:1"}})",
      R"({"endpointOverride":{"host":"127.0.0.1:1","caPem":"PEM","syncTimeoutMs":-1}})",
      R"({"endpointOverride":{"host":"127.0.0.1:1","caPem":"PEM","syncTimeoutMs":30001}})",
      R"([])",
  };
  for (const char* b : bad) EXPECT_FALSE(DecodeClientConfig(b).ok()) << b;
}

}  // namespace
}  // namespace corvane::bridge::api
