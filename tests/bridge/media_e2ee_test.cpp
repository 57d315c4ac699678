// The E2EE half of the media downloads: the bounded download's E2EE branch
// into the bounded memory file, DownloadE2EEMedia, and the bounded memory
// file's operations, with a library client that writes into the file as
// the real one does (in pieces, at increasing offsets).
#include <gtest/gtest.h>

#include "bridge/capture_sink.h"
#include "bridge/client.h"
#include "bridge/fake_web_client.h"
#include "bridge/media_download.h"
#include "core/base64.h"
#include "support/fake_clock.h"

namespace corvane::bridge::testing {
namespace {

namespace ec = e2ee::client;
using e2ee::mediacrypto::MediaType;

// The library client's downloads as the account client drives them.
class MediaE2EE : public E2EEClient {
 public:
  // What one download call carried. `max` stays 0 for DownloadMedia, which takes no limit, and
  // `had_deadline` is filled differently by the two methods: DownloadMedia notes only that a
  // deadline exists, DownloadMediaToFile also that it is near.
  struct Call {
    ec::MediaPointer pointer;
    MediaType type{};
    uint64_t max = 0;
    bool had_deadline = false;
  };
  bool IsConnected() const override { return connected; }
  void Disconnect() override { connected = false; }
  core::Error Connect(const core::Context&) override {
    connected = true;
    return core::Error();
  }
  core::Result<core::Bytes> DownloadMedia(const core::Context& ctx, const ec::MediaPointer& p,
                                          MediaType type) override {
    // The call is recorded before `error` is looked at, so a download that fails still counts in
    // `calls`.
    calls.push_back({p, type, 0, ctx.Deadline().has_value()});
    if (error) return error;
    return object;
  }
  core::Error DownloadMediaToFile(const core::Context& ctx, const ec::MediaPointer& p, MediaType type,
                                  ec::MediaFile& file, uint64_t max) override {
    // True only for a deadline at most 30 s away. The context got its deadline before this line
    // runs, so a limit of exactly 30 s still passes. The comparison uses the real steady clock,
    // not the fixture's fake one.
    calls.push_back({p, type, max, ctx.Deadline().has_value() &&
                                       *ctx.Deadline() <= core::SteadyClock::now() + std::chrono::seconds(30)});
    if (error) return error;
    // An Error converts to true when it holds a failure, so this returns early only if the file
    // can't be emptied.
    if (core::Error e = file.Truncate(0)) return e;
    // Writes in pieces of 4096 bytes so that a file limit is met in the middle of a download. An
    // object of 5242881 bytes fills 1280 whole pieces, and the last single byte goes to offset
    // 5242880, which a file limited to 5 MiB refuses.
    for (size_t at = 0; at < object.size(); at += 4096) {
      const size_t n = std::min<size_t>(4096, object.size() - at);
      auto w = file.WriteAt({object.data() + at, n}, static_cast<int64_t>(at));
      if (!w.ok()) {
        (void)file.Truncate(0);
        // The file is emptied before the write error is passed on, so that no partial object stays
        // behind.
        return w.error();
      }
    }
    // WriteAt doesn't move the file's offset, so the offset is set explicitly: after a success a
    // sequential Read begins with the first byte.
    auto s = file.Seek(0, ec::MediaFile::kSeekStart);
    return s.ok() ? core::Error() : s.error();
  }

