// The media methods of the bridge binary against the local Meta simulator:
// bounded and full downloads from its CDN (through the endpoint override),
// image and file sends through its Mercury upload endpoint, and the media
// diagnostics.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "host/pipe_io.h"
#include "metasim/simulator.h"

namespace corvane::host::testing {
namespace {

using metasim::MediaObject;
using metasim::UploadAnswer;

// Checks the bridge's media requests largely by comparing whole response lines as text, so member
// order and nulls count as much as the values. A test first prepares the simulator, with Put for
// objects to download or ScriptUpload for the answers to uploads, then sends a request through
// call() and looks at the response and at the uploads recorded. SetUp has already created the
// client, which is enough for downloads; the tests that send media run connect() first.
constexpr int64_t k5MiB = 5 * 1024 * 1024;
// Only the first eight bytes belong to the PNG format. The downloads below accept it as a picture,
// so the content after the signature does not have to decode.
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n", 8) + "rest of a picture";
const std::string kPDF = "%PDF-1.7\n1 0 obj\n";

// `params` is inserted as raw JSON, which is why connect can pass the word null.
std::string request(uint64_t id, const std::string& method, const std::string& params) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params + "}";
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// ToJson supplies the quotes and the escaping of the URL, so none are written around it here.
std::string regular(const std::string& url, int64_t max = k5MiB) {
  return R"({"maxBytes":)" + std::to_string(max) + R"(,"pointer":{"kind":"REGULAR","url":)" + core::ToJson(url) + "}}";
}

// Each test has its own simulator and bridge, so request ids start over and can be written as
// plain numbers in the expected lines.
class BridgeMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = metasim::Simulator::Start();
    ASSERT_TRUE(sim.ok()) << sim.error().Text();
    sim_ = std::move(*sim);
    bridge_.emplace(CORVANE_BRIDGE_BINARY);
    ASSERT_TRUE(bridge_->Started());
    std::string params = sim_->NewClientParams();
    // Short media and retry bounds, so stalls and retries cost little.
    const std::string key = R"("endpointOverride":{)";
    // The new members go directly after the opening brace and end in a comma, so the object must
    // already hold at least one member. The 1500 ms limit is well below the five-second stalls
    // used later, so the bridge gives up first.
    params.replace(params.find(key), key.size(), key + R"("mediaTimeoutMs":1500,"mercuryRetryStepMs":20,)");
    bridge_->Send(request(1, "newClient", params));
    ASSERT_EQ(response(1), R"({"id":1,"ok":true,"data":{"ready":true}})");
  }
  void TearDown() override {
    if (sim_) EXPECT_EQ(sim_->Violations(), std::vector<std::string>{});
  }

  // Reads lines until one starts with this id and drops the others. The 20 seconds cover the whole
  // search, not each line.
  std::string response(uint64_t id) {
    // The comma belongs to the prefix: without it the search for id 1 would also accept a line
    // with id 10.
    const std::string head = "{\"id\":" + std::to_string(id) + ",";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto line = bridge_->Next(left);
      if (!line) break;
      if (line->rfind(head, 0) == 0) return *line;
    }
    // Returned as text instead of failing here, so the caller's comparison fails and shows which
    // id went unanswered.
    return "<no response " + std::to_string(id) + ">";
  }
  std::string call(const std::string& method, const std::string& params) {
    // Advances the counter, so a test that needs the id for its expected line has to read next_id_
    // beforehand.
    const uint64_t id = next_id_++;
    bridge_->Send(request(id, method, params));
    return response(id);
  }
  std::string failure(uint64_t id) { return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"BRIDGE_ERROR\"}"; }

  // Takes up one id, so the first call after it is number 3. It returns only when the simulator
  // has seen the database stream, so sends do not race the connection.
  void connect() {
    const std::string connected = call("connect", "null");
    ASSERT_TRUE(contains(connected, R"("ok":true)")) << connected;
    ASSERT_TRUE(sim_->WaitDatabaseStream(1));
  }

  std::unique_ptr<metasim::Simulator> sim_;
  std::optional<ChildBridge> bridge_;
  // SetUp used id 1 for newClient.
  uint64_t next_id_ = 2;
};

