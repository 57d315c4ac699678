// The inbound media probes over rows captured from the page's initial table
// (and E2EE messages) in diagnostic mode, with their locators fetched from a
// loopback HTTPS server through the endpoint override.
#include <gtest/gtest.h>

#include "bridge/client.h"
#include "bridge/fake_web_client.h"
#include "bridge/regular_fixture.h"
#include "support/https_server.h"
#include "support/test_ca.h"

#include <boost/json.hpp>

namespace corvane::bridge::testing {
namespace {

using testsupport::TestHttpsServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

constexpr int64_t kFriend = 100077;
// The eight-byte PNG signature followed by plain text. It is not a decodable picture, yet the
// probes accept it as image bytes, so what counts is how the content begins.
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";

// The least a published E2EE client needs for the probe to get past its connection check. It
// delivers no messages; the test adds captured rows by hand.
class ConnectedE2EE : public E2EEClient {
 public:
  bool IsConnected() const override { return true; }
  void Disconnect() override {}
};

// A test calls start() with the rows of the initial table and then probe() or a client method. The
// test and the fake web client share web_, so a test can still change its upload and answer hooks
// after connecting.
class MediaProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Matches on the path alone. The links name a CDN host, but the endpoint override brings the
    // requests here.
    server_.SetHandler([](const TestRequest& r) -> TestResponse {
      if (r.Path() == "/p/pic.png") return {200, {{"content-type", "image/png"}}, kPNG};
      if (r.Path() == "/p/page.html") return {200, {{"content-type", "text/html"}}, "<!DOCTYPE html><p>hi</p>"};
      return {404, {}, "no"};
    });
  }
  // Returns void because the ASSERT macros leave the function with a plain return.
  void start(bool diagnostic, const std::string& calls_json) {
    // Has to happen before Connect(), as these rows stand for the page's initial table.
    web_->tables = TableOf(calls_json);
    api::ClientConfig cfg;
    // c_user makes 100042 the account's own id, which is why the rows below use it for messages
    // sent by the account itself.
    cfg.cookies = {{"xs", "s"}, {"c_user", "100042"}};
    cfg.platform = "messenger";
    cfg.e2eeMemoryOnly = true;
    cfg.diagnosticMode = diagnostic;
    // Sends requests to the loopback server, and supplies the test CA so that its HTTPS
    // certificate can be verified.
    cfg.endpointOverride = api::EndpointOverride{server_.HostPort(), testsupport::TestCA::Get().ca_cert_pem};
    ClientEnvironment env;
    env.log_sink = std::make_shared<corvane::testing::CaptureSink>();
    // Applies when the E2EE probe finds no sample and waits for one; a short wait keeps those
    // checks quick.
    env.e2ee_probe_wait = std::chrono::milliseconds(200);
    // Wraps the shared state in a new FakeWebClient for the client to own. The state itself stays
    // with the fixture.
    env.web_client_factory = [this](WebClientOptions) -> core::Result<std::unique_ptr<WebClient>> {
      return std::unique_ptr<WebClient>(new FakeWebClient(web_));
    };
    auto c = Client::NewClient(cfg, std::move(env));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = *c;
    ASSERT_TRUE(client_->Connect().ok());
  }
  // Folds an outcome into one pair for easy comparison. An error goes into the first half with the
  // prefix "error: " and leaves the second half empty.
  std::pair<std::string, std::string> probe(int64_t thread, const std::string& sender) {
    auto r = client_->DiagnoseInboundMediaCapability(thread, sender);
    if (!r.ok()) return {"error: " + r.error().Text(), ""};
    return {r->inboundClass, r->pointerClass};
  }

  // Members are destroyed in reverse order, so the fixture lets go of the client before the server
  // it talks to goes away.
  TestHttpsServer server_;
  std::shared_ptr<FakeWebClient::Shared> web_ = std::make_shared<FakeWebClient::Shared>();
  std::shared_ptr<Client> client_;
};

// The host is a subdomain of a trusted media domain, as a real locator would have, and the /p/
// path is what the server's handler looks for.
std::string pic(const std::string& name) { return "https://scontent.xx.fbcdn.net/p/" + name; }

