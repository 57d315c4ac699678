// E2EE media sending: every step of the image send's result table, the
// image message and locator, and the plain sends' defaults, messages and
// errors as the library receives them.
#include "bridge/e2ee_media_send.h"

#include "bridge/fake_e2ee_sender.h"
#include "bridge/regular_fixture.h"
#include "e2ee/proto/subprotocol.h"

namespace corvane::bridge::testing {
namespace {

using namespace std::chrono_literals;
namespace pb = e2ee::pb;
using e2ee::mediacrypto::MediaType;

// Copies by iterators, so zero bytes and bytes from 0x80 up survive, provided that a string
// holding zeros was built with an explicit length.
core::Bytes bytesOf(const std::string& s) { return core::Bytes(s.begin(), s.end()); }

// Big-endian, as PNG stores its numbers: 320 is 0x00000140 and gives 00 00 01 40. The braced list
// makes a string of exactly four characters, zeros included.
std::string be32(uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}
// A PNG header of w x h, padded to `size` bytes.
core::Bytes png(uint32_t w, uint32_t h, size_t size = 64) {
  // The last literal is appended as a C string and so ends at its first zero: only 08 and 06 are
  // added, which makes 8 + 4 + 4 + 4 + 4 + 2 = 26 bytes. The padding below supplies the zeros that
  // follow.
  std::string s = std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + "\x08\x06\x00\x00\x00";
  // Never shortens the header: a size below 26 has no effect, so a test that wants a truncated PNG
  // must cut the result itself.
  s.resize(std::max(size, s.size()), '\0');
  return bytesOf(s);
}
core::Bytes gif(uint16_t w, uint16_t h) {
  // GIF stores width and height with the low byte first, so 320 (0x0140) becomes 40 01. The tail
  // needs its explicit length of 4 because it starts with zeros. The whole image is 6 + 4 + 4 = 14
  // bytes.
  return bytesOf(std::string("GIF87a") + char(w & 0xFF) + char(w >> 8) + char(h & 0xFF) + char(h >> 8) +
                 std::string("\x00\x00\x00;", 4));
}

class E2EEMediaSendTest : public RegularClientTest {
 protected:
  // The base class must run first, since the fake sender is published to the session it sets up.
  // FailuresAfterTheChecks calls this again by hand to get a fresh client, so it must work more
  // than once in a test.
  void SetUp() override {
    RegularClientTest::SetUp();
    ASSERT_TRUE(client_->publishE2EEClient(client_->activeSession(), e2ee_));
  }
  // Uses the attempt id that failed() assumes by default; if one changes, the other must follow.
  api::SendE2EEImageOptions image(core::Bytes data, std::string chat = "100043@msgr") {
    api::SendE2EEImageOptions o;
    o.attemptId = "attempt-1";
    o.chatJid = std::move(chat);
    o.data = std::move(data);
    return o;
  }
  // Results are compared as JSON text, so the tests also pin the order of the members and which of
  // them are left out.
  std::string send(const api::SendE2EEImageOptions& o) { return core::ToJson(client_->SendE2EEImage(o)); }

