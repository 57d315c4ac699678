/*
 * Checks the upload of a media file in three stages: building the multipart body, reading the
 * answer, and the retry loop around the request. The payload tests replace the random source,
 * which fixes the boundary and lets whole bodies be compared. The parse tests feed answer texts
 * straight to the parser. The upload tests join the stages against a loopback HTTPS server, whose
 * handler records the requests while a replaced sleep records the waits.
 */
#include "corvane/httpclient/mercury.h"

#include <gtest/gtest.h>

#include <mutex>

#include "corvane/httpclient/errors.h"
#include "corvane/httpclient/http_client.h"
#include "support/https_server.h"
#include "test_owner.h"

namespace corvane::httpclient {
namespace {

using testsupport::TestHttpsServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

// Random bytes 0, 1, 2, ...: the boundary's letters are the alphabet in
// order.
RandomFill counting() {
  // The counter lives in the closure, so each call of counting() starts again at 0 and two
  // payloads built with it get the same boundary.
  return [n = 0](uint8_t* out, size_t size) mutable {
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(n++);
    return core::Error();
  };
}

TEST(MercuryPayloadTest, FileFormByteForByte) {
  // The length 5 is given because the content ends in a zero byte; without it the string would
  // stop at PNG. The quotes and the backslash in the name are there to exercise escaping.
  MercuryUploadMedia m{"a \"b\"\\c.png", "image/png", std::string("\x89PNG\0", 5), false, std::nullopt};
  auto p = newMercuryMediaPayload(m, counting());
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // A fixed prefix of 22 characters and 16 drawn ones. Bytes 0 to 15 pick the digits and then A to
  // F, as the alphabet begins with the digits.
  const std::string b = "----WebKitFormBoundary0123456789ABCDEF";
  EXPECT_EQ(p->Boundary, b);
  EXPECT_EQ(p->ContentType, "multipart/form-data; boundary=" + b);
  // A delimiter is the boundary with two dashes in front, and the closing one has two more behind.
  // In the name each quote and backslash gets a backslash before it, while the content passes
  // unchanged.
  EXPECT_EQ(p->Body, "--" + b +
                         "\r\nContent-Disposition: form-data; name=\"farr\"; filename=\"a \\\"b\\\"\\\\c.png\"\r\n"
                         "Content-Type: image/png\r\n\r\n" + std::string("\x89PNG\0", 5) + "\r\n--" + b + "--\r\n");
}

TEST(MercuryPayloadTest, VoiceClipFieldsComeFirst) {
  MercuryUploadMedia m{"v.mp4", "audio/mp4", "DATA", true, std::nullopt};
  auto plain = newMercuryMediaPayload(m, counting());
  ASSERT_TRUE(plain.ok());
  const std::string b = plain->Boundary;
  // The voice_clip part appears only when the flag is set, and like the waveform part it has no
  // content type of its own.
  EXPECT_EQ(plain->Body, "--" + b + "\r\nContent-Disposition: form-data; name=\"voice_clip\"\r\n\r\ntrue\r\n--" + b +
                             "\r\nContent-Disposition: form-data; name=\"farr\"; filename=\"v.mp4\"\r\n"
                             "Content-Type: audio/mp4\r\n\r\nDATA\r\n--" + b + "--\r\n");
  // Setting a waveform adds one more part between the flag and the file. Its whole-number sample 1
  // is written without a decimal point.
  m.Waveform = WaveformData{{0.5, 1}, 10};
  auto wave = newMercuryMediaPayload(m, counting());
  ASSERT_TRUE(wave.ok());
  EXPECT_NE(wave->Body.find("name=\"voice_clip\"\r\n\r\ntrue\r\n--" + b +
                            "\r\nContent-Disposition: form-data; name=\"voice_clip_waveform_data\"\r\n\r\n"
                            "{\"amplitudes\":[0.5,1],\"sampling_frequency\":10}\r\n--" + b + "\r\n"),
            std::string::npos)
      << wave->Body;
}

TEST(MercuryPayloadTest, BoundaryDrawsUniformlyFromTheAlphabet) {
  // Bytes from 248 up would favour the first letters: they are drawn again.
  int calls = 0;
  auto high_first = [&](uint8_t* out, size_t size) {
    // The alphabet has 62 letters, and 248 is four times 62. The first fill is 250 throughout and
    // has to be refused entirely. The second holds 61, 123 and 185, which all leave 61 when
    // divided by 62 and so pick the last letter, z.
    for (size_t i = 0; i < size; ++i) out[i] = calls == 0 ? 250 : static_cast<uint8_t>(61 + 62 * (i % 3));
    ++calls;
    return core::Error();
  };
  auto p = newMercuryMediaPayload({"f", "t", "", false, std::nullopt}, high_first);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(p->Boundary, "----WebKitFormBoundary" + std::string(16, 'z'));
  for (int i = 0; i < 50; ++i) {
    // Without a second argument the payload uses its default random source, so only the shape can
    // be checked: 22 characters of prefix and 16 letters or digits make 38.
    auto r = newMercuryMediaPayload({"f", "t", "", false, std::nullopt});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->Boundary.size(), 38u);
    for (char c : r->Boundary.substr(22)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << r->Boundary;
  }
  // An error from the random source fails the whole payload and keeps its text in brackets.
  auto failed = newMercuryMediaPayload({"f", "t", "", false, std::nullopt},
                                       [](uint8_t*, size_t) { return core::Error::New("no entropy"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "corvane-mercury: Failed to set boundary (no entropy)");
}

TEST(StringOrIntTest, ReadsNumbersAndDigitTextsWritesTextPastDoublePrecision) {
  auto n = core::FromJson<StringOrInt>("42");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->value, 42);
  auto t = core::FromJson<StringOrInt>("\"9223372036854775807\"");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->value, INT64_MAX);
  // Nothing here may be read as 0 or cut short to fit. The last text has twenty digits, while
  // INT64_MAX has nineteen.
  for (const char* bad : {"\"12a\"", "\"\"", "\"1.5\"", "1.5", "true", "\"99999999999999999999\""}) {
    EXPECT_FALSE(core::FromJson<StringOrInt>(bad).ok()) << bad;
  }
  // The turning point is 2 to the power 53, 9007199254740992. Below it a reader that keeps numbers
  // as doubles still gets the exact value; from there on, with either sign, the number is written
  // as text.
  EXPECT_EQ(core::ToJson(StringOrInt{9007199254740991}), "9007199254740991");
  EXPECT_EQ(core::ToJson(StringOrInt{9007199254740992}), "\"9007199254740992\"");
  EXPECT_EQ(core::ToJson(StringOrInt{-9007199254740992}), "\"-9007199254740992\"");
}

// Parses with the owner's logger, so a test can look in owner_.sink for what the parser logged.
class MercuryParseTest : public ::testing::Test {
 protected:
  core::Result<MercuryUploadResponse> parse(const std::string& body) {
    return parseMercuryUploadResponse(body, owner_.logger);
  }
  testing::FakeOwner owner_;
};

TEST_F(MercuryParseTest, ChoosesTheMetadataOfEitherShape) {
  auto image = parse(R"(for (;;);{"__ar":1,"payload":{"uploadID":"u","metadata":[{"image_id":"123456789012","src":"s"}]},"lid":"l"})");
  ASSERT_TRUE(image.ok()) << image.error().Text();
  EXPECT_EQ(image->Payload.RealMetadata.ImageID.value, 123456789012);
  EXPECT_EQ(image->Payload.RealMetadata.GetFbId(), 123456789012);
  // Raw starts at the opening brace: the for (;;); guard in front of the answer is not kept.
  EXPECT_EQ(image->Raw.substr(0, 8), R"({"__ar":)");

  // Here metadata is an object with its entry under "0", where the image answer has a list.
  // GetFbId takes the video id 42 before the file id 7.
  auto video = parse(R"({"payload":{"metadata":{"0":{"video_id":42,"file_id":7}}}})");
  ASSERT_TRUE(video.ok());
  EXPECT_EQ(video->Payload.RealMetadata.GetFbId(), 42);
  // An entry under another key is not read, yet the parse succeeds. An ok result can therefore
  // still carry the id 0.
  auto other_key = parse(R"({"payload":{"metadata":{"1":{"file_id":7}}}})");
  ASSERT_TRUE(other_key.ok());
  EXPECT_EQ(other_key->Payload.RealMetadata.GetFbId(), 0);
  auto both = parse(R"({"payload":{"metadata":[{"file_id":7,"image_id":9}]}})");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->Payload.RealMetadata.GetFbId(), 9);
}

TEST_F(MercuryParseTest, FailuresSayWhy) {
  struct Case {
    // want is compared as a prefix. Where it ends in a colon and a space, the cause follows and
    // its wording is not pinned.
    std::string body, want;
  } cases[] = {
      {"not json", "failed to parse mercury response: "},
      {R"({"error":1357004,"errorDescription":"Please try again"})", "error in mercury upload: 1357004: Please try again"},
      {R"({"redirect":"https://www.facebook.com/consent/x/"})",
       "mercury upload: consent required: redirected to https://www.facebook.com/consent/x/"},
      {R"({"payload":{}})", "no metadata in upload response"},
      {R"({"payload":{"metadata":null}})", "unexpected metadata in upload response"},
      {R"({"payload":{"metadata":[]}})", "unexpected metadata in upload response"},
      {R"({"payload":{"metadata":"x"}})", "unexpected metadata in upload response"},
      {R"({"payload":{"metadata":[{"image_id":"x"}]}})", "failed to unmarshal image metadata in upload response: "},
      {R"({"payload":{"metadata":{"0":{"video_id":[]}}}})", "failed to unmarshal video metadata in upload response: "},
  };
  for (const Case& c : cases) {
    auto r = parse(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want) << r.error().Text();
  }
  // The text alone is not enough: the consent error must also count as permanent and code 1357004
  // as fatal, since the upload tests below expect both to end without a retry.
  auto consent = parse(R"({"redirect":"https://www.facebook.com/consent/x/"})");
  EXPECT_TRUE(IsPermanentRequestError(consent.error()));
  EXPECT_NE(owner_.sink->Text().find("Mercury upload returned consent redirect"), std::string::npos);
  auto fatal = parse(R"({"error":1357004,"errorDescription":"d"})");
  EXPECT_TRUE(isFatalMercuryAnswer(fatal.error()));
}

// The whole upload against a loopback server: a fresh query per attempt,
// waits of 3 s times the attempt number, and the two answers that end it
// at once.
class MercuryUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_.endpoints = {{"media_upload", server_.BaseURL() + "/ajax/mercury/upload.php?"},
                        {"base_url", server_.BaseURL()},
                        {"thread", server_.BaseURL() + "/messages/t/"}};
    http_ = NewHTTPClient(&owner_, nullptr, testing::TestHTTPSettings());
    // Noting the wait instead of sleeping lets a run of six attempts, 45 seconds of waits in all,
    // finish without delay.
    settings_.sleep = [this](core::Duration d) {
      std::lock_guard lk(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
  }
  void answer(std::vector<std::string> bodies) {
    // The handler outlives this call and so keeps its own copy of the bodies.
    server_.SetHandler([this, bodies](const TestRequest& r) {
      std::lock_guard lk(mu_);
      requests_.push_back(r);
      // The nth request gets the nth body, and later ones repeat the last: with two bodies, three
      // requests take indexes 0, 1 and 1. The current request is already in requests_, hence the
      // minus 1. The list must hold at least one body.
      const std::string& b = bodies[std::min(requests_.size(), bodies.size()) - 1];
      return TestResponse{200, {{"content-type", "text/javascript"}}, b};
    });
  }
  core::Result<MercuryUploadResponse> upload() {
    return SendMercuryUploadRequest(http_.get(), core::Context::Background(), 200000000000001,
                                    {"p.png", "image/png", "PIXELS", false, std::nullopt}, settings_);
  }

  TestHttpsServer server_;
  testing::FakeOwner owner_;
  // Declared after owner_, whose address it was given, so that it is destroyed first.
  std::unique_ptr<HTTPClient> http_;
  MercuryUploadSettings settings_;
  std::mutex mu_;
  std::vector<TestRequest> requests_;
  std::vector<int64_t> waits_;
};

TEST_F(MercuryUploadTest, PostsTheFormWithBrowserHeaders) {
  answer({R"(for (;;);{"payload":{"metadata":[{"image_id":"77"}]}})"});
  auto r = upload();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Payload.RealMetadata.GetFbId(), 77);
  ASSERT_EQ(requests_.size(), 1u);
  const TestRequest& q = requests_[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.Path(), "/ajax/mercury/upload.php");
  EXPECT_NE(q.target.find("__a=1"), std::string::npos) << q.target;
  EXPECT_NE(q.target.find("__req="), std::string::npos) << q.target;
  std::vector<std::string> order;
  // Collects the chosen headers in the order they arrived, so the comparison below pins their
  // sequence as well as their values.
  for (const auto& [name, value] : q.headers) {
    if (name == "accept" || name == "content-type" || name == "origin" || name == "referer" || name == "priority" ||
        name.starts_with("sec-fetch-"))
      order.push_back(name + ": " + value);
  }
  // The boundary is random here, so the type is taken from the request itself after its prefix is
  // checked.
  const std::string type = q.Header("content-type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=----WebKitFormBoundary")) << type;
  EXPECT_EQ(order, (std::vector<std::string>{"accept: */*", "content-type: " + type, "origin: " + server_.BaseURL(),
                                             "referer: " + server_.BaseURL() + "/messages/t/200000000000001/",
                                             "priority: u=1, i", "sec-fetch-dest: empty", "sec-fetch-mode: cors",
                                             "sec-fetch-site: same-origin"}));
  EXPECT_NE(q.body.find("PIXELS"), std::string::npos);
}