TEST_F(BridgeMedia, BoundedDownloadAnswersEveryOutcomeAsAResult) {
  auto& cdn = sim_->Media();
  const std::string png = cdn.Put("a.png", {kPNG, "image/png"});
  // Padding fills the picture up to exactly 5242880 bytes, the largest body that is accepted.
  const std::string exact = cdn.Put("exact.png", {kPNG + std::string(k5MiB - kPNG.size(), 'x'), "image/png"});
  // One byte over the limit and without a declared length, so the excess can only be found by
  // counting: the result reports 5242881 observed bytes and null as declared.
  MediaObject unbounded{kPNG + std::string(k5MiB + 1 - kPNG.size(), 'x'), "image/png"};
  unbounded.no_length = true;  // read until the server closes
  const std::string over = cdn.Put("over.png", unbounded);
  MediaObject declared{kPNG, "image/png"};
  // The mirror case: the body is tiny but the header claims 5242881 bytes, so it is refused with 0
  // bytes observed.
  declared.declared_length = k5MiB + 1;
  declared.stall = std::chrono::seconds(5);  // never sends the rest: only the head may be read
  const std::string lie = cdn.Put("declared.png", declared);
  MediaObject cut{kPNG + std::string(1000, 'x'), "image/png"};
  // The connection ends after 100 of the 1025 bytes.
  cut.cut_after = 100;
  const std::string cut_url = cdn.Put("cut.png", cut);
  MediaObject stalled{kPNG, "image/png"};
  // Promises 1000 bytes, has far fewer and then stalls, so the download must end by the bridge's
  // own time limit.
  stalled.declared_length = 1000;
  stalled.stall = std::chrono::seconds(5);
  const std::string stall_url = cdn.Put("stall.png", stalled);
  const std::string pdf = cdn.Put("doc.pdf", {kPDF, "application/pdf"});
  // Chains of four and five redirects ending at the picture.
  std::string four, five, previous = png;
  // Each hop points to the one before it and hop1 points to the picture. Starting at hop4
  // therefore takes four redirects, which is still allowed, and starting at hop5 takes five, which
  // fails as TRANSPORT.
  for (int i = 1; i <= 5; ++i) {
    MediaObject hop;
    hop.redirect_to = previous;
    previous = cdn.Put("hop" + std::to_string(i), hop);
    if (i == 4) four = previous;
    if (i == 5) five = previous;
  }
  const std::string png_b64 = core::Base64Encode(kPNG);
  const std::string n = std::to_string(kPNG.size());
  // The path of the picture stored first, joined by hand with host variants. Port 443, upper case
  // and a trailing dot are accepted; plain http, a user part, port 8443 and a host that merely
  // ends in the same letters are refused.
  const std::string path = "/metasim-media/a.png";
  // The two other maxBytes values are refused although the picture is small, so it is the limit
  // itself that is not accepted. The PDF is UNSUPPORTED too, but with its byte counts, because its
  // body was read before the type was refused. TRANSPORT results give null and 0 even where part
  // of the body was sent.
  struct Case {
    std::string params;
    std::string want;
  } cases[] = {
      {regular(png), R"({"ok":true,"declaredBytes":)" + n + R"(,"observedBytes":)" + n +
                         R"(,"mimeClass":"PNG","data":")" + png_b64 + "\"}"},
      {regular("https://scontent.xx.fbcdn.net:443" + path),
       R"({"ok":true,"declaredBytes":)" + n + R"(,"observedBytes":)" + n + R"(,"mimeClass":"PNG","data":")" +
           png_b64 + "\"}"},
      {regular("https://SCONTENT.XX.FBCDN.NET." + path),
       R"({"ok":true,"declaredBytes":)" + n + R"(,"observedBytes":)" + n + R"(,"mimeClass":"PNG","data":")" +
           png_b64 + "\"}"},
      {regular("http://scontent.xx.fbcdn.net" + path), R"({"ok":false,"code":"UNSUPPORTED","declaredBytes":null,"observedBytes":0})"},
      {regular("https://user@scontent.xx.fbcdn.net" + path), R"({"ok":false,"code":"UNSUPPORTED","declaredBytes":null,"observedBytes":0})"},
      {regular("https://scontent.xx.fbcdn.net:8443" + path), R"({"ok":false,"code":"UNSUPPORTED","declaredBytes":null,"observedBytes":0})"},
      {regular("https://evilfbcdn.net" + path), R"({"ok":false,"code":"UNSUPPORTED","declaredBytes":null,"observedBytes":0})"},
      {regular(png, 1048576), R"({"ok":false,"code":"UNSUPPORTED","declaredBytes":null,"observedBytes":0})"},
      {regular(png, 104857600), R"({"ok":false,"code":"UNSUPPORTED","declaredBytes":null,"observedBytes":0})"},
      {R"({"maxBytes":5242880,"pointer":{"kind":"OTHER","url":")" + png + "\"}}",
       R"({"ok":false,"code":"UNSUPPORTED","declaredBytes":null,"observedBytes":0})"},
      {regular(pdf), R"({"ok":false,"code":"UNSUPPORTED","declaredBytes":)" + std::to_string(kPDF.size()) +
                         R"(,"observedBytes":)" + std::to_string(kPDF.size()) + "}"},
      {regular(lie), R"({"ok":false,"code":"OVERSIZE","declaredBytes":5242881,"observedBytes":0})"},
      {regular(over), R"({"ok":false,"code":"OVERSIZE","declaredBytes":null,"observedBytes":5242881})"},
      {regular(cut_url), R"({"ok":false,"code":"TRANSPORT","declaredBytes":null,"observedBytes":0})"},
      {regular(stall_url), R"({"ok":false,"code":"TRANSPORT","declaredBytes":null,"observedBytes":0})"},
      {regular(cdn.URLOf("missing.png")), R"({"ok":false,"code":"TRANSPORT","declaredBytes":null,"observedBytes":0})"},
      {regular(four), R"({"ok":true,"declaredBytes":)" + n + R"(,"observedBytes":)" + n + R"(,"mimeClass":"PNG","data":")" +
                          png_b64 + "\"}"},
      {regular(five), R"({"ok":false,"code":"TRANSPORT","declaredBytes":null,"observedBytes":0})"},
  };
  for (const Case& c : cases) {
    // Read before the call, which advances the counter.
    const uint64_t id = next_id_;
    EXPECT_EQ(call("downloadMediaBounded", c.params), "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"data\":" + c.want + "}")
        << c.params;
  }
  // A body of exactly the limit is accepted.
  std::string got = call("downloadMediaBounded", regular(exact));
  // Only the part before the data is compared, and a failure prints 200 characters, since the
  // Base64 text runs to about seven million.
  EXPECT_TRUE(contains(got, R"("ok":true,"declaredBytes":5242880,"observedBytes":5242880,"mimeClass":"PNG")"))
      << got.substr(0, 200);
}

