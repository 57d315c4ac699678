/*
 * Checks a cookie store whose login test and raw header handling depend on the platform. Response
 * headers change it in two steps: ordinary Set-Cookie lines go through a strict parser, and on
 * Instagram certain routing cookies are also read from the raw line. Both steps can store or
 * delete a value. The time is passed in as kNow, so expiry does not depend on the day the test
 * runs.
 */
#include "corvane/cookies/cookies.h"

#include <thread>

#include <gtest/gtest.h>

namespace corvane::cookies {
namespace {

using types::Headers;
using types::Platform;

constexpr int64_t kNow = 1'700'000'000;  // 2023-11-14

Headers setCookies(std::initializer_list<const char*> lines) {
  Headers h;
  for (const char* l : lines) h.Add("Set-Cookie", l);
  return h;
}

// The value must split at "x" into exactly two parts; otherwise the default 1920 by 1003 is used.
// The parts are not checked further, so a lone "x" gives two empty strings.
TEST(CookiesTest, Viewports) {
  struct Case {
    const char* wd;  // null: no cookie
    std::pair<std::string, std::string> want;
  } cases[] = {
      {"1280x720", {"1280", "720"}},
      {"1x2x3", {"1920", "1003"}},
      {"1280", {"1920", "1003"}},
      {nullptr, {"1920", "1003"}},
      {"x", {"", ""}},
  };
  for (const auto& c : cases) {
    Cookies store(Platform::Facebook);
    if (c.wd) store.UpdateValues({{"wd", c.wd}});
    EXPECT_EQ(store.GetViewports(), c.want) << (c.wd ? c.wd : "(none)");
  }
}

// Facebook and Messenger Lite look for a nonempty xs, Instagram and the unset platform for
// sessionid. The other platform's cookie does not count, and a null store is logged out.
TEST(CookiesTest, IsLoggedIn) {
  struct Case {
    Platform platform;
    CookieMap values;
    bool want;
  } cases[] = {
      {Platform::Facebook, {{"sessionid", "s"}}, false},
      {Platform::Instagram, {{"xs", "x"}}, false},
      {Platform::Facebook, {{"xs", ""}}, false},
      {Platform::Facebook, {{"xs", "x"}}, true},
      {Platform::MessengerLiteAndroid, {{"xs", "x"}}, true},
      {Platform::Instagram, {{"sessionid", "s"}}, true},
      {Platform::Unset, {{"sessionid", "s"}}, true},
  };
  for (const auto& c : cases) {
    Cookies store(c.platform);
    store.UpdateValues(c.values);
    EXPECT_EQ(store.IsLoggedIn(), c.want) << c.platform.String();
  }
  EXPECT_FALSE(IsLoggedIn(nullptr));
}

TEST(CookiesTest, StringAndJson) {
  Cookies store(Platform::Messenger);
  EXPECT_EQ(store.String(), "");
  store.UpdateValues({{"xs", "1:a"}, {"c_user", "42"}});
  // Output is ordered by name, not by insertion, so c_user comes first although xs was given
  // first.
  EXPECT_EQ(store.String(), "c_user=42; xs=1:a");
  EXPECT_EQ(store.MarshalJSON(), R"({"c_user":"42","xs":"1:a"})");

  Cookies other(Platform::Messenger);
  ASSERT_TRUE(other.UnmarshalJSON(R"({"xs":"v","datr":"d"})").ok());
  EXPECT_EQ(other.Get("xs"), "v");
  EXPECT_EQ(other.Get("datr"), "d");
  EXPECT_FALSE(other.UnmarshalJSON("[1]").ok());
  // Values must be JSON strings; a number is refused, not converted.
  EXPECT_FALSE(other.UnmarshalJSON(R"({"xs":1})").ok());
}

// Max-Age outranks Expires, so 3600 keeps the cookie despite a date in 1970. A date that cannot be
// read counts as no expiry at all.
TEST(CookiesTest, SetCookieDeletionRules) {
  struct Case {
    const char* line;
    const char* want;  // null: deleted
  } cases[] = {
      {"xs=new; Max-Age=0", nullptr},
      {"xs=new; Max-Age=-1", nullptr},
      {"xs=new; Expires=Thu, 01 Jan 1970 00:00:01 GMT", nullptr},
      {"xs=new; Max-Age=3600; Expires=Thu, 01 Jan 1970 00:00:01 GMT", "new"},
      {"xs=new; Expires=Fri, 01 Jan 2100 00:00:00 GMT", "new"},
      {"xs=new; Expires=not a date", "new"},
      {"xs=new", "new"},
      {"xs=\"quoted\"", "quoted"},
      {"xs=bad\\value; Max-Age=0", "old"},  // rejected by the parser: nothing changes
  };
  for (const auto& c : cases) {
    Cookies store(Platform::Facebook);
    store.UpdateValues({{"xs", "old"}, {"c_user", "1"}});
    store.UpdateFromResponse(setCookies({c.line}), kNow);
    if (c.want) {
      EXPECT_EQ(store.Get("xs"), c.want) << c.line;
    } else {
      EXPECT_EQ(store.Values().count("xs"), 0u) << c.line;
    }
    // A line for one cookie must leave the others as they were.
    EXPECT_EQ(store.Get("c_user"), "1");
  }
}

TEST(CookiesTest, RawInstagramRoutingCookies) {
  // The backslashes make the strict parser reject this line, so the value can only arrive through
  // the raw step, which keeps quotes and escapes unchanged. The parser strips the quotes from a
  // value it accepts.
  const char* rur = R"(rur="CLN\05412345\0541734567890:01f7abc"; Domain=.instagram.com; HttpOnly; Path=/; SameSite=Lax; Secure)";
  Cookies ig(Platform::Instagram);
  ig.UpdateFromResponse(setCookies({rur}), kNow);
  EXPECT_EQ(ig.Get("rur"), R"("CLN\05412345\0541734567890:01f7abc")");

  // Max-Age -1 deletes, as does an expired date in any of the three forms.
  for (const char* line : {R"(rur="x\y"; Max-Age=-1)", R"(rur="x\y"; expires=Sun, 06 Nov 1994 08:49:37 GMT)",
                           R"(rur="x\y"; EXPIRES=Sunday, 06-Nov-94 08:49:37 GMT)",
                           R"(rur="x\y"; expires=Sun Nov  6 08:49:37 1994)"}) {
    Cookies s(Platform::Instagram);
    s.UpdateValues({{"rur", "old"}});
    s.UpdateFromResponse(setCookies({line}), kNow);
    EXPECT_EQ(s.Values().count("rur"), 0u) << line;
  }
  // Max-Age wins over an expired date; a later expires overrides an earlier.
  for (const char* line : {R"(shbid="1\,2"; expires=Sun, 06 Nov 1994 08:49:37 GMT; max-age=100)",
                           R"(shbid="1\,2"; expires=Sun, 06 Nov 1994 08:49:37 GMT; expires=bogus)"}) {
    Cookies s(Platform::Instagram);
    s.UpdateFromResponse(setCookies({line}), kNow);
    EXPECT_EQ(s.Get("shbid"), R"("1\,2")") << line;
  }
  // A name outside the routing set changes nothing in the raw step.
  Cookies s(Platform::Instagram);
  s.UpdateFromResponse(setCookies({R"(other="a\b")"}), kNow);
  EXPECT_TRUE(s.Values().empty());
}

TEST(CookiesTest, FacebookSkipsRawLinesButStoresClaim) {
  Cookies fb(Platform::Facebook);
  Headers h = setCookies({R"(rur="CLN\054x")"});
  h.Add("X-IG-Set-WWW-Claim", "hmac.AR3");
  fb.UpdateFromResponse(h, kNow);
  EXPECT_EQ(fb.Values().count("rur"), 0u);
  EXPECT_EQ(fb.IGWWWClaim(), "hmac.AR3");
  Headers empty_claim;
  // The lower-case name shows that header lookup ignores case. An empty claim must not overwrite
  // the stored one.
  empty_claim.Add("x-ig-set-www-claim", "");
  fb.UpdateFromResponse(empty_claim, kNow);
  EXPECT_EQ(fb.IGWWWClaim(), "hmac.AR3");
}

// Reads and updates overlap over 2000 rounds each, which gives a race detector something to find.
// The final value is read after the join, when no writer is left.
TEST(CookiesTest, ConcurrentReadersAndWriters) {
  Cookies store(Platform::Facebook);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) store.UpdateFromResponse(setCookies({"xs=v; Max-Age=10", "wd=10x20"}), kNow);
  });
  for (int i = 0; i < 2000; ++i) {
    (void)store.String();
    (void)store.GetViewports();
    (void)store.IsLoggedIn();
  }
  writer.join();
  EXPECT_EQ(store.Get("xs"), "v");
}

}  // namespace
}  // namespace corvane::cookies