// Each message row is followed by its attachment row with the same MessageId, and timestamps rise
// down the list. In thread 8 the newest message, m4, is the account's own, so a probe for the
// friend has to settle on m3.
std::string calls() {
  // Thread 7: the friend's newest image serves a web page; an older one a
  // picture. Thread 8: a GIF with a playable URL, and a message from the
  // account itself. Thread 9: an image without any locator.
  return R"([
    ["insertMessage", {"MessageId":"m1","ThreadKey":7,"SenderId":100077,"TimestampMs":1000,"Text":""}],
    ["insertBlobAttachment", {"MessageId":"m1","ThreadKey":7,"AttachmentType":2,"PreviewUrl":")" + pic("pic.png") + R"("}],
    ["insertMessage", {"MessageId":"m2","ThreadKey":7,"SenderId":100077,"TimestampMs":2000,"Text":""}],
    ["insertBlobAttachment", {"MessageId":"m2","ThreadKey":7,"AttachmentType":8,"PreviewUrlLarge":")" + pic("page.html") + R"("}],
    ["insertMessage", {"MessageId":"m3","ThreadKey":8,"SenderId":100077,"TimestampMs":3000,"Text":""}],
    ["insertBlobAttachment", {"MessageId":"m3","ThreadKey":8,"AttachmentType":3,"PlayableUrlFallback":")" + pic("pic.png") + R"(","PreviewUrl":")" + pic("page.html") + R"("}],
    ["insertMessage", {"MessageId":"m4","ThreadKey":8,"SenderId":100042,"TimestampMs":4000,"Text":""}],
    ["insertBlobAttachment", {"MessageId":"m4","ThreadKey":8,"AttachmentType":2,"PreviewUrl":")" + pic("page.html") + R"("}],
    ["insertMessage", {"MessageId":"m5","ThreadKey":9,"SenderId":100077,"TimestampMs":5000,"Text":""}],
    ["insertBlobAttachment", {"MessageId":"m5","ThreadKey":9,"AttachmentType":2}],
    ["insertMessage", {"MessageId":"m6","ThreadKey":10,"SenderId":100077,"TimestampMs":6000,"Text":""}],
    ["insertBlobAttachment", {"MessageId":"m6","ThreadKey":10,"AttachmentType":4,"PlayableUrl":")" + pic("pic.png") + R"("}]
  ])";
}

TEST_F(MediaProbeTest, InboundProbeClassifiesTheNewestCapturedSample) {
  start(true, calls());
  using P = std::pair<std::string, std::string>;
  // The page answers with status 200, but its content is not an image, so the locator counts as
  // unfetchable. The probe does not fall back to m1, which would have worked.
  EXPECT_EQ(probe(7, "100077"), (P{"LOCATOR_UNFETCHABLE", "PREVIEW_ONLY"}));  // m2, the newer, is a web page
  // The GIF's preview link leads to the web page and its playable link to the picture. Getting
  // image bytes shows that the playable link was chosen.
  EXPECT_EQ(probe(8, "100077"), (P{"BOUNDED_IMAGE_BYTES", "URL"}));
  EXPECT_EQ(probe(9, "100077"), (P{"IMAGE_NO_LOCATOR", "NONE"}));
  EXPECT_EQ(probe(10, "100077"), (P{"NO_SAMPLE", "NONE"}));  // a video is not captured
  EXPECT_EQ(probe(7, "100078"), (P{"NO_SAMPLE", "NONE"}));
  // Zero, text, the account's own id, an empty string and a fraction are all refused. Thread 7
  // does hold samples, so the error comes from the id and not from a lack of rows.
  for (const char* bad : {"0", "abc", "100042", "", "1.5"}) {
    EXPECT_EQ(probe(7, bad).first, "error: invalid expected sender id") << bad;
  }
}

TEST_F(MediaProbeTest, CapturedPreviewOnlyImageThatIsAPicture) {
  start(true, R"([["insertMessage", {"MessageId":"m1","ThreadKey":7,"SenderId":100077,"TimestampMs":1000,"Text":""}],
    ["insertBlobAttachment", {"MessageId":"m1","ThreadKey":7,"AttachmentType":2,"PreviewUrl":")" + pic("pic.png") + R"("}]])");
  // A leading plus is accepted and means the same id. The single link is a preview, so the pointer
  // class stays PREVIEW_ONLY even though the fetch succeeds.
  EXPECT_EQ(probe(7, "+100077"), (std::pair<std::string, std::string>{"BOUNDED_IMAGE_BYTES", "PREVIEW_ONLY"}));
}

TEST_F(MediaProbeTest, NothingIsCapturedOutsideDiagnosticMode) {
  // Uses the same rows as the first test, where thread 8 gave BOUNDED_IMAGE_BYTES, so the mode is
  // what makes the difference.
  start(false, calls());
  EXPECT_EQ(probe(8, "100077"), (std::pair<std::string, std::string>{"NO_SAMPLE", "NONE"}));
}

