#include "bridge/config.h"

#include <gtest/gtest.h>

namespace corvane::bridge {
namespace {

TEST(MapPlatformTest, ExactNames) {
  EXPECT_EQ(MapPlatform("instagram"), types::Platform::Instagram);
  EXPECT_EQ(MapPlatform("messenger"), types::Platform::Messenger);
  for (const char* other : {"Instagram", "facebook", "", "MESSENGER", "facebook-tor"}) {
    EXPECT_EQ(MapPlatform(other), types::Platform::Facebook) << other;
  }
}

TEST(MapLogLevelTest, UnknownIsInfo) {
  EXPECT_EQ(MapLogLevel("trace"), core::LogLevel::kTrace);
  EXPECT_EQ(MapLogLevel("debug"), core::LogLevel::kDebug);
  EXPECT_EQ(MapLogLevel("warn"), core::LogLevel::kWarn);
  EXPECT_EQ(MapLogLevel("error"), core::LogLevel::kError);
  EXPECT_EQ(MapLogLevel("none"), core::LogLevel::kNone);
  for (const char* other : {"info", "INFO", "", "verbose"}) EXPECT_EQ(MapLogLevel(other), core::LogLevel::kInfo);
}

TEST(ProxySettingsTest, AcceptedAndRefused) {
  struct Case {
    std::string url;
    std::string error;  // "" when accepted
  };
  const Case cases[] = {
      {"socks5://127.0.0.1:1080", ""},
      {"http://user:p%40ss@proxy.example:3128/", ""},
      {"https://proxy.example:443", ""},
      {"socks5://127.0.0.1", "proxy URL is invalid"},
      {"http://proxy.example:3128/path", "proxy URL is invalid"},
      {"http://:3128", "proxy URL is invalid"},
      {"http://proxy.example:", "proxy URL is invalid"},
      {"not a url", "proxy URL is invalid"},
      {"", "proxy URL is invalid"},
      {"ftp://proxy.example:21", "proxy scheme \"ftp\" is not supported"},
      {"socks5h://proxy.example:1080", "proxy scheme \"socks5h\" is not supported"},
      // Schemes are case-insensitive.
      {"SOCKS5://127.0.0.1:1080", ""},
      {"Http://proxy.example:3128", ""},
      {"HTTPS://proxy.example:443/", ""},
      {"FTP://proxy.example:21", "proxy scheme \"ftp\" is not supported"},
      // A host that decodes to more than a name never reaches a dial.
      {"http://evil.example%0d%0aX-Injected%3a%20yes:3128", "proxy is unusable: proxy URL is invalid"},
      {"socks5://a%20b:1080", "proxy is unusable: proxy URL is invalid"},
  };
  for (const Case& c : cases) {
    auto s = proxySettings(api::ProxyConfig{c.url});
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << c.url << ": " << s.error().Text();
      EXPECT_EQ(s->proxy_addr, c.url);
    } else {
      ASSERT_FALSE(s.ok()) << c.url;
      EXPECT_EQ(s.error().Text(), c.error) << c.url;
    }
  }
  auto none = proxySettings(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->proxy_addr, "");
}

TEST(ProxySettingsTest, LogFormHasNoUserInformation) {
  EXPECT_EQ(ProxyForLog("http://user:secret@proxy.example:3128/"), "http://proxy.example:3128");
  EXPECT_EQ(ProxyForLog("::"), "<invalid proxy>");
}

TEST(OverrideHostsTest, EveryHostOfEveryTable) {
  auto set = endpoints::BuildEndpointSet(OverrideHosts("127.0.0.1:8443"));
  for (const endpoints::Table* t : {&set.facebook, &set.messenger, &set.facebook_tor, &set.messenger_lite,
                                    &set.messenger_lite_android}) {
    for (const auto& [key, value] : *t) {
      if (key == "host" || key == "base_url" || key == "e2ee_media_domain") {
        EXPECT_EQ(value, key == "base_url" ? "https://127.0.0.1:8443" : "127.0.0.1:8443") << key;
        continue;
      }
      EXPECT_TRUE(value.starts_with("https://127.0.0.1:8443/") || value.starts_with("wss://127.0.0.1:8443/"))
          << key << " = " << value;
    }
  }
  // The Messenger domain keeps its own paths.
  EXPECT_EQ(set.messenger.at("messages"), "https://127.0.0.1:8443/");
}

}  // namespace
}  // namespace corvane::bridge