TEST_F(BridgeMedia, FullDownloadGivesTheBytesOrFailsWithTheCode) {
  const std::string png = sim_->Media().Put("b.png", {kPNG, "image/png"});
  const std::string pdf = sim_->Media().Put("b.pdf", {kPDF, "application/pdf"});
  // No connect() here, so the ids run from 2.
  EXPECT_EQ(call("downloadMedia", R"({"url":)" + core::ToJson(png) + "}"),
            R"({"id":2,"ok":true,"data":{"data":")" + core::Base64Encode(kPNG) + "\"}}");
  // Where the bounded method describes a refusal in its data, this one fails the request with the
  // general error.
  EXPECT_EQ(call("downloadMedia", R"({"url":)" + core::ToJson(pdf) + "}"), failure(3));
  EXPECT_EQ(call("downloadMedia", R"({"url":"https://example.com/a.png"})"), failure(4));
}

TEST_F(BridgeMedia, SendImageUploadsThenSendsTheAttachment) {
  connect();
  // The request names no type; the upload below must still be image/png, with the file name's
  // upper case kept.
  std::string sent = call("sendImage", R"({"threadId":5,"data":")" + core::Base64Encode(kPNG) +
                                           R"(","filename":"PHOTO.PNG","caption":"look"})");
  EXPECT_TRUE(contains(sent, R"("ok":true)") && contains(sent, R"("confirmed":true)")) << sent;
  auto uploads = sim_->Media().Uploads();
  // Fatal, because the entry is indexed below.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].filename, "PHOTO.PNG");
  EXPECT_EQ(uploads[0].mime_type, "image/png");
  EXPECT_EQ(uploads[0].data, kPNG);
  EXPECT_FALSE(uploads[0].voice_clip);

  // A file keeps its type as given, even an empty one; an answer with an
  // image and a file id sends the image id.
  sim_->Media().ScriptUpload({UploadAnswer::Kind::kImageAndFile});
  // The data AAEC stands for the three bytes 0, 1 and 2, and the escaped quotes test that the file
  // name reaches the upload unchanged.
  sent = call("sendFile", R"({"threadId":5,"data":"AAEC","filename":"a \"quoted\" name.bin","mimeType":"","caption":""})");
  EXPECT_TRUE(contains(sent, R"("ok":true)")) << sent;
  uploads = sim_->Media().Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].filename, "a \"quoted\" name.bin");
  EXPECT_EQ(uploads[1].mime_type, "");
  // Without the length the string would be empty, as its first byte is zero.
  EXPECT_EQ(uploads[1].data, std::string("\x00\x01\x02", 3));

  // An answer whose metadata names no id sends attachment id 0.
  sim_->Media().ScriptUpload({UploadAnswer::Kind::kMapWithoutZero});
  sent = call("sendFile", R"({"threadId":5,"data":"AAEC","filename":"f.txt","mimeType":"text/plain","caption":"c"})");
  EXPECT_TRUE(contains(sent, R"("ok":true)")) << sent;
  EXPECT_EQ(sim_->Media().Uploads().size(), 3u);
}