TEST_F(MediaProbeTest, E2EEProbeOnCapturedRows) {
  start(true, "[]");
  auto no_e2ee = client_->DiagnoseE2EEInboundMediaCapability("100077");
  ASSERT_FALSE(no_e2ee.ok());
  EXPECT_EQ(no_e2ee.error().Text(), "E2EE not connected");
  // Still without an E2EE client, yet the id error is reported: the peer id is checked before the
  // connection.
  EXPECT_EQ(client_->DiagnoseE2EEInboundMediaCapability("0").error().Text(), "invalid expected peer id");
  EXPECT_EQ(client_->DiagnoseE2EEInboundMediaCapability("100042").error().Text(), "invalid expected peer id");

  auto session = client_->activeSession();
  // The client is published for the session that Connect() created.
  ASSERT_TRUE(client_->publishE2EEClient(session, std::make_shared<ConnectedE2EE>()));
  // Merges class and error text, so that an unexpected error shows up in the comparison.
  auto classOf = [&](const std::string& peer) {
    auto r = client_->DiagnoseE2EEInboundMediaCapability(peer);
    return r.ok() ? r->inboundClass : r.error().Text();
  };
  EXPECT_EQ(classOf("100077"), "NO_SAMPLE");  // after the (shortened) wait

  Attachment no_locator;
  no_locator.type = "image";
  // The second JID carries a ":3" part after the user number and still matches peer 100077.
  client_->captureDiagnosticE2EEMedia("100077@msgr", "100077:3@msgr", "e1", 10, {no_locator});
  EXPECT_EQ(classOf("100077"), "IMAGE_NO_LOCATOR");
  Attachment big = no_locator;
  big.directPath = "/v/t62/x";
  big.mediaKey = core::Bytes(32, 1);
  big.mediaSha256 = core::Bytes(32, 2);
  // One byte more than 5 * 1024 * 1024 = 5242880. Unlike no_locator this row has a path, key and
  // hash, so it is classed by whether it can be fetched and not as lacking a locator.
  big.fileSize = 5242881;
  client_->captureDiagnosticE2EEMedia("100077@msgr", "100077@msgr", "e2", 20, {big});
  // The answer changes from IMAGE_NO_LOCATOR because e2 has the higher timestamp, 20 against 10.
  EXPECT_EQ(classOf("100077"), "LOCATOR_UNFETCHABLE");
  // Other chats, senders, JIDs without a numeric user and non-images are
  // not samples of this peer.
  Attachment video = big;
  video.type = "video";
  // Were e3 or e4 taken as a sample, it would be the newest and the class would turn back into
  // IMAGE_NO_LOCATOR. The unchanged answer below shows that both are passed over.
  client_->captureDiagnosticE2EEMedia("100078@msgr", "100078@msgr", "e3", 30, {no_locator});
  client_->captureDiagnosticE2EEMedia("abc@msgr", "100077@msgr", "e4", 40, {no_locator});
  client_->captureDiagnosticE2EEMedia("100077@msgr", "100077@msgr", "e5", 50, {video});
  EXPECT_EQ(classOf("100077"), "LOCATOR_UNFETCHABLE");
  // The newest 64 rows are kept: 64 more rows of another peer push the
  // samples of this one out.
  for (int i = 0; i < 64; ++i) {
    client_->captureDiagnosticE2EEMedia("100079@msgr", "100079@msgr", "f" + std::to_string(i), 100 + i, {big});
  }
  EXPECT_EQ(classOf("100077"), "NO_SAMPLE");
  EXPECT_EQ(classOf("100079"), "LOCATOR_UNFETCHABLE");
}