  // Shared with the client, so a test can steer the fake and read its records while the client
  // uses it.
  std::shared_ptr<FakeE2EESender> e2ee_ = std::make_shared<FakeE2EESender>();
};

// The whole text of a failed result: three members, with no locator and no attachmentDelivered.
// The arguments are pasted in as they are, so they must need no JSON escaping.
std::string failed(const char* kind, const char* code, const char* attempt = "attempt-1") {
  return std::string(R"({"kind":")") + kind + R"(","attemptId":")" + attempt + R"(","errorCode":")" + code + R"("})";
}

// Every case gets the permanent kind, and the records checked after the loop show that none of
// them led to a thread task, an upload or a send.
TEST_F(E2EEMediaSendTest, ChecksBeforeAnythingLeaves) {
  struct Case {
    const char* name;
    api::SendE2EEImageOptions options;
    std::string want;
  };
  // The change runs last, on a request that is otherwise complete. Its default is an empty
  // function, which has to be tested first because calling it would throw.
  auto with = [&](core::Bytes data, const std::function<void(api::SendE2EEImageOptions&)>& change = {}) {
    auto o = image(std::move(data));
    if (change) change(o);
    return o;
  };
  const Case cases[] = {
      {"empty attempt", with(png(5, 5), [](auto& o) { o.attemptId = ""; }),
       R"({"kind":"NO_REMOTE_SEND_PERMANENT","attemptId":"","errorCode":"INVALID_ATTEMPT"})"},
      {"empty data", with({}), failed("NO_REMOTE_SEND_PERMANENT", "EMPTY_MEDIA")},
      {"one byte over 5 MiB", with(png(5, 5, 5 * 1024 * 1024 + 1)), failed("NO_REMOTE_SEND_PERMANENT", "MEDIA_OVERSIZE")},
      {"not an image", with(bytesOf("%PDF-1.7 ........................")),
       failed("NO_REMOTE_SEND_PERMANENT", "UNSUPPORTED_MEDIA")},
      {"PNG of 20 bytes", with([] { auto p = png(5, 5); p.resize(20); return p; }()),
       failed("NO_REMOTE_SEND_PERMANENT", "UNSUPPORTED_MEDIA")},
      {"JPEG without frame", with(bytesOf(std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xD9", 10) + std::string(8, '\0'))),
       failed("NO_REMOTE_SEND_PERMANENT", "UNSUPPORTED_MEDIA")},
      {"10001 x 1", with(png(10001, 1)), failed("NO_REMOTE_SEND_PERMANENT", "INVALID_DIMENSIONS")},
      {"0 x 5", with(gif(0, 5)), failed("NO_REMOTE_SEND_PERMANENT", "INVALID_DIMENSIONS")},
      {"chat without user", with(png(5, 5), [](auto& o) { o.chatJid = "@msgr"; }),
       failed("NO_REMOTE_SEND_PERMANENT", "INVALID_RECIPIENT")},
  };
  // One client serves the whole table, so the empty records and the log counts below cover all
  // nine cases together.
  for (const Case& c : cases) EXPECT_EQ(send(c.options), c.want) << c.name;
  EXPECT_TRUE(e2ee_->Sends().empty());
  EXPECT_TRUE(e2ee_->uploads.empty());
  EXPECT_TRUE(web_->Sent().empty());
  // Only requests past the size checks are logged, with counts only.
  EXPECT_EQ(log_->Count("sendE2EEImage received"), 6u);
  // The empty attempt, the empty data and the oversized image are refused before the log line,
  // which leaves six of nine. Two of those carry a 64-byte PNG: the 10001 x 1 image and the one
  // for the chat without user.
  EXPECT_EQ(log_->Count(R"("captionLen":0,"dataLen":64,)"), 2u) << logText();
}

TEST_F(E2EEMediaSendTest, SizeAndDimensionLimitsAreInclusive) {
  // Exactly 5 * 1024 * 1024 = 5242880 bytes and 10000 on both sides pass, where one byte or one
  // pixel more fails in the table above. The 26 characters end with the comma after the kind, so
  // the locator is not compared.
  EXPECT_EQ(send(image(png(10000, 10000, 5 * 1024 * 1024))).substr(0, 26), R"({"kind":"SENT_WITH_MEDIA",)");
  EXPECT_EQ(send(image(png(1, 1))).substr(0, 26), R"({"kind":"SENT_WITH_MEDIA",)");
}

TEST_F(E2EEMediaSendTest, OfflineUploadsNothing) {
  // The image itself is good, so the answer is the transient kind. The connection is checked
  // before the thread task and the upload, as the empty records at the end show.
  e2ee_->connected = false;
  EXPECT_EQ(send(image(png(5, 5))), failed("NO_REMOTE_SEND_TRANSIENT", "E2EE_OFFLINE"));
  e2ee_->connected = true;
  client_->Disconnect();  // published, but no session
  EXPECT_EQ(send(image(png(5, 5))), failed("NO_REMOTE_SEND_TRANSIENT", "E2EE_OFFLINE"));
  EXPECT_TRUE(e2ee_->uploads.empty());
  EXPECT_TRUE(web_->Sent().empty());
}

// The counts tell how far each case got: 0 and 0 when thread creation fails, 1 and 0 when the
// upload or a step after it fails, 1 and 1 once the library was asked to send. Only the last group
// yields REMOTE_EFFECT_UNKNOWN, because by then the message may have left.
TEST_F(E2EEMediaSendTest, FailuresAfterTheChecks) {
  struct Case {
    const char* name;
    // Runs after the fixture has been rebuilt. The lambdas reach the client and the fakes through
    // the fixture's members, so they change the new ones and not those that existed when the table
    // was made.
    std::function<void()> arrange;
    std::string want;
    // Used-up OTIDs and a missing provider both count one upload, which shows that these two are
    // noticed only after the media has been uploaded.
    size_t uploads, sends;
  };
  const Case cases[] = {
      {"thread creation fails",
       [&] {
         web_->answer = [](const core::Context&, const auto&) -> core::Result<std::shared_ptr<table::LSTable>> {
           return core::Error::New("dgw: socket is not open");
         };
       },
       failed("NO_REMOTE_SEND_TRANSIENT", "E2EE_CONTEXT_UNAVAILABLE"), 0, 0},
      {"upload fails",
       [&] {
         e2ee_->upload_answer = []() -> core::Result<e2ee::client::UploadResponse> {
           return core::Error::New("media upload failed: status 500");
         };
       },
       failed("NO_REMOTE_SEND_TRANSIENT", "MEDIA_UPLOAD_FAILED"), 1, 0},
      {"upload without direct path",
       [&] {
         // An upload can succeed and still be unusable: its answer is checked before anything is
         // sent. This case and the next each spoil one part of a good answer.
         e2ee_->upload_answer = []() -> core::Result<e2ee::client::UploadResponse> {
           auto u = FakeE2EESender::GoodUpload();
           u.DirectPath.clear();
           return u;
         };
       },
       failed("NO_REMOTE_SEND_TRANSIENT", "MEDIA_UPLOAD_INVALID"), 1, 0},
      {"upload with a short key",
       [&] {
         // The hash of the encrypted file drops from 32 bytes to 31, and that one byte is enough
         // to have the upload refused.
         e2ee_->upload_answer = []() -> core::Result<e2ee::client::UploadResponse> {
           auto u = FakeE2EESender::GoodUpload();
           u.FileEncSHA256.resize(31);
           return u;
         };
       },
       failed("NO_REMOTE_SEND_TRANSIENT", "MEDIA_UPLOAD_INVALID"), 1, 0},
      {"no send provider", [&] { client_->e2eeSendProvider = nullptr; },
       failed("NO_REMOTE_SEND_TRANSIENT", "SEND_UNAVAILABLE"), 1, 0},
      {"OTIDs used up", [&] { (void)client_->nextOTID(INT64_MAX); },
       failed("NO_REMOTE_SEND_TRANSIENT", "SEND_UNAVAILABLE"), 1, 0},
      {"no acknowledgement",
       [&] {
         e2ee_->answer = [](const core::Context&) -> core::Result<e2ee::client::SendResponse> {
           return core::Error::New("timed out waiting for message send response");
         };
       },
       failed("REMOTE_EFFECT_UNKNOWN", "SEND_UNACKNOWLEDGED"), 1, 1},
      {"send refused",
       [&] {
         // A refusal gives the same result as the timeout above; the image send does not report
         // the two differently.
         e2ee_->answer = [](const core::Context&) -> core::Result<e2ee::client::SendResponse> {
           return core::Error::New("no devices");
         };
       },
       failed("REMOTE_EFFECT_UNKNOWN", "SEND_UNACKNOWLEDGED"), 1, 1},
  };
  for (const Case& c : cases) {
    // The order matters: the old client goes first, then the fakes are replaced, then SetUp
    // connects a new client to them. Without the fresh start, a cleared provider or used-up OTIDs
    // would carry over and change the next case's result.
    client_.reset();
    web_ = std::make_shared<FakeWebClient::Shared>();
    e2ee_ = std::make_shared<FakeE2EESender>();
    SetUp();
    c.arrange();
    EXPECT_EQ(send(image(png(5, 5))), c.want) << c.name;
    EXPECT_EQ(e2ee_->uploads.size(), c.uploads) << c.name;
    EXPECT_EQ(e2ee_->Sends().size(), c.sends) << c.name;
  }
}

TEST_F(E2EEMediaSendTest, SentWithMediaAndTheMessageTheLibrarySends) {
  auto o = image(gif(320, 200));
  o.caption = "look";
  // The OTID comes from the clock in nanoseconds, so the 3 returns as the last digit of the
  // message id below.
  clock_->Advance(3ns);
  // The three base64 texts are the fake upload's 32-byte values of repeated 0x11, 0x22 and 0x33;
  // 32 bytes give 44 characters, the last a padding sign. Type, width and height are read from the
  // GIF's header, since the request does not state them.
  EXPECT_EQ(send(o),
            R"({"kind":"SENT_WITH_MEDIA","attemptId":"attempt-1","attachmentDelivered":true,"locator":{)"
            R"("directPath":"/e2ee/m/0123456789abcdef0123456789abcdef",)"
            R"("mediaKey":"ERERERERERERERERERERERERERERERERERERERERERE=",)"
            R"("mediaSha256":"IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=",)"
            R"("mediaEncSha256":"MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=",)"
            R"("mediaType":"GIF","width":320,"height":200}})");
  ASSERT_EQ(web_->Sent().size(), 1u);  // the thread, first
  EXPECT_EQ(web_->Sent()[0].label, "388");
  ASSERT_EQ(e2ee_->uploads.size(), 1u);
  // A GIF has its own name in the locator but is uploaded with the image type, and the uploader
  // gets the host's bytes unchanged.
  EXPECT_EQ(e2ee_->uploads[0].type, MediaType::kImage);
  EXPECT_EQ(e2ee_->uploads[0].data, gif(320, 200));
  EXPECT_TRUE(e2ee_->uploads[0].ctx_has_deadline);

  auto sends = e2ee_->Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].options.ID, "1700000000000000003");  // the OTID
  EXPECT_EQ(sends[0].options.MediaHandle, "handle-1");
  EXPECT_FALSE(sends[0].metadata.has_value());
  EXPECT_TRUE(sends[0].ctx_has_deadline);
  const auto& msg = sends[0].message.payload().content().imagemessage();
  EXPECT_EQ(msg.caption().text(), "look");
  EXPECT_EQ(msg.image().version(), 1);
  // The transport sits in the message in serialized form, so it must be decoded before its fields
  // can be checked.
  auto t = e2ee::proto::DecodeSubProtocolAs<pb::WAMediaTransport::ImageTransport>(msg.image());
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(t->ancillary().width(), 320u);
  EXPECT_EQ(t->ancillary().height(), 200u);
  const auto& tr = t->integral().transport();
  EXPECT_EQ(tr.integral().directpath(), "/e2ee/m/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(tr.integral().mediakey(), std::string(32, '\x11'));
  EXPECT_EQ(tr.integral().filesha256(), std::string(32, '\x22'));
  EXPECT_EQ(tr.integral().fileencsha256(), std::string(32, '\x33'));
  // In seconds, so the 3 ns are lost: 1700000000000000003 / 10^9 rounds down to 1700000000.
  EXPECT_EQ(tr.integral().mediakeytimestamp(), 1'700'000'000);
  // The length of the image as the host gave it, 14 bytes here.
  EXPECT_EQ(tr.ancillary().filelength(), gif(320, 200).size());
  EXPECT_EQ(tr.ancillary().mimetype(), "image/gif");
  EXPECT_EQ(tr.ancillary().objectid(), "object-1");
  // The thumbnail entry repeats the image's size but carries no picture data.
  EXPECT_EQ(tr.ancillary().thumbnail().thumbnailwidth(), 320u);
  EXPECT_EQ(tr.ancillary().thumbnail().thumbnailheight(), 200u);
  EXPECT_FALSE(tr.ancillary().thumbnail().has_thumbnail());

  // A PNG without caption: IMAGE, no caption member.
  EXPECT_NE(send(image(png(7, 9))).find(R"("mediaType":"IMAGE","width":7,"height":9)"), std::string::npos);
  // Without a caption the field stays unset instead of holding an empty text.
  EXPECT_FALSE(e2ee_->Sends()[1].message.payload().content().imagemessage().has_caption());
}

// The transport of a plain send, decoded.
template <typename T>
T transportOf(const pb::WACommon::SubProtocol& sp) {
  EXPECT_EQ(sp.version(), 1);
  auto t = e2ee::proto::DecodeSubProtocolAs<T>(sp);
  EXPECT_TRUE(t.ok());
  // An ASSERT cannot be used in a function that returns a value, so a failed decoding is recorded
  // and an empty T returned. The caller's checks then run on default values instead of reading a
  // result that is not there.
  return t.ok() ? *t : T{};
}

// The requests set the chat, the data and, for video and audio, the duration; the sizes and MIME
// types seen in the messages are filled in by the client.
TEST_F(E2EEMediaSendTest, PlainSendsWithTheirDefaults) {
  clock_->Advance(9ns);
  api::SendE2EEVideoOptions v;
  v.chatJid = "100043@msgr";
  v.data = bytesOf("video bytes");
  v.duration = 12;
  auto r = client_->SendE2EEVideo(v);
  // The timestamp is the one the library reports, as the fake clock would give 1700000000000. The
  // id does come from the clock: its start plus 9 ns.
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Acknowledged, yet never confirmed; the id is the time.
  EXPECT_EQ(core::ToJson(*r), R"({"messageId":"1700000000000000009","timestampMs":1700000123456,"confirmed":false})");

  api::SendE2EEAudioOptions a;
  a.chatJid = "100043@msgr";
  a.data = bytesOf("ogg");
  a.duration = 4;
  ASSERT_TRUE(client_->SendE2EEAudio(a).ok());

  api::SendE2EEDocumentOptions d;
  d.chatJid = "100043@msgr";
  d.data = bytesOf("%PDF");
  ASSERT_TRUE(client_->SendE2EEDocument(d).ok());

  api::SendE2EEStickerOptions s;
  s.chatJid = "100043@msgr";
  s.data = bytesOf("RIFF");
  ASSERT_TRUE(client_->SendE2EESticker(s).ok());

  EXPECT_TRUE(web_->Sent().empty());  // no thread creation on the plain path
  ASSERT_EQ(e2ee_->uploads.size(), 4u);
  EXPECT_EQ(e2ee_->uploads[0].type, MediaType::kVideo);
  EXPECT_EQ(e2ee_->uploads[1].type, MediaType::kAudio);
  EXPECT_EQ(e2ee_->uploads[2].type, MediaType::kDocument);
  EXPECT_EQ(e2ee_->uploads[3].type, MediaType::kImage);  // stickers upload as images
  // The image send gives its upload and its send a deadline; the plain path does neither.
  for (const auto& u : e2ee_->uploads) EXPECT_FALSE(u.ctx_has_deadline);

  auto sends = e2ee_->Sends();
  ASSERT_EQ(sends.size(), 4u);
  for (const auto& x : sends) {
    // The handle returned by the upload has to reach the send options for each kind of media.
    EXPECT_EQ(x.options.MediaHandle, "handle-1");
    EXPECT_FALSE(x.metadata.has_value());
  }
  const auto& content0 = sends[0].message.payload().content();
  auto video = transportOf<pb::WAMediaTransport::VideoTransport>(content0.videomessage().video());
  EXPECT_FALSE(content0.videomessage().has_caption());
  // 400 x 400 replaces the width and height the host left out, and the thumbnail follows it.
  EXPECT_EQ(video.ancillary().width(), 400u);
  EXPECT_EQ(video.ancillary().height(), 400u);
  EXPECT_EQ(video.ancillary().seconds(), 12u);
  // Presence and value are checked apart: the field is written even though it is false.
  EXPECT_TRUE(video.ancillary().has_gifplayback());
  EXPECT_FALSE(video.ancillary().gifplayback());
  EXPECT_EQ(video.integral().transport().ancillary().mimetype(), "video/mp4");
  EXPECT_EQ(video.integral().transport().ancillary().thumbnail().thumbnailwidth(), 400u);
  EXPECT_EQ(video.integral().transport().ancillary().filelength(), 11u);

  const auto& audio_msg = sends[1].message.payload().content().audiomessage();
  EXPECT_TRUE(audio_msg.has_ptt());  // written also when false
  EXPECT_FALSE(audio_msg.ptt());
  auto audio = transportOf<pb::WAMediaTransport::AudioTransport>(audio_msg.audio());
  EXPECT_EQ(audio.ancillary().seconds(), 4u);
  EXPECT_EQ(audio.integral().transport().ancillary().mimetype(), "audio/ogg; codecs=opus");
  EXPECT_FALSE(audio.integral().transport().ancillary().has_thumbnail());

  const auto& doc_msg = sends[2].message.payload().content().documentmessage();
  EXPECT_TRUE(doc_msg.has_filename());
  // A missing filename is sent as present and empty, not left out.
  EXPECT_EQ(doc_msg.filename(), "");
  auto doc = transportOf<pb::WAMediaTransport::DocumentTransport>(doc_msg.document());
  EXPECT_TRUE(doc.has_ancillary());
  EXPECT_EQ(doc.integral().transport().ancillary().mimetype(), "application/octet-stream");

  auto sticker =
      transportOf<pb::WAMediaTransport::StickerTransport>(sends[3].message.payload().content().stickermessage().sticker());
  // Stickers default to 512 x 512, against 400 x 400 for video.
  EXPECT_EQ(sticker.ancillary().width(), 512u);
  EXPECT_EQ(sticker.ancillary().height(), 512u);
  EXPECT_EQ(sticker.integral().transport().ancillary().thumbnail().thumbnailheight(), 512u);
  EXPECT_EQ(sticker.integral().transport().ancillary().mimetype(), "image/webp");
}

TEST_F(E2EEMediaSendTest, PlainSendsTakeTheHostsValuesAndReplies) {
  api::SendE2EEVideoOptions v;
  v.chatJid = "100043@msgr";
  v.data = bytesOf("v");
  v.mimeType = "video/webm";
  v.width = 640;
  v.height = 360;
  v.caption = "clip";
  // The video names both the quoted message and its sender, the audio below only the message, so
  // both forms of a quote are covered.
  v.replyToId = "stanza-9";
  v.replyToSenderJid = "100043@msgr";
  ASSERT_TRUE(client_->SendE2EEVideo(v).ok());
  api::SendE2EEAudioOptions a;
  a.chatJid = "100043@msgr";
  a.data = bytesOf("a");
  a.ptt = true;
  a.replyToId = "stanza-8";
  ASSERT_TRUE(client_->SendE2EEAudio(a).ok());
  api::SendE2EEDocumentOptions d;
  d.chatJid = "100043@msgr";
  d.data = bytesOf("d");
  d.filename = "report.pdf";
  d.mimeType = "application/pdf";
  ASSERT_TRUE(client_->SendE2EEDocument(d).ok());

  auto sends = e2ee_->Sends();
  ASSERT_EQ(sends.size(), 3u);
  const auto& vm = sends[0].message.payload().content().videomessage();
  EXPECT_EQ(vm.caption().text(), "clip");
  auto video = transportOf<pb::WAMediaTransport::VideoTransport>(vm.video());
  EXPECT_EQ(video.ancillary().width(), 640u);
  EXPECT_EQ(video.ancillary().height(), 360u);
  EXPECT_EQ(video.integral().transport().ancillary().mimetype(), "video/webm");
  ASSERT_TRUE(sends[0].metadata.has_value());
  EXPECT_EQ(sends[0].metadata->quotedmessage().stanzaid(), "stanza-9");
  EXPECT_EQ(sends[0].metadata->quotedmessage().participant(), "100043@msgr");
  EXPECT_TRUE(sends[1].message.payload().content().audiomessage().ptt());
  // Without a sender JID the participant stays unset instead of empty.
  EXPECT_FALSE(sends[1].metadata->quotedmessage().has_participant());
  EXPECT_EQ(sends[2].message.payload().content().documentmessage().filename(), "report.pdf");
}

TEST_F(E2EEMediaSendTest, PlainSendErrors) {
  api::SendE2EEStickerOptions s;
  s.chatJid = "@msgr";
  s.data = bytesOf("x");
  EXPECT_NE(client_->SendE2EESticker(s).error().Text().find("has no user part"), std::string::npos);
  // From here on the JID is good, so the later steps can fail in turn.
  s.chatJid = "1@msgr";
  e2ee_->upload_answer = []() -> core::Result<e2ee::client::UploadResponse> {
    return core::Error::New("no usable media host");
  };
  EXPECT_EQ(client_->SendE2EESticker(s).error().Text(), "no usable media host");
  // Restores the fake's good upload, so that the next error can come only from the send.
  e2ee_->upload_answer = nullptr;
  e2ee_->answer = [](const core::Context&) -> core::Result<e2ee::client::SendResponse> {
    return core::Error::New("timed out waiting for message send response");
  };
  // A text send turns this timeout into an unconfirmed success; a plain media send returns it as
  // an error.
  EXPECT_EQ(client_->SendE2EESticker(s).error().Text(), "timed out waiting for message send response");
  e2ee_->connected = false;
  // The failing answer is still in place, so this text shows that the connection is checked before
  // the send.
  EXPECT_EQ(client_->SendE2EESticker(s).error().Text(), "E2EE not connected");
  // The two uploads belong to the one that failed and to the send that timed out. The bad JID and
  // the lost connection stop the call before its upload.
  EXPECT_EQ(e2ee_->uploads.size(), 2u);
}

}  // namespace
}  // namespace corvane::bridge::testing
