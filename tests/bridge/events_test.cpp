// Exact bytes of every payload: member names, order and omission.
#include "bridge/events.h"

#include <gtest/gtest.h>

#include "bridge/api/account_client.h"

namespace corvane::bridge {
namespace {

// Pins the exact JSON text that core::ToJson gives for the bridge's payload structs and for the
// api::Event frame around them. The first test walks a table that pairs a value with its full
// expected string, so a moved, renamed or newly emitted member fails the comparison. The second
// test checks the frame separately, with an empty object and with an empty value as its data.
TEST(EventsTest, PayloadBytes) {
  struct Case {
    // JsonAny lets one table hold payloads of unrelated struct types.
    core::JsonAny value;
    std::string want;
  };
  Message full;
  full.id = "mid.$1";
  full.threadId = 7;
  full.threadName = "T";
  full.threadType = 1;
  full.senderId = 9;
  full.text = "<hi> & bye";
  full.timestampMs = 1700000000000;
  Attachment image;
  image.type = "image";
  image.url = "https://x/y";
  image.width = 10;
  image.latitude = 1.5;
  // Bytes are written as base64 text: 1, 2, 3 becomes "AQID".
  image.mediaKey = {1, 2, 3};
  full.attachments = {image};
  full.replyTo = ReplyTo{"mid.$0", 0, ""};
  // An empty type is left out, but an offset of 0 stays, since it is a real position at the start
  // of the text.
  full.mentions = {Mention{1, 0, 3, ""}, Mention{2, 4, 2, "thread"}};
  full.isAdminMsg = true;
  // With only the id set, threadId, senderId, text and timestampMs are still written as zero or
  // empty, while the name, type, attachments, reply, mentions and admin flag disappear.
  Message bare;
  bare.id = "m";
  const Case cases[] = {
      {full,
       R"({"id":"mid.$1","threadId":7,"threadName":"T","threadType":1,"senderId":9,"text":"\u003chi\u003e \u0026 bye",)"
       R"("timestampMs":1700000000000,"attachments":[{"type":"image","url":"https://x/y","width":10,"latitude":1.5,)"
       R"("mediaKey":"AQID"}],"replyTo":{"messageId":"mid.$0"},"mentions":[{"userId":1,"offset":0,"length":3},)"
       R"({"userId":2,"offset":4,"length":2,"type":"thread"}],"isAdminMsg":true})"},
      {bare, R"({"id":"m","threadId":0,"senderId":0,"text":"","timestampMs":0})"},
      {Thread{5, 1, "", 0, ""}, R"({"id":5,"type":1,"name":"","lastActivityTimestampMs":0,"snippet":""})"},
      {MessageEditEvent{"m", 1, "new", 2, 3},
       R"({"messageId":"m","threadId":1,"newText":"new","editCount":2,"timestampMs":3})"},
      {ReactionEvent{"m", 1, 2, "", 0}, R"({"messageId":"m","threadId":1,"actorId":2,"reaction":"","timestampMs":0})"},
      {ReadReceiptEvent{1, 2, 3, 0}, R"({"threadId":1,"readerId":2,"readWatermarkTimestampMs":3})"},
      {ReadReceiptEvent{1, 2, 3, 4}, R"({"threadId":1,"readerId":2,"readWatermarkTimestampMs":3,"timestampMs":4})"},
      {TypingEvent{1, 2, false}, R"({"threadId":1,"senderId":2,"isTyping":false})"},
      {ErrorEvent{"dropped", 0}, R"({"message":"dropped"})"},
      {ErrorEvent{"gone", 1}, R"({"message":"gone","code":1})"},
      {RawEvent{"lightspeed", "nil", core::JsonAny()}, R"({"from":"lightspeed","type":"nil","data":null})"},
      {MessageUnsend{"m", 4}, R"({"messageId":"m","threadId":4})"},
      {E2EEMessageUnsend{true, "m", "1@msgr"}, R"({"isE2EE":true,"messageId":"m","threadId":"1@msgr"})"},
      {E2EEDisconnected{}, R"({"isE2EE":true})"},
      {E2EEReaction{"c", "m", "x", 5, "s"},
       R"({"chatJid":"c","messageId":"m","reaction":"x","senderId":5,"senderJid":"s"})"},
      {E2EEReceipt{"c", {"a", "b"}, "s", "read"}, R"({"chat":"c","messageIds":["a","b"],"sender":"s","type":"read"})"},
      {E2EEMessage{"i", 1, "c", "s", 2, "t", 3, {}, std::nullopt, {}},
       R"({"id":"i","threadId":1,"chatJid":"c","senderJid":"s","senderId":2,"text":"t","timestampMs":3})"},
  };
  for (const Case& c : cases) EXPECT_EQ(core::ToJson(c.value), c.want);
}

TEST(EventsTest, EventFrameOmitsTheGeneration) {
  api::Event ready{std::string(event_type::kReady), core::EmptyObject{}, 1700000000000, 9};
  EXPECT_EQ(core::ToJson(ready), R"({"type":"ready","data":{},"timestamp":1700000000000})");
  // An empty JsonAny is written as null, whereas EmptyObject above gives {}.
  api::Event reconnected{std::string(event_type::kReconnected), core::JsonAny(), 1, 9};
  EXPECT_EQ(core::ToJson(reconnected), R"({"type":"reconnected","data":null,"timestamp":1})");
}

}  // namespace
}  // namespace corvane::bridge