// The regular probe: upload, send, read-back and fetch of the locator.
TEST_F(MediaProbeTest, RegularProbeFollowsUploadSendAndReadBack) {
  start(false, "[]");
  std::vector<httpclient::MercuryUploadMedia> uploads;
  // Steers the fake upload: a positive value is returned as the image id, 0 gives a response
  // without a usable id, and a negative value makes the upload itself fail.
  int64_t upload_id = 555;
  web_->upload = [&](int64_t thread, const httpclient::MercuryUploadMedia& m)
      -> core::Result<httpclient::MercuryUploadResponse> {
    EXPECT_EQ(thread, 7);
    uploads.push_back(m);
    if (upload_id < 0) return core::Error::New("error in mercury upload: 1357004: no");
    httpclient::MercuryUploadResponse r;
    r.Payload.RealMetadata.ImageID.value = upload_id;
    return r;
  };
  // The send is confirmed as "mid.d"; the fetch answers the message with
  // the attachment `locator` (none: a message without attachments).
  std::string locator = pic("pic.png");
  bool confirm = true, fetch_fails = false, fetch_finds = true;
  // Serves both requests of the probe. A payload with an "otid" is the send; anything else is
  // treated as the read-back.
  web_->answer = [&](const core::Context&, const std::vector<FakeWebClient::Shared::SentTask>& batch)
      -> core::Result<std::shared_ptr<table::LSTable>> {
    auto p = boost::json::parse(batch[0].payload).as_object();
    if (p.contains("otid")) {
      // The id from the upload has to reappear in the send, which ties the two steps together.
      EXPECT_EQ(boost::json::serialize(p.at("attachment_fbids")), "[555]");
      EXPECT_EQ(p.at("text").as_string(), "Messenger media diagnostic");
      EXPECT_EQ(p.at("send_type").as_int64(), 3);
      // An empty table is a reply without a confirmation. The message may or may not have gone
      // out, which the probe reports as POSSIBLE.
      if (!confirm) return std::make_shared<table::LSTable>();
      // Echoes the otid of the request, so the client can match the confirmation to its own send
      // and learn the final id "mid.d".
      return TableOf(R"([["replaceOptimsiticMessage", {"OfflineThreadingId":")" +
                     std::string(p.at("otid").as_string()) + R"(","MessageId":"mid.d"}]])");
    }
    if (fetch_fails) return core::Error::New("dgw: socket is not open");
    // With fetch_finds off, the reply holds a message with the same text but the id "mid.x". The
    // probe must answer NOT_FOUND, so matching goes by id and not by text.
    std::string calls = R"([["insertMessage", {"MessageId":")" + std::string(fetch_finds ? "mid.d" : "mid.x") +
                        R"(","ThreadKey":7,"SenderId":100042,"TimestampMs":1000,"Text":"Messenger media diagnostic"}])";
    if (!locator.empty()) {
      calls += R"(,["insertBlobAttachment", {"MessageId":"mid.d","ThreadKey":7,"AttachmentType":2,"PreviewUrl":")" +
               locator + R"("}])";
    }
    return TableOf(calls + "]");
  };
  // Every call runs the whole probe again, so uploads grows by one each time.
  auto classes = [&] {
    auto r = client_->DiagnoseRegularMedia(7);
    return r.ok() ? core::ToJson(*r) : r.error().Text();
  };
  // Builds the expected JSON by hand; the order of the four members has to match the serializer.
  auto words = [](const char* up, const char* effect, const char* readback, const char* pointer) {
    return std::string(R"({"uploadClass":")") + up + R"(","effectClass":")" + effect + R"(","readbackClass":")" +
           readback + R"(","pointerClass":")" + pointer + "\"}";
  };
  // The message conversion gives an image its preview link as `url`.
  EXPECT_EQ(classes(), words("ACCEPTED", "ACKNOWLEDGED", "ID_EXACT_ATTACHMENT_FETCHABLE", "URL"));
  // Checked right after the first run, while the list still holds a single entry.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Filename, "messenger-media-diagnostic.png");
  EXPECT_EQ(uploads[0].MimeType, "image/png");
  EXPECT_EQ(uploads[0].MediaData.size(), 68u);
  EXPECT_EQ(sniffImageContentType(uploads[0].MediaData), "image/png");
  EXPECT_FALSE(uploads[0].IsVoiceClip);

  // From here the switches are changed one after another and not reset. Each later one stops the
  // probe at an earlier step, which hides the ones set before: once confirm is false the read-back
  // is NOT_RUN, although fetch_fails is still true.
  locator = pic("page.html");
  EXPECT_EQ(classes(), words("ACCEPTED", "ACKNOWLEDGED", "ID_EXACT_ATTACHMENT_UNFETCHABLE", "URL"));
  locator.clear();
  EXPECT_EQ(classes(), words("ACCEPTED", "ACKNOWLEDGED", "ID_EXACT_NO_ATTACHMENT", "NONE"));
  fetch_finds = false;
  EXPECT_EQ(classes(), words("ACCEPTED", "ACKNOWLEDGED", "NOT_FOUND", "NONE"));
  fetch_fails = true;
  EXPECT_EQ(classes(), words("ACCEPTED", "ACKNOWLEDGED", "READBACK_FAILED", "NONE"));
  confirm = false;
  EXPECT_EQ(classes(), words("ACCEPTED", "POSSIBLE", "NOT_RUN", "NONE"));
  // The upload call succeeds here, but an image id of 0 counts as a rejection. Nothing is sent in
  // that case, so the check for [555] in the answer hook is not reached.
  upload_id = 0;
  EXPECT_EQ(classes(), words("REJECTED", "PRE_REMOTE_FAILURE", "NOT_RUN", "NONE"));
  upload_id = -1;
  EXPECT_EQ(classes(), words("REJECTED", "PRE_REMOTE_FAILURE", "NOT_RUN", "NONE"));
}

}  // namespace
}  // namespace corvane::bridge::testing
