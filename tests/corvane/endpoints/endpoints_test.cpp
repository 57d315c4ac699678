#include "corvane/endpoints/endpoints.h"

#include <gtest/gtest.h>

namespace corvane::endpoints {
namespace {

TEST(EndpointsTest, MessengerDomainKeepsMessagesAtRoot) {
  const Table& m = MessengerEndpoints();
  EXPECT_EQ(m.at("base_url"), "https://www.messenger.com");
  EXPECT_EQ(m.at("messages"), "https://www.messenger.com/");
  EXPECT_EQ(m.at("thread"), "https://www.messenger.com/t/");
  const Table& f = FacebookEndpoints();
  EXPECT_EQ(f.at("messages"), "https://www.facebook.com/messages");
  EXPECT_EQ(f.at("thread"), "https://www.facebook.com/messages/t/");
  EXPECT_EQ(f.at("host"), "www.facebook.com");
  EXPECT_EQ(f.at("graphql"), "https://www.facebook.com/api/graphql/");
  EXPECT_EQ(f.at("media_upload"), "https://www.facebook.com/ajax/mercury/upload.php?");
  EXPECT_EQ(f.at("dgw_lightspeed"), "https://gateway.facebook.com/ws/lightspeed");
  // The E2EE hosts are those of the Facebook domain in every table.
  EXPECT_EQ(m.at("e2ee_ws_url"), f.at("e2ee_ws_url"));
  EXPECT_EQ(m.at("icdc_fetch"), "https://reg-e2ee.facebook.com/v2/fb_icdc_fetch");
  EXPECT_EQ(FacebookTorEndpoints().at("base_url").rfind(".onion"), FacebookTorEndpoints().at("base_url").size() - 6);
}

TEST(EndpointsTest, MessengerLiteTables) {
  const Table& lite = MessengerLiteEndpoints();
  const Table& android = MessengerLiteAndroidEndpoints();
  EXPECT_EQ(lite.at("pwd_key"), "https://graph.facebook.com/pwd_key_fetch");
  EXPECT_NE(android.at("pwd_key").find("//pwd_key_fetch"), std::string::npos);
  EXPECT_EQ(android.at("graph_graphql"), "https://b-graph.facebook.com/graphql");
  // v2.10 always uses the Facebook Graph host, not the Android one.
  EXPECT_EQ(android.at("v2.10"), "https://graph.facebook.com/v2.10");
  EXPECT_EQ(lite.at("icdc_register"), "https://v.whatsapp.net/v2/fb_register_v2");
  EXPECT_EQ(lite.at("cat"), "https://web.facebook.com/messaging/lightspeed/cat");
  EXPECT_EQ(lite.at("messages"), FacebookEndpoints().at("messages"));
  EXPECT_EQ(FacebookEndpoints().count("pwd_key"), 0u);
}

TEST(EndpointsTest, HostsAreSettings) {
  HostSettings s;
  s.facebook.web_host = "127.0.0.1:8443";
  s.facebook.dgw_host = "127.0.0.1:9443";
  s.e2ee_registration_host = "localhost:1";
  EndpointSet set = BuildEndpointSet(s);
  const Table* t = set.TableFor(types::Platform::Facebook);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->at("graphql"), "https://127.0.0.1:8443/api/graphql/");
  EXPECT_EQ(t->at("dgw_lightspeed"), "https://127.0.0.1:9443/ws/lightspeed");
  EXPECT_EQ(t->at("icdc_fetch"), "https://localhost:1/v2/fb_icdc_fetch");
  EXPECT_EQ(set.TableFor(types::Platform::Instagram), nullptr);
  EXPECT_EQ(set.TableFor(types::Platform::Unset), nullptr);
  EXPECT_EQ(set.TableFor(types::Platform::MessengerLiteAndroid), &set.messenger_lite_android);
}

}  // namespace
}  // namespace corvane::endpoints
