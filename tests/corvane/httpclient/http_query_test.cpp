/*
 * Checks the form fields sent with each request, first by encoding a query filled in by hand, then
 * by letting a client derive one from its configs. The client tests go the same way: a fake owner
 * carries the platform, the configs are filled before the query is made, and the resulting fields
 * are compared as text. Successive queries from one client count upward, so the order of calls
 * matters there.
 */
#include "corvane/httpclient/http_query.h"

#include <gtest/gtest.h>

#include "corvane/httpclient/http_client.h"
#include "test_owner.h"

namespace corvane::httpclient {
namespace {

using testing::FakeOwner;

TEST(HTTPQueryTest, EncodeSortsKeysAndDropsEmptyFields) {
  HTTPQuery q;
  q.Variables = R"({"a":1, "b":"x y"})";
  q.A = "1";
  q.Aaid = "0";
  q.Dyn = "";
  q.DocID = "123";
  // Keys are ordered by their wire names, so __a comes before doc_id although Variables was set
  // first. Escaping is that of forms: a space becomes a plus, quotes and braces become percent
  // codes.
  EXPECT_EQ(q.Encode(), "__a=1&__aaid=0&doc_id=123&variables=%7B%22a%22%3A1%2C+%22b%22%3A%22x+y%22%7D");
  EXPECT_EQ(HTTPQuery().Encode(), "");
  EXPECT_EQ(QueryEscape("a-b_c.d~e*f"), "a-b_c.d~e%2Af");
}

TEST(HTTPQueryTest, NewHTTPQueryFromConfigs) {
  FakeOwner owner(types::Platform::Facebook);
  Configs configs(&owner);
  auto& t = configs.BrowserConfigTable;
  t.CurrentUserInitialData.USER_ID = "100001";
  t.SiteData.haste_session = "20000.HYP:comet_pkg.2.1";
  t.SiteData.spin_r = 1012345678;
  t.SiteData.spin_b = "trunk";
  t.SiteData.spin_t = 1700000000;
  t.SiteData.hsi = "7300";
  t.WebConnectionClassServerGuess.connectionClass = "EXCELLENT";
  t.DTSGInitData.token = "dtsg";
  configs.LSDToken = "lsd";
  configs.Jazoest = "2";
  configs.CometReq = "15";
  configs.WebSessionID = "a:b:c";
  configs.Bitmap.Update({2, 3});
  // Dyn carries the compressed text of this bitmap, so it is built before the query is made.
  configs.Bitmap.ToCompressedString();
  HTTPClient client(&owner, &configs, HTTPSettings{});

  HTTPQuery q = client.NewHTTPQuery();
  EXPECT_EQ(q.Req, "2");
  EXPECT_EQ(q.User, "100001");
  EXPECT_EQ(q.A, "1");
  EXPECT_EQ(q.Rev, "1012345678");
  EXPECT_EQ(q.SpinR, "1012345678");
  EXPECT_EQ(q.SpinT, "1700000000");
  EXPECT_EQ(q.Dpr, "0");
  EXPECT_EQ(q.Dyn, "90");
  EXPECT_EQ(q.Csr, "");
  EXPECT_EQ(q.Aaid, "0");
  EXPECT_EQ(q.D, "");
  auto v = q.Values();
  EXPECT_EQ(v.count("__csr"), 0u);  // empty fields are not sent
  EXPECT_EQ(v.at("fb_dtsg"), "dtsg");
  EXPECT_EQ(v.at("__ccg"), "EXCELLENT");

  // With the query above this makes 35. The first carried 2, so the nth carries n + 1.
  for (int i = 2; i <= 35; ++i) client.NewHTTPQuery();
  EXPECT_EQ(client.NewHTTPQuery().Req, "11");  // the 36th query: 37 in base 36
}

TEST(HTTPQueryTest, DprForms) {
  // Four significant digits with trailing zeros dropped, as printf does with %.4g. 12345 lies
  // halfway between two such values and goes to the even digit, 1.234e+04.
  struct Case {
    double pr;
    const char* want;
  } cases[] = {{1, "1"}, {1.5, "1.5"}, {2.625, "2.625"}, {1.33333333, "1.333"}, {12345, "1.234e+04"}, {0, "0"}};
  for (const auto& c : cases) {
    FakeOwner owner;
    Configs configs(&owner);
    configs.BrowserConfigTable.SiteData.pr = c.pr;
    HTTPClient client(&owner, &configs, HTTPSettings{});
    EXPECT_EQ(client.NewHTTPQuery().Dpr, c.want) << c.pr;
  }
}

TEST(HTTPQueryTest, InstagramFields) {
  FakeOwner owner(types::Platform::Instagram);
  Configs configs(&owner);
  HTTPClient client(&owner, &configs, HTTPSettings{});
  HTTPQuery q = client.NewHTTPQuery();
  // The reverse of the Facebook query above, where D is empty and Aaid is 0.
  EXPECT_EQ(q.D, "www");
  EXPECT_EQ(q.Jssesw, "1");
  EXPECT_EQ(q.Aaid, "");
}

}  // namespace
}  // namespace corvane::httpclient