TEST_F(MercuryUploadTest, UnusableAnswersAreRetriedSixTimesWithGrowingWaits) {
  answer({R"({"error":1357001,"errorDescription":"later"})"});
  auto r = upload();
  ASSERT_FALSE(r.ok());
  // What comes back is the error of the answer itself, not a general one about giving up.
  EXPECT_EQ(r.error().Text(), "error in mercury upload: 1357001: later");
  ASSERT_EQ(requests_.size(), 6u);
  // Five waits for six attempts: nothing is waited for after the last one.
  EXPECT_EQ(waits_, (std::vector<int64_t>{3, 6, 9, 12, 15}));
  // The body is the same each time; the query is new each time.
  for (size_t i = 1; i < requests_.size(); ++i) {
    EXPECT_EQ(requests_[i].body, requests_[0].body);
    EXPECT_NE(requests_[i].target, requests_[i - 1].target);
  }
  EXPECT_NE(owner_.sink->Text().find("Mercury response parsing failed, retrying"), std::string::npos);
}

TEST_F(MercuryUploadTest, FatalCodeAndConsentEndAtOnce) {
  for (const char* body : {R"({"error":1357004,"errorDescription":"no"})",
                           R"({"redirect":"https://www.facebook.com/consent/flow/"})"}) {
    // answer() picks a body by the size of requests_. Left uncleared, the two-body case below
    // would begin at its second body and never retry.
    requests_.clear();
    waits_.clear();
    answer({body});
    EXPECT_FALSE(upload().ok());
    EXPECT_EQ(requests_.size(), 1u) << body;
    EXPECT_TRUE(waits_.empty());
  }
  // A retried answer that becomes usable ends the upload with it.
  requests_.clear();
  waits_.clear();
  // The first answer lacks metadata and costs one wait of 3 seconds. The second gives its file id
  // as text, which is read as 5 and used in the absence of another id.
  answer({R"({"payload":{}})", R"({"payload":{"metadata":{"0":{"file_id":"5"}}}})"});
  auto r = upload();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Payload.RealMetadata.GetFbId(), 5);
  EXPECT_EQ(waits_, (std::vector<int64_t>{3}));
}

TEST(MercuryUploadNoClientTest, FailsWithoutAClient) {
  // A null client comes back as an error result, before the empty media could matter.
  auto r = SendMercuryUploadRequest(nullptr, core::Context::Background(), 1, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "client is nil");
}

}  // namespace
}  // namespace corvane::httpclient
