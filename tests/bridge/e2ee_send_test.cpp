// E2EE sending: the JID parser, the acknowledgement test, the one-to-one
// thread the regular channel creates first, text sends with their
// confirmed and unconfirmed outcomes and log lines, reactions, edits,
// unsends and typing as the library receives them.
#include "bridge/e2ee_send.h"

#include <regex>

#include "bridge/fake_e2ee_sender.h"
#include "bridge/regular_fixture.h"

namespace corvane::bridge::testing {
namespace {

using namespace std::chrono_literals;
namespace pb = e2ee::pb;

constexpr int64_t kNow = 1'700'000'000'000'000'000;  // the fake clock's start
// Only the end of the error; each failing case puts the word jid and the quoted input in front of
// it.
constexpr const char* kNoUser =
    "has no user part \u2014 expected \"<id>@<server>\" (e.g. \"<fbid>@msgr\")";

TEST(ParseJID, Table) {
  struct Case {
    std::string text;
    std::string want;  // the JID's text form, or the error
    bool ok;
  };
  // The empty text parses without error to an empty JID, while a text with nothing before the @,
  // or with no @ at all, is refused. The error quotes the input: a quote mark gets a backslash,
  // valid UTF-8 stays as it is, and the lone byte FF is written out as the four characters \xff.
  const Case cases[] = {
      {"", "", true},
      {"100043@msgr", "100043@msgr", true},
      {"100043:3@msgr", "100043:3@msgr", true},
      {"abc@g.msgr", "abc@g.msgr", true},
      {"@msgr", std::string("jid \"@msgr\" ") + kNoUser, false},
      {"msgr", std::string("jid \"msgr\" ") + kNoUser, false},
      {"a\"b", std::string("jid \"a\\\"b\" ") + kNoUser, false},
      {"caf\xC3\xA9", std::string("jid \"caf\xC3\xA9\" ") + kNoUser, false},
      {"bad\xFF", std::string("jid \"bad\\xff\" ") + kNoUser, false},
  };
  for (const Case& c : cases) {
    auto j = parseJID(c.text);
    ASSERT_EQ(j.ok(), c.ok) << c.text << ": " << (j.ok() ? j->String() : j.error().Text());
    EXPECT_EQ(j.ok() ? j->String() : j.error().Text(), c.want) << c.text;
  }
  // The protocol parser's own errors come back as they are.
  for (std::string bad : {std::string("1@"), std::string("1:x@msgr"), std::string(300, 'a') + "@msgr"}) {
    // These inputs have a user part and so reach the protocol parser: one has no server, one has a
    // letter after the colon and one has a user of 300 characters. The expected text is asked of
    // that parser at run time, so its wording can change without breaking this test.
    auto j = parseJID(bad);
    ASSERT_FALSE(j.ok()) << bad;
    EXPECT_EQ(j.error().Text(), e2ee::ParseJID(bad).error().Text());
  }
}

TEST(IsE2EESendResponseTimeout, Table) {
  // The capitals show that the match ignores case, and the table wraps this error to show that a
  // timeout inside another error counts too.
  const core::Error sentinel = core::Error::New("Timed Out Waiting For Message Send Response");
  struct Case {
    core::Error err;
    bool want;
  };
  // The phrase may stand anywhere in the text, but a shorter one is not enough. An expired
  // deadline is not this kind of timeout either: SendMessage handles it as a case of its own, with
  // a different log line.
  const Case cases[] = {
      {core::Error::New("timed out waiting for message send response"), true},
      {core::Error::Wrap(sentinel, "failed to send"), true},
      {core::Error::New("send: timed out waiting for message send response (id 5)"), true},
      {core::Error::New("timed out waiting for response"), false},
      {core::DeadlineExceeded(), false},
      {core::Error(), false},
  };
  // The last case is the empty error, which means no error, so "none" is printed for it instead of
  // a text.
  for (const Case& c : cases) EXPECT_EQ(isE2EESendResponseTimeout(c.err), c.want) << (c.err ? c.err.Text() : "none");
}

class E2EESendTest : public RegularClientTest {
 protected:
  void SetUp() override {
    // Has to be set before the base SetUp, which applies it to the client's environment. The
    // lambda reads send_timeout_ when it runs, so a test can change the value and call SetUp
    // again.
    change_env_ = [this](ClientEnvironment& env) { env.e2ee_send_timeout = send_timeout_; };
    RegularClientTest::SetUp();
    ASSERT_TRUE(client_->publishE2EEClient(client_->activeSession(), e2ee_));
  }

