// Sends and history reads of the account client through the real web
// client, against the scriptable LightSpeed peer on loopback: the task
// batches the server receives and the answers it gives.
#include <boost/json.hpp>

#include "bridge/client.h"
#include "bridge/fake_web_client.h"
#include "corvane/client/client_fixture.h"
#include "support/lightspeed_payload.h"

namespace corvane::bridge::testing {
namespace {

using namespace std::chrono_literals;

// The session side of a web client stays the stand-in; tasks, readiness and
// cursors go to the real web client.
class PeerWebClient : public FakeWebClient {
 public:
  // Only a reference to the real client is kept, so that client has to outlive this object.
  PeerWebClient(std::shared_ptr<Shared> shared, client::Client& real) : FakeWebClient(std::move(shared)), real_(real) {}
  core::Error WaitUntilCanSendMessages(const core::Context& ctx, core::Duration limit) override {
    return real_.WaitUntilCanSendMessages(ctx, limit);
  }
  core::Result<std::shared_ptr<table::LSTable>> ExecuteTasks(const core::Context& ctx,
                                                             const std::vector<socket::Task*>& tasks) override {
    return real_.ExecuteTasks(ctx, tasks);
  }
  core::Error ExecuteStatelessTask(const core::Context& ctx, socket::Task& task) override {
    return real_.ExecuteStatelessTask(ctx, task);
  }

 private:
  client::Client& real_;
};

// Turns a list of calls into the answer the peer sends: the encoded envelope together with the
// procedures it uses.
testsupport::LSAnswer answerOf(const std::string& calls_json) {
  auto calls = corvane::testing::ParseLSCalls(calls_json);
  EXPECT_TRUE(calls.ok());
  auto p = corvane::testing::BuildLSPayload(*calls);
  EXPECT_TRUE(p.ok()) << p.error().Text();
  return {p->envelope, p->procedures};
}

// The envelope's payload is itself JSON text and has to be parsed before its task list can be
// read. The task's own `payload` field is a string of JSON once more, which callers parse
// separately. A batch without tasks throws here.
boost::json::object firstTask(const testsupport::LSRequestSeen& r) {
  auto batch = boost::json::parse(r.envelope.payload).as_object();
  return batch.at("tasks").as_array().at(0).as_object();
}

class RegularPeerTest : public client::testing_support::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // The base fixture has to be set up first, since it supplies the connected client. The factory
    // below uses this pointer when it runs, so it must be set before bridge_->Connect().
    real_ = &Connected();
    api::ClientConfig cfg;
    cfg.cookies = {{"xs", "session"}, {"c_user", "100001"}};
    cfg.platform = "facebook";
    cfg.e2eeMemoryOnly = true;
    cfg.logLevel = "info";
    ClientEnvironment env;
    env.log_sink = bridge_log_;
    env.send_ready_timeout = 2s;
    env.web_client_factory = [this](WebClientOptions) -> core::Result<std::unique_ptr<WebClient>> {
      return std::unique_ptr<WebClient>(new PeerWebClient(shared_, *real_));
    };
    auto c = Client::NewClient(cfg, std::move(env));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    bridge_ = *c;
    ASSERT_TRUE(bridge_->Connect().ok());
  }
  void TearDown() override {
    // The account client goes first because its web client refers to the real one, which belongs
    // to the base fixture.
    if (bridge_) bridge_->Close();
    ClientFixture::TearDown();
  }

  client::Client* real_ = nullptr;
  std::shared_ptr<FakeWebClient::Shared> shared_ = std::make_shared<FakeWebClient::Shared>();
  std::shared_ptr<corvane::testing::CaptureSink> bridge_log_ = std::make_shared<corvane::testing::CaptureSink>();
  std::shared_ptr<Client> bridge_;
};

