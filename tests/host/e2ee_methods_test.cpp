// Handlers of the E2EE send methods: parameters as the client receives
// them, the send fault (text and image only), the dispatch line of text
// sends, and the image handler's own results that are never failures.
#include <gtest/gtest.h>

#include "host/methods_fixture.h"

namespace corvane::host::testing {
namespace {

using namespace std::chrono_literals;
namespace api = bridge::api;

// Every overridden operation appends one text line to calls: its name, then its arguments, with
// option structs written as JSON. FaultSend only reports the flag and records nothing, so calls
// shows exactly what got past the handlers.
class E2EEClient : public FakeClient {
 public:
  bool FaultSend() const override { return fault_send; }
  core::Result<api::SendMessageResult> SendMessage(const api::SendMessageOptions& o) override {
    calls.push_back("SendMessage " + core::ToJson(o));
    // Id and time differ from the "1" and 2 that the media sends return, so the frame also shows
    // which operation produced the answer.
    return api::SendMessageResult{"7001", 5, false, false};
  }
  core::Error SendE2EEReaction(const std::string& c, const std::string& m, const std::string& s,
                               const std::string& e) override {
    calls.push_back("SendE2EEReaction " + c + " " + m + " " + s + " " + e);
    return {};
  }
  core::Error EditE2EEMessage(const std::string& c, const std::string& m, const std::string& t) override {
    calls.push_back("EditE2EEMessage " + c + " " + m + " " + t);
    // The only override that returns the scripted error; OperationErrorsFail relies on that and
    // uses the edit method.
    return error;
  }
  core::Error UnsendE2EEMessage(const std::string& c, const std::string& m) override {
    calls.push_back("UnsendE2EEMessage " + c + " " + m);
    return {};
  }
  core::Error SendE2EETyping(const std::string& c, bool typing) override {
    // std::to_string has no overload for bool, so the value is promoted to int: true is recorded
    // as "1".
    calls.push_back("SendE2EETyping " + c + " " + std::to_string(typing));
    return {};
  }
  api::OutboundMediaSendResult SendE2EEImage(const api::SendE2EEImageOptions& o) override {
    calls.push_back("SendE2EEImage " + core::ToJson(o));
    // The attemptId is passed back from the options, so the frame proves it went through the
    // handler both ways. The last initializer supplies a locator, which the lines below then write
    // through.
    api::OutboundMediaSendResult r{api::kSentWithMedia, o.attemptId, true, "", api::OutboundMediaLocator{}};
    r.locator->directPath = "/e2ee/m/0123456789abcdef0123456789abcdef";
    // The three byte strings have different fill values so that swapped members would show in the
    // frame. 32 bytes of 1 encode as "AQEB" repeated and ending in "AQE=", those of 2 start with
    // "AgIC" and those of 3 with "AwMD".
    r.locator->mediaKey = core::Bytes(32, 1);
    r.locator->mediaSha256 = core::Bytes(32, 2);
    r.locator->mediaEncSha256 = core::Bytes(32, 3);
    r.locator->mediaType = "GIF";
    r.locator->width = 320;
    r.locator->height = 200;
    return r;
  }
  core::Result<api::SendMessageResult> SendE2EEVideo(const api::SendE2EEVideoOptions& o) override {
    calls.push_back("SendE2EEVideo " + core::ToJson(o));
    return api::SendMessageResult{"1", 2, false, false};
  }
  core::Result<api::SendMessageResult> SendE2EEAudio(const api::SendE2EEAudioOptions& o) override {
    calls.push_back("SendE2EEAudio " + core::ToJson(o));
    return api::SendMessageResult{"1", 2, false, false};
  }
  core::Result<api::SendMessageResult> SendE2EEDocument(const api::SendE2EEDocumentOptions& o) override {
    calls.push_back("SendE2EEDocument " + core::ToJson(o));
    return api::SendMessageResult{"1", 2, false, false};
  }
  core::Result<api::SendMessageResult> SendE2EESticker(const api::SendE2EEStickerOptions& o) override {
    calls.push_back("SendE2EESticker " + core::ToJson(o));
    return api::SendMessageResult{"1", 2, false, false};
  }
  // The fixture's create() assigns this member by name, so it has to exist under this name in any
  // client type used with MethodsTest.
  bool fault_send = false;
  core::Error error;
  // Not guarded by a lock; the tests look at it only after handle() has read the answering frame.
  std::vector<std::string> calls;
};

using E2EEMethodsTest = MethodsTest<E2EEClient>;

// The tail of a success frame, shared by the video, audio, document and sticker sends. Each use
// puts its own opening in front, such as {"id":6, so this constant alone is not valid JSON.
constexpr const char* kPlainResult = R"("ok":true,"data":{"messageId":"1","timestampMs":2,"confirmed":false}})";

TEST_F(E2EEMethodsTest, EachMethodCallsItsOperation) {
  create(false);
  struct Case {
    // An empty call means that nothing may reach the client for this line.
    std::string line, want, call;
  };
  // The recorded call pins how params turn into options. Request 1 becomes an ordinary SendMessage
  // with isE2EE true, its chatJid and reply members renamed to the e2ee ones, and threadId left at
  // 0. Requests 7 to 9 leave out mimeType, which still appears in the options as an empty string.
  const Case cases[] = {
      {R"({"id":1,"method":"sendE2EEMessage","params":{"chatJid":"5@msgr","text":"hi","replyToId":"r","replyToSenderJid":"6@msgr"}})",
       R"({"id":1,"ok":true,"data":{"messageId":"7001","timestampMs":5,"confirmed":false}})",
       R"(SendMessage {"threadId":0,"text":"hi","isE2EE":true,"e2eeChatJid":"5@msgr","e2eeReplyToId":"r","e2eeReplyToSenderJid":"6@msgr"})"},
      {R"({"id":2,"method":"sendE2EEReaction","params":{"chatJid":"5@msgr","messageId":"m","senderJid":"6@msgr","emoji":"x"}})",
       R"({"id":2,"ok":true,"data":{}})", "SendE2EEReaction 5@msgr m 6@msgr x"},
      {R"({"id":3,"method":"editE2EEMessage","params":{"chatJid":"5@msgr","messageId":"m","newText":"t"}})",
       R"({"id":3,"ok":true,"data":{}})", "EditE2EEMessage 5@msgr m t"},
      {R"({"id":4,"method":"unsendE2EEMessage","params":{"chatJid":"5@msgr","messageId":"m"}})",
       R"({"id":4,"ok":true,"data":{}})", "UnsendE2EEMessage 5@msgr m"},
      {R"({"id":5,"method":"sendE2EETyping","params":{"chatJid":"5@msgr","isTyping":true}})",
       R"({"id":5,"ok":true,"data":{}})", "SendE2EETyping 5@msgr 1"},
      {R"({"id":6,"method":"sendE2EEVideo","params":{"chatJid":"5@msgr","data":"AAE=","mimeType":"","duration":3}})",
       std::string(R"({"id":6,)") + kPlainResult,
       R"(SendE2EEVideo {"chatJid":"5@msgr","data":"AAE=","mimeType":"","duration":3})"},
      {R"({"id":7,"method":"sendE2EEAudio","params":{"chatJid":"5@msgr","data":"AA==","ptt":false}})",
       std::string(R"({"id":7,)") + kPlainResult, R"(SendE2EEAudio {"chatJid":"5@msgr","data":"AA==","mimeType":"","ptt":false})"},
      {R"({"id":8,"method":"sendE2EEDocument","params":{"chatJid":"5@msgr","data":"AA==","filename":"a.pdf","replyToId":"r"}})",
       std::string(R"({"id":8,)") + kPlainResult,
       R"(SendE2EEDocument {"chatJid":"5@msgr","data":"AA==","filename":"a.pdf","mimeType":"","replyToId":"r"})"},
      {R"({"id":9,"method":"sendE2EESticker","params":{"chatJid":"5@msgr","data":"AA==","width":64}})",
       std::string(R"({"id":9,)") + kPlainResult,
       R"(SendE2EESticker {"chatJid":"5@msgr","data":"AA==","mimeType":"","width":64})"},
      {R"({"id":10,"method":"sendE2EEImage","params":{"attemptId":"a1","chatJid":"5@msgr","data":"R0lG"}})",
       R"({"id":10,"ok":true,"data":{"kind":"SENT_WITH_MEDIA","attemptId":"a1","attachmentDelivered":true,"locator":{)"
       R"("directPath":"/e2ee/m/0123456789abcdef0123456789abcdef",)"
       R"("mediaKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","mediaSha256":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",)"
       R"("mediaEncSha256":"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=","mediaType":"GIF","width":320,"height":200}}})",
       R"(SendE2EEImage {"attemptId":"a1","chatJid":"5@msgr","data":"R0lG"})"},
      // Wrong types and bad Base64 fail the common shape before the call.
      {R"({"id":11,"method":"sendE2EETyping","params":{"chatJid":5}})", R"({"id":11,"ok":false,"error":"BRIDGE_ERROR"})",
       ""},
      {R"({"id":12,"method":"sendE2EEVideo","params":{"chatJid":"5@msgr","data":"A"}})",
       R"({"id":12,"ok":false,"error":"BRIDGE_ERROR"})", ""},
      {R"({"id":13,"method":"sendE2EEReaction"})", R"({"id":13,"ok":false,"error":"BRIDGE_ERROR"})", ""},
  };
  for (const Case& c : cases) {
    // Taken before the request, so each case is judged by what it adds to a list that grows over
    // the whole table.
    size_t before = client_->calls.size();
    EXPECT_EQ(handle(c.line), c.want) << c.line;
    if (c.call.empty()) {
      EXPECT_EQ(client_->calls.size(), before) << c.line;
    } else {
      // Fatal on purpose of the next line: back() on an empty vector is undefined, so the check
      // for exactly one new entry has to stop the test first.
      ASSERT_EQ(client_->calls.size(), before + 1) << c.line;
      EXPECT_EQ(client_->calls.back(), c.call);
    }
  }
  // Only text sends have a dispatch line.
  EXPECT_EQ(client_logs_.Next(), R"({"level":"info","rpc":"sendE2EEMessage","chatJid":"5@msgr","message":"rpc: dispatch"})");
  // The silence covers the refused requests 11 to 13 as well as the other sends that succeeded.
  EXPECT_TRUE(client_logs_.Silent(20ms));
}

TEST_F(E2EEMethodsTest, OperationErrorsFail) {
  create(false);
  // Set after create(), since client_ does not exist before it. The frame carries only the class
  // BRIDGE_ERROR, not this text.
  client_->error = core::Error::New("E2EE not connected");
  EXPECT_EQ(handle(R"({"id":1,"method":"editE2EEMessage","params":{"chatJid":"5@msgr","messageId":"m"}})"),
            R"({"id":1,"ok":false,"error":"BRIDGE_ERROR"})");
}

TEST_F(E2EEMethodsTest, SendFaultRefusesTextAndImageOnly) {
  create(true);
  EXPECT_EQ(handle(R"({"id":1,"method":"sendE2EEMessage","params":{"chatJid":"5@msgr","text":"hi"}})"),
            R"({"id":1,"ok":false,"error":"BRIDGE_ERROR"})");
  // The same fault has two shapes. A text send fails as a request, while the image send answers ok
  // with a transient result that keeps the attemptId, so the caller can match it to its attempt.
  EXPECT_EQ(handle(R"({"id":2,"method":"sendE2EEImage","params":{"attemptId":"a2","chatJid":"5@msgr","data":"AA=="}})"),
            R"({"id":2,"ok":true,"data":{"kind":"NO_REMOTE_SEND_TRANSIENT","attemptId":"a2","errorCode":"SEND_UNAVAILABLE"}})");
  // Both sends were stopped before the client, so the count at the end of the test starts from
  // zero.
  EXPECT_TRUE(client_->calls.empty());
  EXPECT_TRUE(client_logs_.Silent(20ms));  // refused before the dispatch line
  EXPECT_EQ(handle(R"({"id":3,"method":"sendE2EEReaction","params":{"chatJid":"5@msgr"}})"),
            R"({"id":3,"ok":true,"data":{}})");
  EXPECT_EQ(handle(R"({"id":4,"method":"sendE2EETyping","params":{}})"), R"({"id":4,"ok":true,"data":{}})");
  // Empty params are enough here: missing members are not a decoding failure, and the fake answers
  // whatever options it gets.
  EXPECT_EQ(handle(R"({"id":5,"method":"sendE2EEAudio","params":{}})"), std::string(R"({"id":5,)") + kPlainResult);
  // Reaction, typing and audio, each passed on once although the fault is set.
  EXPECT_EQ(client_->calls.size(), 3u);
}

// The image handler decodes first and never fails, with or without a
// client.
TEST_F(E2EEMethodsTest, ImageHandlerResultsOfItsOwn) {
  struct Case {
    bool with_client;
    std::string line, want;
  };
  // Decoding decides first. If it fails, the result is permanent and attemptId is empty, even
  // where the request named one, as in requests 1 and 6. If it succeeds without a client, the
  // result is transient and keeps the attemptId, as in request 4. Absent params (request 2) fail
  // to decode, while null params (request 5) decode to defaults.
  const Case cases[] = {
      {false, R"({"id":1,"method":"sendE2EEImage","params":{"attemptId":"a1","chatJid":"5@msgr","data":"not base64!"}})",
       R"({"id":1,"ok":true,"data":{"kind":"NO_REMOTE_SEND_PERMANENT","attemptId":"","errorCode":"INVALID_MEDIA_REQUEST"}})"},
      {false, R"({"id":2,"method":"sendE2EEImage"})",
       R"({"id":2,"ok":true,"data":{"kind":"NO_REMOTE_SEND_PERMANENT","attemptId":"","errorCode":"INVALID_MEDIA_REQUEST"}})"},
      {false, R"({"id":3,"method":"sendE2EEImage","params":{"attemptId":7}})",
       R"({"id":3,"ok":true,"data":{"kind":"NO_REMOTE_SEND_PERMANENT","attemptId":"","errorCode":"INVALID_MEDIA_REQUEST"}})"},
      {false, R"({"id":4,"method":"sendE2EEImage","params":{"attemptId":"a4","chatJid":"5@msgr","data":"AA=="}})",
       R"({"id":4,"ok":true,"data":{"kind":"NO_REMOTE_SEND_TRANSIENT","attemptId":"a4","errorCode":"BRIDGE_OFFLINE"}})"},
      {false, R"({"id":5,"method":"sendE2EEImage","params":null})",
       R"({"id":5,"ok":true,"data":{"kind":"NO_REMOTE_SEND_TRANSIENT","attemptId":"","errorCode":"BRIDGE_OFFLINE"}})"},
      {true, R"({"id":6,"method":"sendE2EEImage","params":{"attemptId":"a6","data":"%%%"}})",
       R"({"id":6,"ok":true,"data":{"kind":"NO_REMOTE_SEND_PERMANENT","attemptId":"","errorCode":"INVALID_MEDIA_REQUEST"}})"},
  };
  for (const Case& c : cases) {
    // The client stays once made, so the cases that need it missing must come before this one.
    if (c.with_client && !client_) create(false);
    EXPECT_EQ(handle(c.line), c.want) << c.line;
  }
  // Request 6 had a client, yet its bad Base64 ended the handler before the call. The first half
  // of the condition keeps a null client_ from being dereferenced.
  EXPECT_TRUE(!client_ || client_->calls.empty());
}

}  // namespace
}  // namespace corvane::host::testing