  // Connect and Disconnect set it, and tests also flip it directly to act out a channel that
  // dropped without the account client being told.
  std::atomic<bool> connected{false};
  // The bytes a successful download yields. A set `error` wins over them.
  core::Bytes object;
  core::Error error;
  std::vector<Call> calls;
};

// A web client whose E2EE side is the test's own MediaE2EE. The test keeps the same shared object,
// so it can change the next answer and read the recorded calls after the account client has taken
// it.
class MediaE2EEWebClient : public FakeWebClient {
 public:
  MediaE2EEWebClient(std::shared_ptr<Shared> s, std::shared_ptr<MediaE2EE> e) : FakeWebClient(s), s_(s), e_(e) {}
  core::Result<std::shared_ptr<E2EEClient>> PrepareE2EEClient(std::shared_ptr<SafeWALogger>) override {
    return std::shared_ptr<E2EEClient>(e_);
  }
  core::Error RegisterE2EE(const core::Context&, int64_t fbid) override {
    // Registration succeeds without a server by writing the device's JID directly, with `fbid` as
    // decimal text. The shared state must already hold a device here, because the loaded pointer
    // is used unchecked.
    s_->device.load()->WithLiveDevice([&](e2ee::Device& d) { d.id = e2ee::JID{std::to_string(fbid), 0, 7, "msgr"}; });
    return core::Error();
  }

 private:
  std::shared_ptr<Shared> s_;
  std::shared_ptr<MediaE2EE> e_;
};

// The PNG signature is all that the PNG case has of a real image; filler follows it, so the
// expected class PNG comes from these leading bytes.
const std::string kPNGHead("\x89PNG\r\n\x1a\n", 8);

// Builds an object of exactly `size` bytes that begins with `s` and goes on with 0x5a. `size` must
// be at least the length of `s`, since the copy has no bound of its own.
core::Bytes bytesOf(std::string_view s, size_t size) {
  core::Bytes b(size, 0x5a);
  std::copy(s.begin(), s.end(), b.begin());
  return b;
}

// The encodings of 31, 32 and 33 bytes are all 44 characters long, ending in two, one and no
// padding signs. Text length therefore can't tell a good key from a bad one; the check has to
// count decoded bytes.
std::string b64(size_t n, char fill) { return core::Base64Encode(std::string(n, fill)); }

class MediaE2EETest : public ::testing::Test {
 protected:
  void SetUp() override {
    api::ClientConfig cfg;
    cfg.cookies = {{"c_user", "100042"}, {"xs", "x"}};
    cfg.platform = "messenger";
    cfg.e2eeMemoryOnly = true;
    ClientEnvironment env;
    env.log_sink = log_;
    env.clock = clock_;
    // Each web client made here shares `web_` and `e2ee_`, so what a test sets on them holds
    // whichever instance the account client is using. The lambda captures the fixture, which
    // therefore has to outlive the client's use of it.
    env.web_client_factory = [this](WebClientOptions o) -> core::Result<std::unique_ptr<WebClient>> {
      web_->options = o;
      return std::unique_ptr<WebClient>(new MediaE2EEWebClient(web_, e2ee_));
    };
    auto c = Client::NewClient(cfg, std::move(env));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = *c;
  }
  void TearDown() override {
    // The pointer is null if NewClient failed in SetUp, as TearDown still runs then.
    if (client_) client_->Close();
  }
  // ConnectE2EE comes second, on top of the session Connect opens. It returns an Error, so false
  // means success.
  void connect() {
    ASSERT_TRUE(client_->Connect().ok());
    ASSERT_FALSE(client_->ConnectE2EE());
  }
  // A pointer that passes the checks, from which each case spoils or adds one thing. `fileSize`
  // stays unset, which shows up as declared=null in the results.
  static api::BoundedMediaPointer pointer() {
    api::BoundedMediaPointer p;
    p.kind = "E2EE";
    p.directPath = "/e2ee/m/" + std::string(32, 'c');
    p.mediaKey = b64(32, 'k');
    p.mediaSha256 = b64(32, 's');
    p.mediaEncSha256 = b64(32, 'e');
    p.mimeType = "video/mp4";  // not used: previews derive as images
    return p;
  }

