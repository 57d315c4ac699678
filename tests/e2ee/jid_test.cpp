#include "e2ee/jid.h"

#include <gtest/gtest.h>

namespace corvane::e2ee {
namespace {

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

TEST(JIDTest, ParsesTheTextForm) {
  struct Case {
    const char* text;
    JID want;
    const char* canonical;  // what String gives back
  } cases[] = {
      {"", JID{}, ""},
      {"100@msgr", JID{"100", 0, 0, "msgr"}, "100@msgr"},
      {"100:7@msgr", JID{"100", 0, 7, "msgr"}, "100:7@msgr"},
      {"100.3:7@msgr", JID{"100", 3, 7, "msgr"}, "100.3:7@msgr"},
      {"100.255:65535@msgr", JID{"100", 255, 65535, "msgr"}, "100.255:65535@msgr"},
      {"100.3:0@msgr", JID{"100", 3, 0, "msgr"}, "100.3:0@msgr"},
      {"100.0:0@msgr", JID{"100", 0, 0, "msgr"}, "100@msgr"},
      {"100:007@msgr", JID{"100", 0, 7, "msgr"}, "100:7@msgr"},
      {"s.whatsapp.net", JID{"", 0, 0, "s.whatsapp.net"}, "s.whatsapp.net"},
      {"msgr", JID{"", 0, 0, "msgr"}, "msgr"},
      {"@msgr", JID{"", 0, 0, "msgr"}, "msgr"},
      {":2@msgr", JID{"", 0, 2, "msgr"}, ":2@msgr"},
      {"first.last@s.example", JID{"first.last", 0, 0, "s.example"}, "first.last@s.example"},
  };
  for (const auto& c : cases) {
    auto got = ParseJID(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
    EXPECT_EQ(got->String(), c.canonical) << c.text;
    auto again = ParseJID(got->String());
    ASSERT_TRUE(again.ok()) << c.text;
    EXPECT_EQ(*again, *got) << c.text;
  }
}

TEST(JIDTest, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"100@", R"(invalid JID "100@": empty server)"},
      {"100@msgr@x", R"(invalid JID "100@msgr@x": server holds '@' or ':')"},
      {"100:7", R"(invalid JID "100:7": server holds '@' or ':')"},
      {"100@msgr:1", R"(invalid JID "100@msgr:1": server holds '@' or ':')"},
      {"100:@msgr", R"(invalid JID "100:@msgr": device is not a number from 0 to 65535)"},
      {"100:65536@msgr", R"(invalid JID "100:65536@msgr": device is not a number from 0 to 65535)"},
      {"100:-1@msgr", R"(invalid JID "100:-1@msgr": device is not a number from 0 to 65535)"},
      {"100:+1@msgr", R"(invalid JID "100:+1@msgr": device is not a number from 0 to 65535)"},
      {"100:1:2@msgr", R"(invalid JID "100:1:2@msgr": device is not a number from 0 to 65535)"},
      {"100:99999999999999999999@msgr", R"(invalid JID "100:99999999999999999999@msgr": device is not a number from 0 to 65535)"},
      {"100.256:1@msgr", R"(invalid JID "100.256:1@msgr": agent is not a number from 0 to 255)"},
      {"100.:1@msgr", R"(invalid JID "100.:1@msgr": agent is not a number from 0 to 255)"},
      {"a.b:1@msgr", R"(invalid JID "a.b:1@msgr": agent is not a number from 0 to 255)"},
      {"a.b.1:1@msgr", R"(invalid JID "a.b.1:1@msgr": agent is not a number from 0 to 255)"},
      {"\n\"@", R"(invalid JID "\n\"@": empty server)"},
      {std::string(100, '1') + "@", R"(invalid JID ")" + std::string(64, '1') + R"("...: empty server)"},
  };
  for (const auto& c : cases) {
    auto got = ParseJID(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace corvane::e2ee

namespace corvane::e2ee {
namespace {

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

}  // namespace
}  // namespace corvane::e2ee