  // Removes the time member, which lets a test search for a fixed run of neighbouring members in a
  // log line.
  std::string logNoTime() const { return std::regex_replace(logText(), std::regex(R"("time":"[^"]*",)"), ""); }

  // The reply fields stay empty, which means no quote: such a send carries no metadata.
  api::SendMessageOptions text(std::string chat, std::string body = "hello") {
    api::SendMessageOptions o;
    o.text = std::move(body);
    o.isE2EE = true;
    o.e2eeChatJid = std::move(chat);
    return o;
  }

  // The deadline test lowers this to 50 ms, so that it need not wait half a minute for a real
  // deadline.
  core::Duration send_timeout_ = 30s;
  std::shared_ptr<FakeE2EESender> e2ee_ = std::make_shared<FakeE2EESender>();
};

// A batch answer with server-issued tasks.
core::Result<std::shared_ptr<table::LSTable>> issue(const std::vector<std::pair<int64_t, std::string>>& tasks) {
  auto t = std::make_shared<table::LSTable>();
  for (const auto& [context, value] : tasks) {
    auto row = std::make_shared<table::LSIssueNewTask>();
    // The queue name is derived from the context, 601 giving q601, so that the test can recognise
    // label, queue and payload of each task when the client returns it.
    row->QueueName = "q" + std::to_string(context);
    row->Context = context;
    row->TaskValue = value;
    t->LSIssueNewTask.push_back(row);
  }
  return t;
}

TEST_F(E2EESendTest, ConfirmedTextAfterTheThreadAndTheTasksTheServerIssued) {
  int batches = 0;
  web_->answer = [&](const core::Context& ctx, const auto&) -> core::Result<std::shared_ptr<table::LSTable>> {
    EXPECT_TRUE(ctx.Deadline().has_value());  // the send's 30 s
    // Only the answer to the thread task issues new tasks. The second batch carries them back and
    // gets an empty table, so the exchange ends after two batches.
    if (++batches == 1) return issue({{601, R"({"a": 1})"}, {602, R"([2,3])"}});
    return std::make_shared<table::LSTable>();
  };
  auto r = client_->SendMessage(text("100043@msgr"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The id is the clock's start, taken as the OTID; the timestamp comes from the library's
  // response and not from the clock.
  EXPECT_EQ(core::ToJson(*r), R"({"messageId":"1700000000000000000","timestampMs":1700000123456,"confirmed":true})");

  auto tasks = web_->Sent();
  // One task creates the thread and two return what the server issued, hence three tasks in two
  // batches.
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].label, "388");
  auto create = boost::json::parse(tasks[0].payload).as_object();
  // The user part of the chat JID is sent as a number, which is why a user that is not decimal
  // cannot get a thread.
  EXPECT_EQ(create.at("wa_jid").as_int64(), 100043);
  EXPECT_EQ(create.at("thread_type").as_int64(), 15);
  EXPECT_EQ(create.at("folder_type").as_int64(), 0);
  EXPECT_EQ(create.at("tam_thread_subtype").as_int64(), 0);
  EXPECT_EQ(create.at("bump_timestamp_ms").as_int64(), kNow / 1'000'000);
  // The key is read back from the payload instead of being expected as a constant. The mask below
  // keeps its low 12 bits, the only part with a fixed value here; the queue name must equal the
  // whole key.
  const int64_t key = create.at("offline_thread_key").as_int64();
  EXPECT_EQ(key & 0xFFF, 42);  // an epoch id
  EXPECT_EQ(tasks[0].queue, std::to_string(key));
  // Compares the full text as well, which fixes the order of the members and rules out extra ones.
  EXPECT_EQ(tasks[0].payload, R"({"wa_jid":100043,"offline_thread_key":)" + std::to_string(key) +
                                  R"(,"thread_type":15,"folder_type":0,"bump_timestamp_ms":1700000000000,"tam_thread_subtype":0})");
  // The issued tasks go back as they came, in order, in one batch.
  EXPECT_EQ(tasks[1].label, "601");
  EXPECT_EQ(tasks[1].queue, "q601");
  // Issued as {"a": 1} with a space and returned without it: the content is kept but the JSON is
  // written anew. The second task shows that a value may also be an array.
  EXPECT_EQ(tasks[1].payload, R"({"a":1})");
  EXPECT_EQ(tasks[2].label, "602");
  EXPECT_EQ(tasks[2].payload, "[2,3]");
  EXPECT_EQ(batches, 2);

  auto sends = e2ee_->Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].to.String(), "100043@msgr");
  EXPECT_EQ(sends[0].options.ID, "1700000000000000000");
  EXPECT_EQ(sends[0].options.MediaHandle, "");
  // The same time limit covers the thread creation, whose context is checked above, and the send
  // itself.
  EXPECT_TRUE(sends[0].ctx_has_deadline);
  EXPECT_FALSE(sends[0].metadata.has_value());
  EXPECT_EQ(sends[0].message.payload().content().messagetext().text(), "hello");
  EXPECT_FALSE(sends[0].message.has_metadata());
  EXPECT_NE(logNoTime().find(R"("messageId":"1700000000000000000","message":"sendE2EEMessage: acknowledged — confirmed")"),
            std::string::npos)
      << logNoTime();
}

TEST_F(E2EESendTest, OtherServersNeedNoThreadAndRepliesCarryMetadata) {
  // The server g.msgr is not the one-to-one server, so this send goes to the library without a
  // thread task. It also quotes a message without naming its sender.
  auto o = text("55@g.msgr", "re");
  o.e2eeReplyToId = "stanza-1";
  ASSERT_TRUE(client_->SendMessage(o).ok());
  o.e2eeChatJid = "100043@msgr";
  o.e2eeReplyToSenderJid = "100043@msgr";
  ASSERT_TRUE(client_->SendMessage(o).ok());
  EXPECT_EQ(web_->Sent().size(), 1u);  // only the one-to-one chat's thread

  auto sends = e2ee_->Sends();
  ASSERT_EQ(sends.size(), 2u);
  ASSERT_TRUE(sends[0].metadata.has_value());
  EXPECT_EQ(sends[0].metadata->quotedmessage().stanzaid(), "stanza-1");
  EXPECT_FALSE(sends[0].metadata->quotedmessage().has_participant());
  // What the host did not give stays unset in the quote; it is not filled with empty texts.
  EXPECT_FALSE(sends[0].metadata->quotedmessage().has_remotejid());
  EXPECT_EQ(sends[1].metadata->quotedmessage().participant(), "100043@msgr");
  // Two sends in the same clock tick get consecutive ids.
  EXPECT_EQ(sends[0].options.ID, "1700000000000000000");
  EXPECT_EQ(sends[1].options.ID, "1700000000000000001");
}

// Both errors leave open whether the message arrived. SendMessage therefore returns a result with
// the id and confirmed false, and only the warning in the log tells the two apart.
TEST_F(E2EESendTest, UnacknowledgedIsAnUnconfirmedSuccess) {
  struct Case {
    core::Error err;
    const char* log;
  };
  const Case cases[] = {
      {core::Error::Wrap(core::Error::New("timed out waiting for message send response"), "send 7"),
       R"("level":"warn","messageId":"%s","message":"sendE2EEMessage: send response timed out (transmitted, unacknowledged) — unconfirmed")"},
      {core::Error::Wrap(core::DeadlineExceeded(), "waiting for ack"),
       R"("level":"warn","messageId":"%s","message":"sendE2EEMessage: e2eeSendTimeout deadline exceeded before send completed — unconfirmed")"},
  };
  for (const Case& c : cases) {
    e2ee_->answer = [&](const core::Context&) -> core::Result<e2ee::client::SendResponse> { return c.err; };
    // Moves the clock past the last OTID. Otherwise the second send would get the first id plus
    // one, which is not the clock's time, and the id check below would fail.
    clock_->Advance(1ms);
    auto r = client_->SendMessage(text("100043@msgr"));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const std::string id = std::to_string(clock_->UnixNanos());
    EXPECT_EQ(r->messageId, id);
    // Without a response there is no server time, so the client's own clock supplies the
    // timestamp.
    EXPECT_EQ(r->timestampMs, clock_->UnixMillis());
    EXPECT_FALSE(r->confirmed);
    std::string want = c.log;
    // The id is known only once the clock has moved, so the table holds a placeholder that is
    // filled in here.
    want.replace(want.find("%s"), 2, id);
    EXPECT_NE(logNoTime().find(want), std::string::npos) << want << "\n" << logNoTime();
  }
}

TEST_F(E2EESendTest, TheThirtySecondDeadlineEndsASendUnderWay) {
  // The timeout is part of the environment a client is built with, so the client must be built
  // again before the new value counts.
  client_.reset();
  send_timeout_ = 50ms;
  SetUp();
  e2ee_->answer = [](const core::Context& ctx) -> core::Result<e2ee::client::SendResponse> {
    // Returns only when the context ends, so this test would hang if the send had no deadline. The
    // error returned next is then the expired deadline, which becomes an unconfirmed success.
    ctx.Wait();  // a send that waits for an acknowledgement that never comes
    return ctx.Err();
  };
  auto r = client_->SendMessage(text("100043@msgr"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->confirmed);
  EXPECT_EQ(r->messageId, "1700000000000000000");
  EXPECT_NE(logNoTime().find("e2eeSendTimeout deadline exceeded"), std::string::npos);
}

TEST_F(E2EESendTest, FailuresAndTheirLogLines) {
  // The library's other errors come back, with their class.
  e2ee_->answer = [](const core::Context&) -> core::Result<e2ee::client::SendResponse> {
    return core::Error::New("no devices for 100043@msgr");
  };
  auto r = client_->SendMessage(text("100043@msgr"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "no devices for 100043@msgr");
  // Any library error other than the two unconfirmed ones is logged as an error with this class
  // and returned with its text unchanged.
  EXPECT_NE(logNoTime().find(R"("level":"error","err_class":"PROVIDER_SEND_FAILED","message":"sendE2EEMessage: )"),
            std::string::npos)
      << logNoTime();

  // Thread creation fails: nothing is sent.
  web_->answer = [](const core::Context&, const auto&) -> core::Result<std::shared_ptr<table::LSTable>> {
    return core::Error::New("dgw: socket is not open");
  };
  // Taken after the refused send, which the fake has recorded, so the comparisons below look only
  // for further sends.
  const size_t sends = e2ee_->Sends().size();
  r = client_->SendMessage(text("100043@msgr"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "dgw: socket is not open");
  EXPECT_NE(logNoTime().find(R"("err_class":"E2EE_THREAD_UNAVAILABLE","message":"sendE2EEMessage: ensureE2EEDMCtx failed")"),
            std::string::npos);
  // A Messenger user that is not a number cannot have a thread.
  r = client_->SendMessage(text("ann@msgr"));
  ASSERT_FALSE(r.ok());
  // The failing web answer is still in place, yet the error is about the user: the number is
  // checked before the thread task goes out.
  EXPECT_EQ(r.error().Text(), "chat user \"ann\" is not a decimal number");
  EXPECT_EQ(e2ee_->Sends().size(), sends);
  // Restores the fake's normal answer, so that thread creation cannot cause the errors that
  // follow.
  web_->answer = nullptr;

  // A chat without user part.
  r = client_->SendMessage(text("@msgr"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), std::string("jid \"@msgr\" ") + kNoUser);
  EXPECT_NE(logNoTime().find(R"("level":"error","err_class":"INVALID_E2EE_CHAT_JID","message":"sendE2EEMessage: invalid E2EEChatJID")"),
            std::string::npos);

  // The chat is valid and the client connected, so the missing provider is all that stops this
  // send.
  client_->e2eeSendProvider = nullptr;
  EXPECT_EQ(client_->SendMessage(text("1@msgr")).error().Text(), "E2EE send provider unavailable");
  EXPECT_EQ(e2ee_->Sends().size(), sends);
}

TEST_F(E2EESendTest, NotConnectedBeforeAnyOTIDIsTaken) {
  e2ee_->connected = false;
  auto r = client_->SendMessage(text("100043@msgr"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "E2EE not connected");
  EXPECT_TRUE(web_->Sent().empty());
  // nextOTID gives the wanted value unless ids already taken force a higher one. Had the refused
  // send taken 1700000000000000000, asking for 1 would not return 1.
  EXPECT_EQ(client_->nextOTID(1).value(), 1);  // none was taken

  // The E2EE client stays published after a disconnect (which disconnected
  // it); connected again, it still has no session.
  client_->Disconnect();
  e2ee_->connected = true;
  r = client_->SendMessage(text("100043@msgr"));
  ASSERT_FALSE(r.ok());
  // The text differs from the first refusal, which shows that the session is checked as well as
  // the E2EE connection.
  EXPECT_EQ(r.error().Text(), "client not connected");
}

TEST_F(E2EESendTest, NoPublishedClient) {
  client_.reset();
  e2ee_ = std::make_shared<FakeE2EESender>();
  // Calls the base class directly to leave out the publishing step of this fixture's own SetUp.
  RegularClientTest::SetUp();  // connected, nothing published
  EXPECT_EQ(client_->SendMessage(text("1@msgr")).error().Text(), "E2EE not connected");
  EXPECT_EQ(client_->SendE2EEReaction("1@msgr", "m", "", "x").Text(), "E2EE not connected");
  EXPECT_EQ(client_->SendE2EETyping("1@msgr", true).Text(), "E2EE not connected");
}

TEST_F(E2EESendTest, ReactionsEditsAndUnsendsCarryTheTargetKey) {
  clock_->Advance(5ns);
  // These methods return a bare error, which converts to false when it is empty, so ASSERT_FALSE
  // means that the call succeeded.
  ASSERT_FALSE(client_->SendE2EEReaction("100043@msgr", "target-1", "100043@msgr", "\xE2\x9D\xA4"));
  // An empty sender marks the target as the user's own message, which the fromme check below
  // expects.
  ASSERT_FALSE(client_->SendE2EEReaction("100043@msgr", "target-2", "", "x"));
  ASSERT_FALSE(client_->EditE2EEMessage("100043@msgr", "target-3", "fixed"));
  ASSERT_FALSE(client_->UnsendE2EEMessage("100043@msgr", "target-4"));
  EXPECT_TRUE(web_->Sent().empty());  // no thread creation for these

  auto sends = e2ee_->Sends();
  ASSERT_EQ(sends.size(), 4u);
  // All four sends fall in one clock tick and share the id ending in 5; OTIDs would have counted
  // up from 5 to 8.
  for (const auto& s : sends) {
    EXPECT_EQ(s.to.String(), "100043@msgr");
    EXPECT_EQ(s.options.ID, "1700000000000000005");  // the time, not an OTID
    EXPECT_FALSE(s.metadata.has_value());
    EXPECT_FALSE(s.ctx_has_deadline);  // the client's current context
    EXPECT_FALSE(s.message.has_metadata());
  }
  const auto& reaction = sends[0].message.payload().content().reactionmessage();
  EXPECT_EQ(reaction.text(), "\xE2\x9D\xA4");
  EXPECT_EQ(reaction.key().id(), "target-1");
  EXPECT_EQ(reaction.key().remotejid(), "100043@msgr");
  EXPECT_FALSE(reaction.key().fromme());  // the friend's message
  EXPECT_FALSE(reaction.has_sendertimestampms());
  EXPECT_TRUE(sends[1].message.payload().content().reactionmessage().key().fromme());

  const auto& edit = sends[2].message.payload().content().editmessage();
  EXPECT_EQ(edit.key().id(), "target-3");
  EXPECT_TRUE(edit.key().fromme());
  EXPECT_EQ(edit.message().text(), "fixed");
  // In milliseconds, so the 5 ns added at the start are lost.
  EXPECT_EQ(edit.timestampms(), 1'700'000'000'000);

  // An unsend travels as application data, whereas reactions and edits are content.
  ASSERT_TRUE(sends[3].message.payload().has_applicationdata());
  const auto& revoke = sends[3].message.payload().applicationdata().revoke();
  EXPECT_EQ(revoke.key().id(), "target-4");
  EXPECT_TRUE(revoke.key().fromme());

  // The keys are read straight from the fake, so its mutex is held while they are checked; the
  // messages were already copied out through Sends().
  std::lock_guard lk(e2ee_->mu);
  ASSERT_EQ(e2ee_->keys.size(), 4u);
  ASSERT_TRUE(e2ee_->keys[0].sender.has_value());
  EXPECT_EQ(e2ee_->keys[0].sender->String(), "100043@msgr");
  // Only the first reaction named a sender. The second left it empty, and edits and unsends have
  // no parameter for it.
  for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(e2ee_->keys[i].sender.has_value()) << i;
}

TEST_F(E2EESendTest, KeyedSendFailures) {
  EXPECT_EQ(client_->SendE2EEReaction("@msgr", "m", "", "x").Text(), std::string("jid \"@msgr\" ") + kNoUser);
  // The chat is valid here, so the error comes from the sender's JID, which has to pass the same
  // parser.
  EXPECT_EQ(client_->SendE2EEReaction("1@msgr", "m", "@msgr", "x").Text(), std::string("jid \"@msgr\" ") + kNoUser);
  // "1@" has a user part, so the protocol parser's own error comes back instead of the one about
  // the missing user.
  EXPECT_EQ(client_->EditE2EEMessage("1@", "m", "t").Text(), e2ee::ParseJID("1@").error().Text());
  EXPECT_TRUE(e2ee_->Sends().empty());
  e2ee_->answer = [](const core::Context&) -> core::Result<e2ee::client::SendResponse> {
    return core::Error::New("timed out waiting for message send response");
  };
  // No unconfirmed result here: the library's error is the answer.
  EXPECT_EQ(client_->UnsendE2EEMessage("1@msgr", "m").Text(), "timed out waiting for message send response");
  e2ee_->connected = false;
  // The timeout answer is still set, so this text shows that the connection is checked before the
  // library is asked.
  EXPECT_EQ(client_->EditE2EEMessage("1@msgr", "m", "t").Text(), "E2EE not connected");
  EXPECT_EQ(client_->UnsendE2EEMessage("1@msgr", "m").Text(), "E2EE not connected");
}

TEST_F(E2EESendTest, TypingStatesWithAContextThatNeverEnds) {
  ASSERT_FALSE(client_->SendE2EETyping("100043@msgr", true));
  ASSERT_FALSE(client_->SendE2EETyping("100043@msgr", false));
  client_->Disconnect();  // the session's context ends; typing's does not
  // The disconnect took the fake offline as well. It is put back online so that the next call
  // tests the context and does not stop at the connection check.
  e2ee_->connected = true;
  ASSERT_FALSE(client_->SendE2EETyping("100043@msgr", true));
  // The library is still asked and then refuses, so this call is recorded like the successful
  // ones.
  e2ee_->presence_error = core::Error::New("client is not connected");
  EXPECT_EQ(client_->SendE2EETyping("100043@msgr", false).Text(), "client is not connected");
  EXPECT_EQ(client_->SendE2EETyping("@msgr", false).Text(), std::string("jid \"@msgr\" ") + kNoUser);

  std::lock_guard lk(e2ee_->mu);
  // Five calls but four records: the JID without a user part is refused before the library is
  // asked.
  ASSERT_EQ(e2ee_->presences.size(), 4u);
  const char* want[] = {"composing", "paused", "composing", "paused"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(e2ee_->presences[i].state, want[i]);
    EXPECT_EQ(e2ee_->presences[i].media, "");
    EXPECT_EQ(e2ee_->presences[i].chat.String(), "100043@msgr");
    // This also holds for the last two records, made after the disconnect; a context tied to the
    // session would have been done by then.
    EXPECT_FALSE(e2ee_->presences[i].ctx_done);
    EXPECT_FALSE(e2ee_->presences[i].ctx_has_deadline);
  }
}

// The provider bound at construction sends through the published client.
TEST_F(E2EESendTest, ProviderBoundToThePublishedClient) {
  pb::ConsumerApplication m = buildE2EETextMessage("x");
  e2ee::client::SendOptions o;
  o.ID = "id-1";
  o.MediaHandle = "h";
  // Calls the provider directly, without SendMessage's thread creation or OTID, so the options
  // must arrive just as they were passed. The two zeros in the JID do not show in its text form,
  // which is 9@msgr.
  auto r = client_->e2eeSendProvider(core::Context::Background(), e2ee::JID{"9", 0, 0, "msgr"}, m, nullptr, o);
  ASSERT_TRUE(r.ok());
  // The fake's response comes back through the provider, including the server time that confirmed
  // sends report.
  EXPECT_EQ(r->ServerTimestampMs, e2ee_->server_ts);
  auto sends = e2ee_->Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].options.MediaHandle, "h");
  EXPECT_EQ(sends[0].to.String(), "9@msgr");
}

}  // namespace
}  // namespace corvane::bridge::testing