  std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  std::shared_ptr<FakeWebClient::Shared> web_ = std::make_shared<FakeWebClient::Shared>();
  std::shared_ptr<MediaE2EE> e2ee_ = std::make_shared<MediaE2EE>();
  std::shared_ptr<Client> client_;
};

// Puts the whole outcome except the bytes themselves on one line, so a failing case shows all its
// differences at once. An absent declared size prints as null and so stays distinct from 0.
std::string describe(const api::BoundedMediaResult& r) {
  return fmt::format("ok={} code={} declared={} observed={} mime={} data={}", r.ok, r.code,
                     r.declaredBytes ? std::to_string(*r.declaredBytes) : "null", r.observedBytes, r.mimeClass,
                     r.data.size());
}

// Separates what the bounded download refuses by itself from what it learns only through the
// library, and checks the arguments that reach the library.
TEST_F(MediaE2EETest, BoundedDownloadOutcomes) {
  constexpr int64_t kMax = api::kMediaClass5MiB;
  struct Case {
    const char* name;
    std::function<void(api::BoundedMediaPointer&, MediaE2EE&)> setup;
    std::string want;
    // Whether the library client is expected to be called. It is false where the pointer alone is
    // reason enough to refuse.
    bool downloads;
  };
  // The first six rows fail before the library is called, yet still report the declared size, even
  // -1. An object of 5242881 bytes without a declared size is stopped by the memory file during
  // the write, so it ends as TRANSPORT with nothing observed, while the same size declared up
  // front is OVERSIZE. The PDF arrives in full and is counted as 9 observed bytes, but its data is
  // withheld. An object of exactly 5242880 bytes is still accepted.
  const Case cases[] = {
      {"negative fileSize", [](auto& p, auto&) { p.fileSize = -1; },
       "ok=false code=UNSUPPORTED declared=-1 observed=0 mime= data=0", false},
      {"declared oversize", [](auto& p, auto&) { p.fileSize = kMax + 1; },
       "ok=false code=OVERSIZE declared=5242881 observed=0 mime= data=0", false},
      {"31-byte key", [](auto& p, auto&) { p.mediaKey = b64(31, 'k'); },
       "ok=false code=UNSUPPORTED declared=null observed=0 mime= data=0", false},
      {"key without padding", [](auto& p, auto&) { p.mediaKey.pop_back(); },
       "ok=false code=UNSUPPORTED declared=null observed=0 mime= data=0", false},
      {"bad encrypted hash", [](auto& p, auto&) { p.mediaEncSha256 = "!"; },
       "ok=false code=UNSUPPORTED declared=null observed=0 mime= data=0", false},
      {"no direct path", [](auto& p, auto&) { p.directPath.clear(); },
       "ok=false code=UNSUPPORTED declared=null observed=0 mime= data=0", false},
      {"library error", [](auto& p, auto& e) { p.fileSize = 10; e.error = core::Error::New("media failed integrity check"); },
       "ok=false code=TRANSPORT declared=10 observed=0 mime= data=0", true},
      {"more than fits the file", [](auto&, auto& e) { e.object = bytesOf(kPNGHead, kMax + 1); },
       "ok=false code=TRANSPORT declared=null observed=0 mime= data=0", true},
      {"not an image", [](auto& p, auto& e) { p.fileSize = 9; e.object = bytesOf("%PDF-1.7\n", 9); },
       "ok=false code=UNSUPPORTED declared=9 observed=9 mime= data=0", true},
      {"a PNG", [](auto& p, auto& e) { p.fileSize = 100; e.object = bytesOf(kPNGHead, 100); },
       "ok=true code= declared=100 observed=100 mime=PNG data=100", true},
      {"exactly the class", [](auto&, auto& e) { e.object = bytesOf("\xff\xd8\xff", kMax); },
       "ok=true code= declared=null observed=5242880 mime=JPEG data=5242880", true},
  };
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2ee_->calls.clear();
    e2ee_->error = core::Error();
    e2ee_->object.clear();
    api::BoundedMediaPointer p = pointer();
    c.setup(p, *e2ee_);
    api::BoundedMediaResult r = client_->DownloadMediaBounded(kMax, p);
    EXPECT_EQ(describe(r), c.want);
    // The exact count also shows that a failed download is not tried a second time.
    ASSERT_EQ(e2ee_->calls.size(), c.downloads ? 1u : 0u);
    if (!c.downloads) continue;
    const auto& call = e2ee_->calls[0];
    // The type is the image one although the pointer's `mimeType` says video.
    EXPECT_EQ(call.type, MediaType::kImage);
    EXPECT_EQ(call.max, static_cast<uint64_t>(kMax));
    EXPECT_TRUE(call.had_deadline) << "the session's context limited to 30 s";
    EXPECT_EQ(call.pointer.DirectPath, p.directPath);
    // The key and the hashes travel as base64 text in the pointer and have to reach the library as
    // the 32 raw bytes.
    EXPECT_EQ(call.pointer.MediaKey, core::Bytes(32, 'k'));
    EXPECT_EQ(call.pointer.FileSHA256, core::Bytes(32, 's'));
    EXPECT_EQ(call.pointer.FileEncSHA256, core::Bytes(32, 'e'));
    if (r.ok) {
      EXPECT_EQ(r.data, e2ee_->object);
    }
  }
}

// The answer is the same with no session at all and with a session that lacks the E2EE channel: a
// TRANSPORT result that keeps the declared size, and no library call.
TEST_F(MediaE2EETest, BoundedDownloadWithoutTheChannelIsTransport) {
  api::BoundedMediaPointer p = pointer();
  p.fileSize = 5;
  EXPECT_EQ(describe(client_->DownloadMediaBounded(api::kMediaClass10MiB, p)),
            "ok=false code=TRANSPORT declared=5 observed=0 mime= data=0");
  ASSERT_TRUE(client_->Connect().ok());
  EXPECT_EQ(describe(client_->DownloadMediaBounded(api::kMediaClass10MiB, p)),
            "ok=false code=TRANSPORT declared=5 observed=0 mime= data=0");
  EXPECT_TRUE(e2ee_->calls.empty());
}

// Covers the order of the checks (connection first, then the fields), the mapping from `mediaType`
// to the library's type, and the wrapping of a library error.
TEST_F(MediaE2EETest, FullDownloadChecksInOrderAndPicksTheKeyDerivation) {
  api::DownloadE2EEMediaOptions o;
  o.directPath = "/e2ee/m/" + std::string(32, 'd');
  o.mediaKey = b64(32, 'k');
  o.mediaSha256 = b64(32, 's');
  o.mediaEncSha256 = b64(32, 'e');
  o.mimeType = "audio/ogg; codecs=opus";
  auto r = client_->DownloadE2EEMedia(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "E2EE not connected");
  connect();
  // The account client went through ConnectE2EE, but the library client now says it is down. The
  // same error shows that the live state is asked at each call, not remembered from connecting.
  e2ee_->connected = false;
  EXPECT_EQ(client_->DownloadE2EEMedia(o).error().Text(), "E2EE not connected");
  e2ee_->connected = true;

  struct Bad {
    // A pointer to member lets a single loop spoil a different field in each row.
    std::string api::DownloadE2EEMediaOptions::*member;
    std::string value;
    const char* want;
  };
  for (const Bad& b : {Bad{&api::DownloadE2EEMediaOptions::mediaKey, b64(31, 'k'), "invalid mediaKey"},
                       Bad{&api::DownloadE2EEMediaOptions::mediaSha256, "", "invalid mediaSha256"},
                       Bad{&api::DownloadE2EEMediaOptions::mediaEncSha256, b64(33, 'e'), "invalid mediaEncSha256"}}) {
    api::DownloadE2EEMediaOptions bad = o;
    bad.*(b.member) = b.value;
    // The first two rows get this field replaced as well, so they differ from `o` in two places
    // while the expected text names only the earlier field. That is how the loop shows that
    // mediaEncSha256 is checked last.
    bad.mediaEncSha256 = b.member == &api::DownloadE2EEMediaOptions::mediaEncSha256 ? b.value : "";
    EXPECT_EQ(client_->DownloadE2EEMedia(bad).error().Text(), b.want);
  }
  // Neither the unconnected attempts nor the rows with bad fields reached the library.
  EXPECT_TRUE(e2ee_->calls.empty());

  // The `mimeType` is the same audio type in every row, so the type can only come from the
  // `mediaType` word. A voice message shares the audio derivation and a sticker the image one,
  // while a gif goes to document.
  const std::pair<const char*, MediaType> types[] = {
      {"video", MediaType::kVideo}, {"audio", MediaType::kAudio},   {"voice", MediaType::kAudio},
      {"image", MediaType::kImage}, {"sticker", MediaType::kImage}, {"gif", MediaType::kDocument},
      {"", MediaType::kDocument},   {"document", MediaType::kDocument}};
  e2ee_->object = core::Bytes{1, 2, 3, 4, 5};
  for (const auto& [word, type] : types) {
    SCOPED_TRACE(word);
    e2ee_->calls.clear();
    o.mediaType = word;
    auto got = client_->DownloadE2EEMedia(o);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->data, e2ee_->object);
    // The size reported is the number of bytes in `object`, five here.
    EXPECT_EQ(got->fileSize, 5);
    EXPECT_EQ(got->mimeType, "audio/ogg; codecs=opus");
    ASSERT_EQ(e2ee_->calls.size(), 1u);
    EXPECT_EQ(e2ee_->calls[0].type, type);
    EXPECT_EQ(e2ee_->calls[0].pointer.DirectPath, o.directPath);
  }
  e2ee_->error = core::Error::New("media failed integrity check");
  EXPECT_EQ(client_->DownloadE2EEMedia(o).error().Text(),
            "failed to download E2EE media: media failed integrity check");
}

