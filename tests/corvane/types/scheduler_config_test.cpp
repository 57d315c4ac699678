/*
 * Feeds named module definitions, each a JSON text, into one config object and checks which member
 * each one fills. SetModule reports three outcomes: an error for a bad definition, true for a
 * stored one, and false for a name it does not know. Some members are parsed into fields, while
 * others keep their JSON text unchanged, and both kinds must survive writing and reading the whole
 * config.
 */
#include "corvane/types/scheduler_config.h"

#include <gtest/gtest.h>

namespace corvane::types {
namespace {

TEST(SchedulerJSDefineConfigTest, SetModuleByExactName) {
  SchedulerJSDefineConfig c;
  auto r = c.SetModule("SiteData", R"({"__spin_r":1012345678,"__spin_b":"trunk","__spin_t":1700000000,
      "haste_session":"20000.HYP","hsi":"73","pr":1.5,"tier":"","vip":"1.2.3.4","spin":4})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(c.SiteData.spin_r, 1012345678);
  EXPECT_EQ(c.SiteData.spin_b, "trunk");
  EXPECT_EQ(c.SiteData.pr, 1.5);
  EXPECT_EQ(c.SiteData.vip.text, "\"1.2.3.4\"");  // not read, kept as it came

  ASSERT_TRUE(c.SetModule("CurrentUserInitialData", R"({"ACCOUNT_ID":"0","USER_ID":"0","IS_INSTAGRAM_USER":false})").ok());
  EXPECT_EQ(c.CurrentUserInitialData.ACCOUNT_ID, "0");
  ASSERT_TRUE(c.SetModule("ServerNonce", R"({"ServerNonce":"abc"})").ok());
  EXPECT_EQ(c.ServerNonce.text, R"({"ServerNonce":"abc"})");
  ASSERT_TRUE(c.SetModule("MessengerWebInitData",
                          R"({"appId":2220391788200892,"cryptoAuthToken":{"encrypted_serialized_cat":"CAT","expiration_time_in_seconds":1800000000}})")
                  .ok());
  EXPECT_EQ(c.MessengerWebInitData.cryptoAuthToken.encrypted_serialized_cat, "CAT");
  // The id needs more than 32 bits, so a narrower member would cut it.
  EXPECT_EQ(c.MessengerWebInitData.appId, 2220391788200892);

  // Names are compared with case, so "sitedata" is unknown; that is a successful result holding
  // false, not an error.
  auto unknown = c.SetModule("sitedata", "{}");
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
}

TEST(SchedulerJSDefineConfigTest, BadDefinitionKeepsMember) {
  SchedulerJSDefineConfig c;
  ASSERT_TRUE(c.SetModule("LSD", R"({"token":"good"})").ok());
  // The token has the wrong type; the earlier value must stay because a failed definition changes
  // nothing.
  auto r = c.SetModule("LSD", R"({"token":5})");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(c.LSD.token, "good");
  EXPECT_FALSE(c.SetModule("LSD", R"({"token":"x"} trailing)").ok());
}

TEST(SchedulerJSDefineConfigTest, JsonRoundTripKeepsRawMembers) {
  SchedulerJSDefineConfig c;
  ASSERT_TRUE(c.SetModule("SprinkleConfig", R"({"param_name":"jazoest","version":2})").ok());
  ASSERT_TRUE(c.SetModule("DGWWebConfig", R"({"appId":"2220391788200892","dgwVersion":"2"})").ok());
  std::string json = core::ToJson(c);
  auto back = core::FromJson<SchedulerJSDefineConfig>(json);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->SprinkleConfig.text, R"({"param_name":"jazoest","version":2})");
  EXPECT_EQ(back->DGWWebConfig.appId, "2220391788200892");
  // The quotes belong to the raw text: the member holds the JSON string, not its content.
  EXPECT_EQ(back->DGWWebConfig.dgwVersion.text, "\"2\"");
}

}  // namespace
}  // namespace corvane::types

namespace corvane::types {
namespace {

TEST(SchedulerJSDefineConfigTest, LaterDefinitionKeepsAbsentKeys) {
  SchedulerJSDefineConfig c;
  ASSERT_TRUE(c.SetModule("SiteData", R"({"__spin_r":7,"hsi":"h1"})").ok());
  // The second definition lacks __spin_r, so 7 stays while hsi changes from h1 to h2.
  ASSERT_TRUE(c.SetModule("SiteData", R"({"hsi":"h2"})").ok());
  EXPECT_EQ(c.SiteData.spin_r, 7);
  EXPECT_EQ(c.SiteData.hsi, "h2");
}

}  // namespace
}  // namespace corvane::types