// Two sends take the two branches of one script: the first is confirmed by a replacement row, the
// second gets a procedure call in place of that row. Both count as successful calls.
TEST_F(RegularPeerTest, ConfirmedAndUnconfirmedSends) {
  peer_.SetScript({[](const testsupport::LSRequestSeen& r) -> std::optional<testsupport::LSAnswer> {
                     auto task = firstTask(r);
                     auto payload = boost::json::parse(task.at("payload").as_string()).as_object();
                     // The client makes up the OTID, so the script has to read it from the request
                     // and put it in the answer; without it the answer could not be tied to this
                     // send.
                     std::string otid(payload.at("otid").as_string());
                     if (payload.at("text").as_string() == "refused") {
                       // The thread moved to end-to-end encryption.
                       testsupport::LSAnswer a = answerOf("[]");
                       // The step is written by hand as JSON and names the procedure together with
                       // the OTID. The name is listed in `sp` as well.
                       a.payload = R"({"name":null,"step":[1,[5,"cutoverHandleInvalidSendToOpen","x",")" + otid +
                                   R"("]]})";
                       a.sp = {"cutoverHandleInvalidSendToOpen"};
                       return a;
                     }
                     // The replacement row pairs the OTID with the server's message id, which the
                     // caller then gets as `messageId`.
                     return answerOf(R"([["replaceOptimsiticMessage",{"OfflineThreadingId":")" + otid +
                                     R"(","MessageId":"mid.$srv1"}]])");
                   },
                   testsupport::DefaultLSScript().answer_sync});

  api::SendMessageOptions o;
  o.threadId = 5;
  o.text = "hello";
  o.mentionIds = {7};
  o.mentionOffsets = {0};
  o.mentionLengths = {5};
  auto r = bridge_->SendMessage(o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->messageId, "mid.$srv1");
  EXPECT_TRUE(r->confirmed);

  // Task batches before the send (the initial thread fetch) are skipped.
  boost::json::object task;
  // Looks at up to eight batches and stops at the first whose task has label 46. `task` stays
  // empty until then, which makes it the loop's condition as well as its result.
  for (int i = 0; i < 8 && !task.contains("label"); ++i) {
    auto seen = peer_.NextRequest(3);
    ASSERT_TRUE(seen.ok()) << seen.error().Text();
    auto first = firstTask(*seen);
    if (first.at("label").as_string() == "46") task = first;
  }
  ASSERT_TRUE(task.contains("label")) << "no send task reached the server";
  EXPECT_EQ(task.at("label").as_string(), "46");
  EXPECT_EQ(task.at("queue_name").as_string(), "5");
  std::string payload(task.at("payload").as_string());
  auto otid_at = payload.find(R"("otid":")");
  ASSERT_NE(otid_at, std::string::npos);
  // The OTID differs from run to run, so its value is replaced by N before comparing. The 8 is the
  // length of the searched text, `"otid":"`, so the replacement starts right after the opening
  // quote and ends before the next one.
  payload.replace(otid_at + 8, payload.find('"', otid_at + 8) - otid_at - 8, "N");
  EXPECT_EQ(payload, R"({"thread_id":5,"otid":"N","source":65537,"send_type":1,"sync_group":1,)"
                     R"("mention_data":{"mention_ids":"7","mention_offsets":"0","mention_lengths":"5","mention_types":"p"},)"
                     R"("text":"hello","skip_url_preview_gen":0,"text_has_links":0,"multitab_env":0})");

  // This text selects the other branch of the script. The options are otherwise reused, with the
  // mentions removed.
  o.text = "refused";
  o.mentionIds.clear();
  r = bridge_->SendMessage(o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // With no replacement row there is no message id to give. The call still succeeds, and only
  // `confirmed` tells the caller.
  EXPECT_FALSE(r->confirmed);
  EXPECT_EQ(r->messageId, "");
}

// The payload holds one task at its top level rather than a list of tasks, so it is compared as a
// whole and firstTask() is not used. The inner quotes are escaped because the task's payload is
// JSON inside JSON.
TEST_F(RegularPeerTest, TypingIsAStatelessTask) {
  ASSERT_FALSE(bridge_->SendTypingIndicator(5, true, true, 2));
  auto seen = peer_.NextRequest(4);
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->envelope.payload,
            R"({"label":"3","payload":"{\"thread_key\":5,\"is_group_thread\":1,\"is_typing\":1,\"attribution\":0,)"
            R"(\"sync_group\":1,\"thread_type\":2}","version":"7890123"})");
}

TEST_F(RegularPeerTest, TwoPageHistory) {
  // No fake clock is given to this account client, so the page times are taken relative to the
  // real time.
  const int64_t t = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  // Shared between the test and the script, so copies of the lambda go on counting together. It is
  // atomic so that the peer may call the script from another thread.
  auto pages = std::make_shared<std::atomic<int>>(0);
  peer_.SetScript({[t, pages](const testsupport::LSRequestSeen&) -> std::optional<testsupport::LSAnswer> {
                     int n = (*pages)++;
                     // Each page covers one second and lies ten seconds before the previous one:
                     // page 0 spans t-2000 to t-1000, page 1 spans t-12000 to t-11000. Its single
                     // message sits at the lower end. Only page 0 claims that more lies before it,
                     // so reading has to stop after page 1.
                     int64_t max = t - 1000 - n * 10'000, min = max - 1000;
                     std::string id = "h" + std::to_string(n);
                     return answerOf(
                         R"([["insertNewMessageRange",{"ThreadKey":5,"MinTimestampMs":)" + std::to_string(min) +
                         R"(,"MaxTimestampMs":)" + std::to_string(max) + R"(,"MinMessageId":")" + id +
                         R"(","HasMoreBefore":)" + (n == 0 ? "true" : "false") +
                         R"(}],["upsertMessage",{"MessageId":")" + id + R"(","ThreadKey":5,"TimestampMs":)" +
                         std::to_string(min) + "}]]");
                   },
                   testsupport::DefaultLSScript().answer_sync});
  // The start is one hour before `t`, far older than both pages, so the end of the thread is
  // reached before this bound.
  auto r = bridge_->ReadThreadHistory({5, t - 3'600'000, 100, 3, 5000, true});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->coverage.stop, "END_OF_THREAD");
  EXPECT_EQ(r->coverage.pages, 2);
  ASSERT_EQ(r->messages.size(), 2u);
  // The pages arrive newest first, but the result is in ascending time: h1 at t-12000 comes before
  // h0 at t-2000.
  EXPECT_EQ(r->messages[0].id, "h1");
  EXPECT_EQ(r->messages[1].id, "h0");
}

}  // namespace
}  // namespace corvane::bridge::testing