TEST_F(BridgeMedia, UploadFailuresEndAtOnceOrAreRetried) {
  connect();
  const std::string params = R"({"threadId":5,"data":"AAEC","filename":"x.jpg","caption":""})";
  // Each scripted answer serves one upload request, so the number of requests shows whether the
  // bridge tried again. The counts below add up over the whole test.
  sim_->Media().ScriptUpload({UploadAnswer::Kind::kError, metasim::kMercuryFatal, "Fatal upload"});
  EXPECT_EQ(call("sendImage", params), failure(3));  // connect was 2
  EXPECT_EQ(sim_->Media().UploadRequests(), 1);

  sim_->Media().ScriptUpload({UploadAnswer::Kind::kConsent});
  EXPECT_EQ(call("sendImage", params), failure(4));
  // One more request than before: a consent answer ends the send without a retry, like the fatal
  // code.
  EXPECT_EQ(sim_->Media().UploadRequests(), 2);

  // Another error code is tried again, with a fresh query.
  sim_->Media().ScriptUpload({UploadAnswer::Kind::kError, 1357001, "Try again"});
  sim_->Media().ScriptUpload({UploadAnswer::Kind::kNoMetadata});
  std::string sent = call("sendImage", params);
  EXPECT_TRUE(contains(sent, R"("ok":true)")) << sent;
  // Two earlier requests plus three here: the error, the answer without metadata, and a third with
  // nothing scripted, which succeeds.
  EXPECT_EQ(sim_->Media().UploadRequests(), 5);

  // Six unusable answers in a row fail the send.
  for (int i = 0; i < 6; ++i) sim_->Media().ScriptUpload({UploadAnswer::Kind::kEmptyList});
  EXPECT_EQ(call("sendImage", params), failure(6));
  // Five before plus the six scripted ones; a seventh attempt would find no script and could
  // succeed.
  EXPECT_EQ(sim_->Media().UploadRequests(), 11);
}

TEST_F(BridgeMedia, DiagnosticsAnswerClassWords) {
  // Outside diagnostic mode nothing is captured.
  EXPECT_EQ(call("diagnoseInboundMediaCapability", R"({"threadId":5,"expectedSenderId":"100000000000002"})"),
            R"({"id":2,"ok":true,"data":{"inboundClass":"NO_SAMPLE","pointerClass":"NONE"}})");
  connect();
  // Zero, a word, and a well-formed number one less than the sender accepted above: all three are
  // refused even though the bridge is connected.
  for (const char* bad : {"0", "abc", "100000000000001"}) {
    const uint64_t id = next_id_;
    EXPECT_EQ(call("diagnoseInboundMediaCapability",
                   std::string(R"({"threadId":5,"expectedSenderId":")") + bad + "\"}"),
              failure(id));
  }
  // Only the regular connection is up; connectE2EE was not called in this test.
  const uint64_t e2ee_id = next_id_;
  EXPECT_EQ(call("diagnoseE2EEInboundMediaCapability", R"({"expectedPeerId":"100000000000002"})"), failure(e2ee_id));
  std::string diag = call("diagnoseRegularMedia", R"({"threadId":5})");
  // The read-back fetches the page before the sent message; the
  // simulator's pages hold only messages older than the reference, so the
  // exact id is not in it (the bridge's own tests cover the found cases).
  EXPECT_TRUE(contains(diag, R"({"uploadClass":"ACCEPTED","effectClass":"ACKNOWLEDGED",)"
                             R"("readbackClass":"NOT_FOUND","pointerClass":"NONE"})"))
      << diag;
  auto uploads = sim_->Media().Uploads();
  // Exactly one upload: the refused diagnostics above sent nothing.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].filename, "messenger-media-diagnostic.png");
  EXPECT_EQ(uploads[0].mime_type, "image/png");
  // The request carries no data, so the 68 bytes are a picture the bridge brings along itself.
  EXPECT_EQ(uploads[0].data.size(), 68u);

  sim_->Media().ScriptUpload({UploadAnswer::Kind::kError, metasim::kMercuryFatal, "Fatal upload"});
  const uint64_t rejected_id = next_id_;
  // A rejected upload is still a successful response. The class words tell how far the run came:
  // it stopped before any message was sent, so the read-back is NOT_RUN rather than NOT_FOUND.
  EXPECT_EQ(call("diagnoseRegularMedia", R"({"threadId":5})"),
            "{\"id\":" + std::to_string(rejected_id) +
                R"(,"ok":true,"data":{"uploadClass":"REJECTED","effectClass":"PRE_REMOTE_FAILURE","readbackClass":"NOT_RUN","pointerClass":"NONE"}})");
}

}  // namespace
}  // namespace corvane::host::testing
