/*
 * Builds one event after another and checks its kind name and its exact JSON text. The expected
 * strings fix key names, key order and the treatment of empty values, so a change in any of them
 * fails here. The message event is checked once more to show that its text stays out of the JSON.
 */
#include "e2ee/client/events.h"

#include <gtest/gtest.h>

#include "e2ee/proto/subprotocol.h"

namespace corvane::e2ee::client {
namespace {

TEST(EventsTest, KindNamesAndJSON) {
  // Device 0 stands for the user and is written without a number, as 200@msgr, while device 3
  // gives 200:3@msgr.
  const JID alice{"200", 0, 0, "msgr"};
  const JID alice_dev{"200", 0, 3, "msgr"};
  MessengerMessage m;
  m.info = MessageInfo{alice, alice, alice_dev, "m1", 1700000000123};
  pb::ConsumerApplication ca;
  // This text is what the last check searches for; the JSON names only the type of the
  // application.
  ca.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("secret text");
  m.application = ca;
  // The quote inside the id makes sure that strings are escaped and the JSON stays valid.
  m.envelope.mutable_metadata()->mutable_quotedmessage()->set_stanzaid("q\"1");
  // Empty values are not treated alike: a connect failure leaves out an empty message, but a chat
  // presence still writes an empty media. The message ids of a receipt stay strings even when they
  // look like numbers.
  struct Case {
    Event ev;
    const char* kind;
    const char* json;
  } cases[] = {
      {Connected{}, "Connected", "{}"},
      {Disconnected{"stream replaced"}, "Disconnected", R"({"reason":"stream replaced"})"},
      {LoggedOut{401}, "LoggedOut", R"({"reason":401})"},
      {ConnectFailure{415, ""}, "ConnectFailure", R"({"reason":415})"},
      {ConnectFailure{429, "slow"}, "ConnectFailure", R"({"reason":429,"message":"slow"})"},
      {OfflineSyncCompleted{3, 1}, "OfflineSyncCompleted", R"({"count":3,"dropped":1})"},
      {m, "MessengerMessage",
       R"({"info":{"chat":"200@msgr","sender":"200@msgr","senderDevice":"200:3@msgr","id":"m1","timestampMs":1700000000123},"application":"ConsumerApplication","quotedStanzaID":"q\"1"})"},
      {UndecryptableMessage{alice_dev, "m2", "no signal session"}, "UndecryptableMessage",
       R"({"senderDevice":"200:3@msgr","messageID":"m2","reason":"no signal session"})"},
      {Receipt{alice, alice, {"1", "2"}, "read", 5}, "Receipt",
       R"({"chat":"200@msgr","sender":"200@msgr","messageIDs":["1","2"],"type":"read","timestampMs":5})"},
      {ChatPresence{alice, alice, "composing", ""}, "ChatPresence",
       R"({"chat":"200@msgr","sender":"200@msgr","state":"composing","media":""})"},
      {IdentityChanged{alice_dev}, "IdentityChanged", R"({"device":"200:3@msgr"})"},
      {DeviceListChanged{alice}, "DeviceListChanged", R"({"user":"200@msgr"})"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(EventKindName(tc.ev), tc.kind);
    EXPECT_EQ(EventJSON(tc.ev), tc.json) << tc.kind;
  }
  // Content never reaches the raw event.
  EXPECT_EQ(EventJSON(m).find("secret"), std::string::npos);
}

}  // namespace
}  // namespace corvane::e2ee::client
