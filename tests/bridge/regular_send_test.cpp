// Sending on the regular channel: task fields as the server receives them,
// confirmation, the cutover verdict, the readiness wait and OTIDs.
#include "bridge/regular_send.h"

#include "bridge/regular_fixture.h"
#include "corvane/lightspeed/decoder.h"

namespace corvane::bridge::testing {
namespace {

using namespace std::chrono_literals;

using SendTest = RegularClientTest;

api::SendMessageOptions textTo(int64_t thread, std::string text, bool e2ee = false) {
  api::SendMessageOptions o;
  o.threadId = thread;
  o.text = std::move(text);
  o.isE2EE = e2ee;
  return o;
}

// Answers each message batch with the server's replacement row for its
// OTID.
void confirmSends(FakeWebClient::Shared& web, const std::string& message_id) {
  // The id is captured by value because the answer function stays in `web` after this function
  // returns.
  web.answer = [message_id](const core::Context&, const std::vector<FakeWebClient::Shared::SentTask>& batch)
      -> core::Result<std::shared_ptr<table::LSTable>> {
    auto t = std::make_shared<table::LSTable>();
    for (const auto& task : batch) {
      auto otid = boost::json::parse(task.payload).as_object().at("otid").as_string();
      auto row = std::make_shared<table::LSReplaceOptimsiticMessage>();
      // The foreign row stands in front so that a send which took the first row, without comparing
      // OTIDs, would report "mid.other" and fail the test.
      row->OfflineThreadingId = "999";  // another send's confirmation comes first
      row->MessageId = "mid.other";
      t->LSReplaceOptimsiticMessage.push_back(row);
      row = std::make_shared<table::LSReplaceOptimsiticMessage>();
      row->OfflineThreadingId = std::string(otid);
      row->MessageId = message_id;
      t->LSReplaceOptimsiticMessage.push_back(row);
    }
    return t;
  };
}

// The time and the OTID come from the same fake clock: 1700000000000 in milliseconds for the
// result, 1700000000000000000 in nanoseconds for the OTID.
TEST_F(SendTest, MessageTaskAsTheServerReceivesItAndItsConfirmation) {
  confirmSends(*web_, "mid.$abc");
  api::SendMessageOptions o;
  o.threadId = 5;
  o.text = "hi @Ann";
  o.replyToId = "mid.$old";
  // Two ids with one offset and no lengths: the lists are passed on as they are, without padding
  // or an error, while a type "p" is written for each id.
  o.mentionIds = {1, 2};
  o.mentionOffsets = {3};
  auto r = client_->SendMessage(o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(core::ToJson(*r), R"({"messageId":"mid.$abc","timestampMs":1700000000000,"confirmed":true})");
  auto sent = web_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].label, "46");
  EXPECT_EQ(sent[0].queue, "5");
  EXPECT_EQ(sent[0].payload,
            R"({"thread_id":5,"otid":"1700000000000000000","source":65537,"send_type":1,"sync_group":1,)"
            R"("reply_metadata":{"reply_source_id":"mid.$old","reply_source_type":1,"reply_type":0},)"
            R"("mention_data":{"mention_ids":"1,2","mention_offsets":"3","mention_lengths":"","mention_types":"p,p"},)"
            R"("text":"hi @Ann","skip_url_preview_gen":0,"text_has_links":0,"multitab_env":0})");
  // The fixture's default readiness limit of 10 s reached the web client as milliseconds.
  EXPECT_EQ(web_->wait_limit_ms, 10000);
}

TEST_F(SendTest, SendTypes) {
  struct Case {
    int64_t sticker;
    std::vector<int64_t> attachments;
    std::string url;
    int64_t want;
  };
  // The rows show the precedence: a sticker wins over attachments, attachments over a URL, and a
  // URL over plain text. The second row has both an attachment and a URL and gets 3, not 7.
  std::vector<Case> cases = {{5, {7, 8}, "", 2}, {0, {7}, "https://x", 3}, {0, {}, "https://x", 7}, {0, {}, "", 1}};
  for (const auto& c : cases) {
    api::SendMessageOptions o;
    o.threadId = 5;
    o.stickerId = c.sticker;
    o.attachmentFbIds = c.attachments;
    o.url = c.url;
    auto t = buildSendMessageTask(o, 7);
    EXPECT_EQ(t.send_type, c.want) << c.sticker << " " << c.url;
  }
  // Precedence decides only `send_type`. With all three set the type is the sticker's 2, but the
  // task still carries the attachments and the URL. The 7 passed as second argument comes out as
  // the OTID.
  api::SendMessageOptions o;
  o.threadId = 5;
  o.stickerId = 5;
  o.attachmentFbIds = {7, 8};
  o.url = "https://x";
  auto t = buildSendMessageTask(o, 7);
  EXPECT_EQ(core::ToJson(t.Create().Payload),
            R"({"thread_id":5,"otid":"7","source":65537,"send_type":2,"attachment_fbids":[7,8],"sync_group":1,)"
            R"("sticker_id":5,"skip_url_preview_gen":0,"text_has_links":0,"multitab_env":0,"url":"https://x"})");
}

TEST_F(SendTest, UnconfirmedSendAndTheCutoverVerdictOfItsOwnSession) {
  // No replacement row: unconfirmed, not an error.
  auto r = client_->SendMessage(textTo(5, "a"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(core::ToJson(*r), R"({"messageId":"","timestampMs":1700000000000,"confirmed":false})");

  // The decoder logs the cutover procedure while the send's answer is
  // decoded; the verdict marks that send only.
  web_->answer = [this](const core::Context&, const std::vector<FakeWebClient::Shared::SentTask>& batch)
      -> core::Result<std::shared_ptr<table::LSTable>> {
    // The verdict is matched by OTID, so the answer has to name the one this send just used.
    auto otid = std::string(boost::json::parse(batch[0].payload).as_object().at("otid").as_string());
    // The answer calls a procedure the decoder does not know.
    auto t = lightspeed::DecodePayload(
        R"({"name":null,"step":[1,[5,"cutoverHandleInvalidSendToOpen","x",")" + otid + R"("]]})", {},
        core::DefaultLogger());
    return std::shared_ptr<table::LSTable>(std::move(*t));
  };
  r = client_->SendMessage(textTo(5, "b"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(core::ToJson(*r),
            R"({"messageId":"","timestampMs":1700000000000,"confirmed":false,"cutoverRejectedToE2EE":true})");
}

// The same OTID turns up again in a later session, so only the session can keep the old verdict
// away from the new send.
TEST_F(SendTest, VerdictOfAnEarlierSessionNeverMarksALaterSend) {
  const int64_t next_otid = 1700000000000000000;  // the fake clock's time
  // Recorded for the very OTID that the next send will take, since the fake clock doesn't move and
  // no send has used its time yet.
  client_->CutoverWatch().record(1, std::to_string(next_otid));
  client_->Disconnect();
  ASSERT_TRUE(client_->Connect().ok());
  auto r = client_->SendMessage(textTo(5, "a"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->cutoverRejectedToE2EE);
}

TEST_F(SendTest, ReadinessWaitFailsBeforeAnyTask) {
  // The fixture's client is dropped and built again, because the readiness limit is part of the
  // environment a client is created with.
  client_.reset();
  connect(50ms);
  web_->can_send = false;
  auto r = client_->SendMessage(textTo(5, "a"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "timed out waiting for the socket");
  EXPECT_EQ(web_->wait_limit_ms, 50);
  EXPECT_TRUE(web_->Sent().empty());
  // No OTID was taken: the next send gets the clock's time.
  web_->can_send = true;
  // Had the failed send used up an OTID, asking again at the same clock time would give that time
  // plus one.
  EXPECT_EQ(client_->nextOTID(clock_->UnixNanos()).value(), clock_->UnixNanos());
}

TEST_F(SendTest, FailuresBeforeAndDuringTheSend) {
  web_->answer = [](const core::Context&, const auto&) -> core::Result<std::shared_ptr<table::LSTable>> {
    return core::Error::New("dgw: socket is not open");
  };
  auto r = client_->SendMessage(textTo(77, "a"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "dgw: socket is not open");
  // The caller gets the socket's error text unchanged, while the log adds the error class and the
  // thread.
  EXPECT_NE(logText().find(R"("err_class":"PROVIDER_SEND_FAILED","threadId":77)"), std::string::npos) << logText();
  EXPECT_NE(logText().find("sendRegularMessage: ExecuteTasks failed"), std::string::npos);

  auto e2ee = client_->SendMessage(textTo(5, "a", true));
  ASSERT_FALSE(e2ee.ok());
  EXPECT_EQ(e2ee.error().Text(), "E2EE not connected");
  EXPECT_NE(logText().find("SendMessage: routing to E2EE branch"), std::string::npos);

  // Removing the provider makes the send fail with its own error before any task is built.
  client_->regularSendProvider = nullptr;
  web_->answer = nullptr;
  EXPECT_EQ(client_->SendMessage(textTo(5, "")).error().Text(),
            "regular send provider unavailable");

  client_->Disconnect();
  // The provider is still missing here, yet the connection error is reported, so the connection is
  // checked first.
  EXPECT_EQ(client_->SendMessage(textTo(5, "")).error().Text(), "client not connected");
}

// An OTID is the greater of the given time and the last OTID plus one: 100 again gives 101, an
// earlier 50 gives 102, and 200 jumps ahead. After INT64_MAX there is no larger value, so the next
// call is an error instead of a wrap to a negative number.
TEST_F(SendTest, OTIDsGrowStrictly) {
  EXPECT_EQ(client_->nextOTID(100).value(), 100);
  EXPECT_EQ(client_->nextOTID(100).value(), 101);
  EXPECT_EQ(client_->nextOTID(50).value(), 102);
  EXPECT_EQ(client_->nextOTID(200).value(), 200);
  EXPECT_EQ(client_->nextOTID(INT64_MAX).value(), INT64_MAX);
  auto r = client_->nextOTID(5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "OTID exhausted");
}

TEST(BuildMentionData, ShorterListsStayShorter) {
  // The number of types follows the ids, not the shorter lists, so two ids give "p,p".
  auto d = buildMentionData({1, 2}, {0}, {});
  EXPECT_EQ(d.mention_ids, "1,2");
  EXPECT_EQ(d.mention_offsets, "0");
  EXPECT_EQ(d.mention_lengths, "");
  EXPECT_EQ(d.mention_types, "p,p");
}

TEST_F(SendTest, OtherOperationsAndTheirTasks) {
  web_->cursor = "c1";
  ASSERT_FALSE(client_->SendReaction(5, "m1", "\xE2\x9D\xA4"));
  ASSERT_FALSE(client_->EditMessage("m2", "fixed"));
  ASSERT_FALSE(client_->UnsendMessage("m3"));
  ASSERT_FALSE(client_->SendTypingIndicator(5, true, false, 1));
  // A watermark of 0 stands for the current time, so this task carries the fake clock's
  // 1700000000000, while the next call's 1234 is passed on as given.
  ASSERT_FALSE(client_->MarkRead(5, 0));
  ASSERT_FALSE(client_->MarkRead(5, 1234));
  auto sent = web_->Sent();
  ASSERT_EQ(sent.size(), 6u);
  auto line = [](const FakeWebClient::Shared::SentTask& t) {
    return t.label + " " + t.queue + " " + t.payload + (t.stateless ? " stateless" : "");
  };
  // The reaction task stamps the current time itself.
  std::string reaction = line(sent[0]);
  // The real time is cut out before comparing. The 15 is the length of the searched key with its
  // colon, and the value runs up to the next comma.
  auto ts = reaction.find("\"timestamp_ms\":");
  ASSERT_NE(ts, std::string::npos);
  reaction.replace(ts + 15, reaction.find(',', ts) - ts - 15, "T");
  // The actor is the account's own id, taken from the `c_user` cookie the fixture sets.
  EXPECT_EQ(reaction, "29 [\"reaction\",\"m1\"] {\"thread_key\":5,\"timestamp_ms\":T,\"message_id\":\"m1\","
                           "\"actor_id\":100042,\"reaction\":\"\xE2\x9D\xA4\",\"reaction_style\":null,\"sync_group\":1,"
                           "\"send_attribution\":65537}");
  EXPECT_EQ(line(sent[1]), R"(742 edit_message {"message_id":"m2","text":"fixed"})");
  EXPECT_EQ(line(sent[2]), R"(33 unsend_message {"message_id":"m3"})");
  // The typing task has no queue, which leaves two spaces after the label, and of the six it is
  // the one expected to be stateless.
  EXPECT_EQ(line(sent[3]),
            R"(3  {"thread_key":5,"is_group_thread":0,"is_typing":1,"attribution":0,"sync_group":1,"thread_type":1} stateless)");
  EXPECT_EQ(line(sent[4]), R"(21 5 {"thread_id":5,"last_read_watermark_ts":1700000000000,"sync_group":1})");
  EXPECT_EQ(line(sent[5]), R"(21 5 {"thread_id":5,"last_read_watermark_ts":1234,"sync_group":1})");
}

}  // namespace
}  // namespace corvane::bridge::testing
