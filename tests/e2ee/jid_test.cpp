/*
 * Checks how a JID is written, read back and reduced to its user. Tables run each case through the
 * functions and compare values, texts and exact errors, and a round trip ties String() and
 * ParseJID() together. Parsing accepts more spellings than are written, so a text may change on
 * its way through while the value does not.
 */
#include "e2ee/jid.h"

#include <gtest/gtest.h>

namespace corvane::e2ee {
namespace {

// An empty server makes the whole text empty, even with a user. Device 0 is left out unless an
// agent is present: agent 3 with device 0 gives 100.3:0. Without user, agent and device the server
// stands alone, with no @.
TEST(JIDTest, TextForm) {
  struct Case {
    JID jid;
    std::string want;
  } cases[] = {
      {JID{}, ""},
      {JID{"100", 0, 0, ""}, ""},
      {JID{"100", 0, 0, "msgr"}, "100@msgr"},
      {JID{"100", 0, 7, "msgr"}, "100:7@msgr"},
      {JID{"100", 3, 0, "msgr"}, "100.3:0@msgr"},
      {JID{"100", 3, 7, "msgr"}, "100.3:7@msgr"},
      {JID{"", 0, 0, "s.whatsapp.net"}, "s.whatsapp.net"},
      {JID{"", 0, 2, "msgr"}, ":2@msgr"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.jid.String(), c.want) << c.want;
}

}  // namespace
}  // namespace corvane::e2ee

namespace corvane::e2ee {
namespace {

// Unlike String(), the address writes device 0 too. A non-zero agent joins the name after an
// underscore, and the server does not appear.
TEST(JIDSignalAddressTest, CanonicalText) {
  struct Case {
    JID jid;
    const char* name;
    const char* text;
  } cases[] = {
      {{"100042", 0, 0, "msgr"}, "100042", "100042.0"},
      {{"100042", 0, 3, "msgr"}, "100042", "100042.3"},
      {{"100042", 1, 3, "msgr"}, "100042_1", "100042_1.3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.jid.SignalAddressName(), c.name);
    EXPECT_EQ(c.jid.SignalAddress(), c.text);
  }
}

// Both limits are included: 65535 for a device and 255 for an agent.
TEST(ParseJIDTest, ReadsEveryTextForm) {
  struct Case {
    const char* text;
    JID want;
    const char* written;  // the text form of the result
  } cases[] = {
      {"100@msgr", {"100", 0, 0, "msgr"}, "100@msgr"},
      {"100:7@msgr", {"100", 0, 7, "msgr"}, "100:7@msgr"},
      {"100.3:7@msgr", {"100", 3, 7, "msgr"}, "100.3:7@msgr"},
      {"100.3:0@msgr", {"100", 3, 0, "msgr"}, "100.3:0@msgr"},
      {"100:65535@msgr", {"100", 0, 65535, "msgr"}, "100:65535@msgr"},
      {"100.255:1@msgr", {"100", 255, 1, "msgr"}, "100.255:1@msgr"},
      {"msgr", {"", 0, 0, "msgr"}, "msgr"},
      {"s.whatsapp.net", {"", 0, 0, "s.whatsapp.net"}, "s.whatsapp.net"},
      {"42@g.msgr", {"42", 0, 0, "g.msgr"}, "42@g.msgr"},
      // No user part: parses (the bridge refuses it for that reason).
      {"@msgr", {"", 0, 0, "msgr"}, "msgr"},
      {":2@msgr", {"", 0, 2, "msgr"}, ":2@msgr"},
      // Forms the text form never writes are read as written.
      {"100.3@msgr", {"100", 3, 0, "msgr"}, "100.3:0@msgr"},
      {"100:0@msgr", {"100", 0, 0, "msgr"}, "100@msgr"},
      {"100:007@msgr", {"100", 0, 7, "msgr"}, "100:7@msgr"},
  };
  for (const auto& c : cases) {
    auto j = ParseJID(c.text);
    ASSERT_TRUE(j.ok()) << c.text << ": " << j.error().Text();
    EXPECT_EQ(*j, c.want) << c.text;
    EXPECT_EQ(j->String(), c.written) << c.text;
  }
}

TEST(ParseJIDTest, TextFormRoundTrips) {
  const JID jids[] = {
      {"100042", 0, 0, "msgr"}, {"100042", 0, 9, "msgr"}, {"100042", 1, 9, "msgr"},
      {"", 0, 0, "msgr"},       {"7", 0, 0, "g.msgr"},
  };
  for (const auto& j : jids) {
    auto back = ParseJID(j.String());
    ASSERT_TRUE(back.ok()) << j.String();
    EXPECT_EQ(*back, j) << j.String();
  }
}

// The first @ ends the user, so in 100@a@b the second one is a bad server byte. In the same way
// 100:1:2 has the device text 1:2, which is no number.
TEST(ParseJIDTest, Refusals) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "invalid jid \"\": empty"},
      {"100@", "invalid jid \"100@\": empty server"},
      {"100@ms gr", "invalid jid \"100@ms gr\": bad byte in server"},
      {"100@a@b", "invalid jid \"100@a@b\": bad byte in server"},
      {"100@msgr:1", "invalid jid \"100@msgr:1\": bad byte in server"},
      {"100:@msgr", "invalid jid \"100:@msgr\": bad device number"},
      {"100:65536@msgr", "invalid jid \"100:65536@msgr\": bad device number"},
      {"100:-1@msgr", "invalid jid \"100:-1@msgr\": bad device number"},
      {"100:123456@msgr", "invalid jid \"100:123456@msgr\": bad device number"},
      {"100:1:2@msgr", "invalid jid \"100:1:2@msgr\": bad device number"},
      {"100.256:1@msgr", "invalid jid \"100.256:1@msgr\": bad agent number"},
      {"100.:1@msgr", "invalid jid \"100.:1@msgr\": bad agent number"},
      {"1.2.3:4@msgr", "invalid jid \"1.2.3:4@msgr\": bad agent number"},
      {"10 0@msgr", "invalid jid \"10 0@msgr\": bad byte in user"},
      {"ms\ngr", "invalid jid \"ms\\ngr\": bad byte in server"},
  };
  for (const auto& c : cases) {
    auto j = ParseJID(c.text);
    ASSERT_FALSE(j.ok()) << c.text;
    // The error quotes the input with control characters escaped, so a newline shows as a
    // backslash and an n.
    EXPECT_EQ(j.error().Text(), c.error);
  }
  // The five characters of @msgr fill the text up to exactly kMaxJIDText, so one more must be
  // refused.
  const std::string longest = std::string(kMaxJIDText - 5, '1') + "@msgr";
  EXPECT_TRUE(ParseJID(longest).ok());
  auto too_long = ParseJID(longest + "x");
  ASSERT_FALSE(too_long.ok());
  EXPECT_NE(too_long.error().Text().find("too long"), std::string::npos);
}

TEST(JIDTest, UserJIDDropsAgentAndDevice) {
  // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
  // inside the braces.
  EXPECT_EQ((JID{"100", 3, 7, "msgr"}.UserJID().String()), "100@msgr");
}

}  // namespace
}  // namespace corvane::e2ee
