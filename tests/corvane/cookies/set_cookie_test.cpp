/*
 * Checks a strict HTTP date parser, a lenient cookie date parser and the Set-Cookie header parser,
 * which turns its Expires text into the same seconds since 1970. In the date tables an empty
 * optional means rejection, so 0, the epoch itself, stays a valid result. The header tests
 * separate input that discards the whole cookie from a bad attribute that merely leaves its own
 * field unset.
 */
#include "corvane/cookies/set_cookie.h"

#include <gtest/gtest.h>

namespace corvane::cookies {
namespace {

constexpr int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HTTPDateTest, ThreeForms) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"sun, 06 nov 1994 08:49:37 GMT", k1994},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Wednesday, 01-Jan-31 00:00:00 GMT", 1924992000},  // two-digit years below 69 are 20xx
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},  // IMF-fixdate is GMT only
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 x", std::nullopt},
      {"", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHTTPDate(c.text), c.want) << c.text;
}

// Unlike the strict parser, this one needs no weekday or zone and takes a one-digit hour and a
// full month name. Ranges still hold: day 32, minute 60 and year 1600 fail.
TEST(CookieDateTest, LenientRfc6265Algorithm) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sun, 06-Nov-1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"06 November 1994 8:49:37", k1994},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sun, 06 Nov 1600 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCookieDate(c.text), c.want) << c.text;
}

TEST(SetCookieTest, Parses) {
  auto c = ParseSetCookie("xs=abc%3A1; Max-Age=0; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Path=/; HttpOnly");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "xs");
  EXPECT_EQ(c->value, "abc%3A1");
  EXPECT_EQ(c->max_age, 0);
  EXPECT_EQ(c->expires, k1994);

  // Blanks around name and value and the enclosing quotes are stripped, and attribute names match
  // in either case.
  auto q = ParseSetCookie(" wd = \"1280x720\" ; max-age=-5;MAX-AGE=10");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "wd");
  EXPECT_EQ(q->value, "1280x720");
  EXPECT_EQ(q->max_age, 10);  // the last one wins

  auto bad_attr = ParseSetCookie("a=b; Max-Age=1x; Expires=never");
  ASSERT_TRUE(bad_attr);
  EXPECT_FALSE(bad_attr->max_age);
  EXPECT_FALSE(bad_attr->expires);
}

TEST(SetCookieTest, Rejects) {
  // The bad names are missing, blank-split or bracketed; the bad values hold a backslash, a stray
  // quote or a control character.
  for (const char* h : {"", "noequals", "=v", "bad name=v", "a=\"x\\y\"", "rur=\"CLN\\05412\"", "a=b\"c", "a=\x01",
                        "a(b)=c"}) {
    EXPECT_FALSE(ParseSetCookie(h)) << h;
  }
}

}  // namespace
}  // namespace corvane::cookies
