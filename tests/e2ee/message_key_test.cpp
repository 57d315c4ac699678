/*
 * Builds message keys from a table of chats and senders and checks when a message counts as one's
 * own and when a participant is named.
 */
#include "e2ee/message_key.h"

#include <gtest/gtest.h>

namespace corvane::e2ee {
namespace {

TEST(MessageKeyTest, Table) {
  // A sender is one's own if user and server match either identity, whatever the device: 1@msgr on
  // device 4 counts, while 1@lid does not, because the LID identity is user 77.
  const JID own{"1", 0, 0, "msgr"};
  const JID own_lid{"77", 0, 0, "lid"};
  struct Case {
    const char* name;
    JID chat;
    std::optional<JID> sender;
    bool from_me;
    const char* participant;  // nullptr: absent
  } cases[] = {
      {"own message, no sender", {"2", 0, 0, "msgr"}, std::nullopt, true, nullptr},
      {"empty sender counts as none", {"2", 0, 0, "msgr"}, JID{}, true, nullptr},
      {"own user as sender", {"2", 0, 0, "msgr"}, JID{"1", 0, 0, "msgr"}, true, nullptr},
      {"own user on another device", {"2", 0, 0, "msgr"}, JID{"1", 0, 4, "msgr"}, true, nullptr},
      {"own LID user", {"2", 0, 0, "msgr"}, JID{"77", 0, 0, "lid"}, true, nullptr},
      {"peer on msgr: never a participant", {"2", 0, 0, "msgr"}, JID{"2", 0, 0, "msgr"}, false, nullptr},
      {"peer in a group", {"42", 0, 0, "g.msgr"}, JID{"2", 0, 3, "msgr"}, false, "2@msgr"},
      {"own message in a group", {"42", 0, 0, "g.msgr"}, std::nullopt, true, nullptr},
      {"same number, other server", {"2", 0, 0, "msgr"}, JID{"1", 0, 0, "lid"}, false, nullptr},
  };
  // A participant appears only for another person's message in a group, and without the device:
  // device 3 of user 2 becomes "2@msgr". Elsewhere the field must be absent, not merely empty.
  for (const auto& c : cases) {
    auto key = BuildMessageKey(c.chat, c.sender, "1700000000000000001", own, own_lid);
    EXPECT_EQ(key.remotejid(), c.chat.String()) << c.name;
    EXPECT_EQ(key.id(), "1700000000000000001") << c.name;
    ASSERT_TRUE(key.has_fromme()) << c.name;
    EXPECT_EQ(key.fromme(), c.from_me) << c.name;
    if (c.participant) {
      EXPECT_EQ(key.participant(), c.participant) << c.name;
    } else {
      EXPECT_FALSE(key.has_participant()) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane::e2ee
