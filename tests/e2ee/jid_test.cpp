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
