#include "corvane/httpclient/configs.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "test_owner.h"

namespace corvane::httpclient {
namespace {

using testing::FakeOwner;

TEST(ConfigsTest, SetupBuildsBitmapsAndTokens) {
  FakeOwner owner(types::Platform::Facebook);
  Configs c(&owner);
  c.BrowserConfigTable.LSD.token = "lsd-token";
  c.Bitmap.BMap = {3, 2, 3};
  c.CSRBitmap.BMap = {0, -4};
  c.Setup(true);
  EXPECT_EQ(c.LSDToken, "lsd-token");
  EXPECT_EQ(c.Bitmap.CompressedStr, "90");
  EXPECT_EQ(c.Bitmap.BMap, (std::vector<int64_t>{0, 0, 1, 1}));
  EXPECT_EQ(c.CSRBitmap.CompressedStr, "M");
  EXPECT_TRUE(std::regex_match(c.WebSessionID, std::regex("[0-9a-z]{6}:[0-9a-z]{6}:[0-9a-z]{6}")));
  // The log writer escapes & as \u0026.
  EXPECT_NE(owner.sink->Text().find(R"(Loaded versionId \u0026 appId)"), std::string::npos) << owner.sink->Text();
  // Not on Instagram: the MQTT app id stays as the page set it.
  EXPECT_EQ(c.BrowserConfigTable.MqttWebConfig.appID, 0);
}

TEST(ConfigsTest, VisitorPage) {
  FakeOwner owner(types::Platform::Messenger);
  Configs c(&owner);
  c.Setup(false);
  EXPECT_TRUE(std::regex_match(c.WebSessionID, std::regex(":[0-9a-z]{6}:[0-9a-z]{6}")));
  EXPECT_EQ(c.Bitmap.CompressedStr, "");
  std::string log = owner.sink->Text();
  EXPECT_NE(log.find("Configs loaded, but not yet logged in."), std::string::npos);
  EXPECT_NE(log.find(R"("platform":"messenger")"), std::string::npos);
  EXPECT_EQ(log.find("Loaded __dyn bitmap"), std::string::npos);
}

TEST(ConfigsTest, InstagramAppIdFallbacks) {
  struct Case {
    int64_t init_app_id;
    std::string user_app_id;
    int64_t want;
  } cases[] = {
      {0, "1234", 1234},
      {0, "", kInstagramWebAppID},
      {0, "0", kInstagramWebAppID},
      {0, "12x", kInstagramWebAppID},
      {567, "1234", 567},
  };
  for (const auto& t : cases) {
    FakeOwner owner(types::Platform::Instagram);
    Configs c(&owner);
    c.BrowserConfigTable.MessengerWebInitData.appId = t.init_app_id;
    c.BrowserConfigTable.CurrentUserInitialData.APP_ID = t.user_app_id;
    c.Setup(true);
    EXPECT_EQ(c.BrowserConfigTable.MqttWebConfig.appID, t.want) << t.user_app_id;
  }
}

TEST(ConfigsTest, SecondPageLoadStartsFromEmptyIndexLists) {
  FakeOwner owner;
  Configs c(&owner);
  c.Bitmap.BMap = {5};
  c.Setup(true);
  ASSERT_EQ(c.Bitmap.BMap.size(), 6u);
  c.BeginPageLoad();
  c.Bitmap.BMap.push_back(2);
  c.Bitmap.BMap.push_back(3);
  c.Setup(true);
  EXPECT_EQ(c.Bitmap.CompressedStr, "90");
}

TEST(ConfigsTest, WebSessionIdCharacters) {
  // Letters are drawn from both cases and lower-cased, so every one of the
  // 36 characters turns up over enough draws, and nothing else does.
  std::set<char> seen;
  for (int i = 0; i < 400; ++i) {
    for (char ch : GenerateWebsessionID(true)) seen.insert(ch);
  }
  seen.erase(':');
  EXPECT_EQ(seen.size(), 36u);
  for (char ch : seen) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z')) << ch;
}

}  // namespace
}  // namespace corvane::httpclient