// Each operation of the bounded memory file from a known state: a file of
// limit 16 holding "0123456789" with its offset at 4.
TEST(BoundedMemoryFileOps, EveryOperationAndText) {
  struct Case {
    const char* name;
    std::function<std::string(boundedMemoryFile&)> op;
    std::string want;       // the operation's answer or error text
    std::string contents;   // afterwards
    int64_t offset;         // afterwards
  };
  auto text = [](const core::Error& e) { return e ? e.Text() : std::string("ok"); };
  // Answers with the count, the bytes read and an end mark. Reaching the end is not an error: five
  // bytes asked at offset 8 of 10 give "2 89 eof", and a read from the end or beyond gives a count
  // of 0 with the mark.
  auto readAt = [](boundedMemoryFile& f, size_t len, int64_t off) {
    std::string buf(len, '?');
    auto r = f.ReadAt(buf.data(), len, off);
    if (!r.ok()) return r.error().Text();
    return fmt::format("{} {}{}", r->n, buf.substr(0, r->n), r->eof ? " eof" : "");
  };
  // The limit of 16 is inclusive. Six bytes at 10 fit, while seven are refused whole, leaving the
  // contents as they were. Writing two bytes at 12 fills positions 10 and 11 with zeros and makes
  // 14 bytes. A seek may pass the contents up to 16 without growing them (10 + 6), but 4 + 13 = 17
  // and 10 - 11 = -1 are refused. Truncating to 2 pulls the offset from 4 back to 2. Strings with
  // zeros inside need their explicit length, or they would end at the first zero.
  const Case cases[] = {
      {"read at inside", [&](auto& f) { return readAt(f, 3, 2); }, "3 234", "0123456789", 4},
      {"read at across the end", [&](auto& f) { return readAt(f, 5, 8); }, "2 89 eof", "0123456789", 4},
      {"read at the end", [&](auto& f) { return readAt(f, 1, 10); }, "0  eof", "0123456789", 4},
      {"read at beyond", [&](auto& f) { return readAt(f, 1, 15); }, "0  eof", "0123456789", 4},
      {"read at negative", [&](auto& f) { return readAt(f, 1, -1); }, "negative diagnostic media offset", "0123456789", 4},
      {"read advances",
       [](auto& f) {
         // Unlike ReadAt, Read starts at the current offset and moves it: from 4 it takes "456"
         // and stops at 7.
         char b[3];
         auto r = f.Read(b, 3);
         return std::string(b, r->n);
       },
       "456", "0123456789", 7},
      {"write at grows with zeros", [](auto& f) { return std::to_string(*f.WriteAt("ab", 2, 12)); }, "2",
       std::string("0123456789\0\0ab", 14), 4},
      {"write at up to the limit", [](auto& f) { return std::to_string(*f.WriteAt("abcdef", 6, 10)); }, "6",
       "0123456789abcdef", 4},
      {"write at past the limit", [](auto& f) { return f.WriteAt("abcdefg", 7, 10).error().Text(); },
       "diagnostic media exceeds byte limit", "0123456789", 4},
      {"write at negative", [](auto& f) { return f.WriteAt("a", 1, -3).error().Text(); },
       "negative diagnostic media offset", "0123456789", 4},
      {"write advances", [](auto& f) { return std::to_string(*f.Write("xy", 2)); }, "2", "0123xy6789", 6},
      {"seek start", [](auto& f) { return std::to_string(*f.Seek(16, 0)); }, "16", "0123456789", 16},
      {"seek current", [](auto& f) { return std::to_string(*f.Seek(-4, 1)); }, "0", "0123456789", 0},
      {"seek end", [](auto& f) { return std::to_string(*f.Seek(6, 2)); }, "16", "0123456789", 16},
      {"seek below zero", [](auto& f) { return f.Seek(-11, 2).error().Text(); },
       "diagnostic media seek exceeds byte limit", "0123456789", 4},
      {"seek past the limit", [](auto& f) { return f.Seek(13, 1).error().Text(); },
       "diagnostic media seek exceeds byte limit", "0123456789", 4},
      {"seek from nowhere", [](auto& f) { return f.Seek(0, 3).error().Text(); }, "invalid diagnostic media seek",
       "0123456789", 4},
      {"seek with a huge offset", [](auto& f) { return f.Seek(INT64_MIN, 1).error().Text(); },
       "diagnostic media seek exceeds byte limit", "0123456789", 4},
      {"truncate shorter pulls the offset", [&](auto& f) { return text(f.Truncate(2)); }, "ok", "01", 2},
      {"truncate longer", [&](auto& f) { return text(f.Truncate(12)); }, "ok", std::string("0123456789\0\0", 12), 4},
      {"truncate past the limit", [&](auto& f) { return text(f.Truncate(17)); },
       "diagnostic media exceeds byte limit", "0123456789", 4},
      {"truncate negative", [&](auto& f) { return text(f.Truncate(-1)); }, "diagnostic media exceeds byte limit",
       "0123456789", 4},
      {"stat",
       [](auto& f) {
         auto s = f.Stat();
         return fmt::format("{} {} {} {} {}", s.name, s.size, s.mode, s.mod_time, s.is_dir);
       },
       "diagnostic-memory 10 0 0 false", "0123456789", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each row, so no operation sees the effects of another.
    boundedMemoryFile f(16);
    ASSERT_EQ(*f.Write("0123456789", 10), 10u);
    // Write has left the offset at 10. Moving it to 4 makes it differ from both the start and the
    // end, so an operation that wrongly touches it shows.
    ASSERT_EQ(*f.Seek(4, 0), 4);
    EXPECT_EQ(c.op(f), c.want);
    EXPECT_EQ(std::string(f.Bytes().begin(), f.Bytes().end()), c.contents);
    // Moving by 0 from the current position only reports the offset. It comes last so that it sees
    // the state the operation left, which for a refused one must still be 4.
    EXPECT_EQ(*f.Seek(0, 1), c.offset);
  }
}

}  // namespace
}  // namespace corvane::bridge::testing
