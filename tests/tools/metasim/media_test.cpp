// The E2EE library's media against the simulator's real HTTPS media host:
// the library client logs in to the simulated chat server over TLS, asks
// for a media connection, uploads through the production HTTPS transfer and
// downloads back; the simulator checks every upload as the server would.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "chat_client.h"
#include "corvane/e2eews/e2ee_ws.h"
#include "corvane/e2eews/media_transfer.h"
#include "corvane/httpclient/transport.h"
#include "e2ee/client/client.h"
#include "e2ee/keys.h"
#include "metasim/simulator.h"

namespace corvane::metasim {
namespace {

namespace ec = e2ee::client;
namespace mc = e2ee::mediacrypto;
using core::Bytes;

// A random-access file in memory that records what happened to it.
class VectorFile final : public ec::MediaFile {
 public:
  // A write past the end grows the file and fills the gap with zeros: 3 bytes at offset 4 of an
  // empty file give size 7. The negative check must come first, because the sum below is unsigned
  // and would turn a negative offset into a huge or wrapped size.
  core::Result<size_t> WriteAt(std::span<const uint8_t> data, int64_t offset) override {
    if (offset < 0) return core::Error::New("negative offset");
    if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + offset);
    max_size = std::max(max_size, bytes.size());
    return data.size();
  }
  // Cuts the file or extends it with zeros. It leaves max_size alone, so wiping a file does not
  // hide how large it had grown.
  core::Error Truncate(int64_t size) override {
    bytes.resize(static_cast<size_t>(size));
    return core::Error();
  }
  // Anything but kSeekEnd and kSeekCurrent counts from the start; with 100 bytes, an offset of -10
  // from the end gives 90. The position is only recorded, since WriteAt takes its own offset.
  core::Result<int64_t> Seek(int64_t offset, int whence) override {
    pos = (whence == kSeekEnd ? static_cast<int64_t>(bytes.size()) : whence == kSeekCurrent ? pos : 0) + offset;
    return pos;
  }
  core::Result<int64_t> Size() override { return static_cast<int64_t>(bytes.size()); }

  Bytes bytes;
  // Starts at a value that a rewind never gives, so finding 0 later proves that the client did
  // seek to the start.
  int64_t pos = -1;
  // The largest size reached by writing, kept even after the contents are dropped.
  size_t max_size = 0;
};

// Repeatable test data whose 512-byte blocks differ from their neighbours, so a swapped or
// repeated chunk is noticed. The i * 31 part repeats every 256 bytes, and i >> 9 adds one more per
// block: with seed 1, b[0] is 1, b[1] is 32 and b[512] is 2.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return b;
}

// Returns the 32 raw digest bytes, not hex, to compare directly with the hash fields. The length
// is passed explicitly because a digest may contain zero bytes.
std::string sha256(std::string_view s) {
  uint8_t out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

class E2EEMediaTest : public ::testing::Test {
 protected:
  // Unlike the send fixture, this one ends with a connected client. Trust, payload hook, media
  // host and transfer must all be in place before Connect at the end.
  void SetUp() override {
    sim_ = std::move(Simulator::Start().value());
    store_ = std::move(e2ee::newFreshInMemoryDeviceStore(e2ee::SystemRandom()).value());
    // The library's device joins the account as the simulator registers
    // devices: its key appended to the signed identity list.
    const e2ee::Device dev = store_->LiveDeviceCopy();
    Registration::Device r;
    std::copy_n(dev.identity_key.pub.begin(), 32, r.identity.begin());
    r.registration_id = dev.registration_id;
    r.signed_pre_key_id = dev.signed_pre_key.key_id;
    std::copy_n(dev.signed_pre_key.key_pair.pub.begin(), 32, r.signed_pre_key.begin());
    r.signed_pre_key_signature.assign(dev.signed_pre_key.signature->begin(), dev.signed_pre_key.signature->end());
    // The returned number goes into the store's JID, the login payload and the device name
    // expected in the upload records, so all three must use this value.
    const int number = sim_->Reg().AddSimulatedDevice(kAccountID, r, [&](const std::string& details) {
      auto sig = e2ee::SignXEdDSA(dev.identity_key.priv,
                                  {reinterpret_cast<const uint8_t*>(details.data()), details.size()});
      return sig.ok() ? std::string(sig->begin(), sig->end()) : std::string();
    });
    device_.number = static_cast<uint32_t>(number);
    store_->WithLiveDevice(
        [&](e2ee::Device& d) { d.id = e2ee::JID{std::to_string(kAccountID), 0, device_.number, "msgr"}; });
    ASSERT_FALSE(store_->CommitLiveDevice(core::Context::Background()));
    cat_ = sim_->Reg().IssueCAT();

    client_ = std::make_unique<ec::Client>(store_.get(), core::Logger());
    const std::string ca = sim_->CaPem();
    client_->SetDialer(std::make_shared<e2eews::WebsocketDialer>([ca] {
      httpclient::WebsocketDialSettings s;
      s.root_ca_pem = ca;
      return s;
    }));
    client_->SetServerTrust(e2eews::ServerTrustFromPEM(ca).value());
    const std::string base = "https://" + sim_->Host();
    client_->SetMessengerConfig({std::string(kRegistrationUserAgent), base, "wss://" + sim_->Host() + "/ws/chat"});
    // Reads device_ and cat_ when the hook is called, so both have to be set before Connect.
    // Capturing this works because TearDown destroys the client while the fixture still exists.
    client_->SetPayloadHook([this] { return testing::GoodPayload(device_, cat_); });
    client_->SetEventHandler([](const ec::Event&) { return ec::HandlerResult{true, true}; });
    client_->SetMediaHost({sim_->Host()});
    // Media travels over HTTPS connections of its own, apart from the chat websocket, so the
    // simulator's CA has to be given here as well.
    client_->SetMediaTransfer(std::make_shared<e2eews::HTTPSMediaTransfer>([ca] {
      httpclient::HTTPSettings s;
      s.root_ca_pem = ca;
      return s;
    }));
    ASSERT_FALSE(client_->Connect(ctx()));
    ASSERT_TRUE(client_->IsConnected());
  }
  // The client is gone before the violations are read. They must equal the expected list in
  // content and order; a test that provokes some has to fill expected_violations_ itself.
  void TearDown() override {
    if (client_) client_->Disconnect();
    client_.reset();
    EXPECT_EQ(sim_->Violations(), expected_violations_);
  }
  core::Context ctx() const { return ctx_.first; }
  // Keeps just what a receiver needs to fetch and check the media: path, key, plaintext hash and
  // encrypted hash. The values are positional, so they must follow the field order of
  // MediaPointer.
  static ec::MediaPointer pointerOf(const ec::UploadResponse& up) {
    return {up.DirectPath, up.MediaKey, up.FileSHA256, up.FileEncSHA256};
  }
  ChatServer& chat() { return sim_->Chat(); }

  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<e2ee::DeviceStore> store_;
  testing::TestDevice device_;
  std::string cat_;
  std::unique_ptr<ec::Client> client_;
  std::vector<std::string> expected_violations_;
  // One 120 second limit, started when the fixture is constructed, covers SetUp and the whole
  // test, so a stuck transfer ends in an error.
  std::pair<core::Context, core::CancelFunc> ctx_ =
      core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(120));
};

// Every type uploads under its own path with a fresh key, the server keeps
// exactly the encryption the pointer describes, and both downloads give
// back the plaintext.
TEST_F(E2EEMediaTest, UploadsAndDownloadsEveryType) {
  struct Case {
    mc::MediaType type;
    const char* path_type;
    size_t size;
  };
  // The sizes probe the padding: 1 byte, exactly one block of 16, 4095 as one short of a full
  // block, 300000 as 18750 full blocks, and a video just over 1 MiB. A sticker goes up under the
  // "image" path.
  const Case cases[] = {{mc::MediaType::kImage, "image", 1},
                        {mc::MediaType::kVideo, "video", (1 << 20) + 3},
                        {mc::MediaType::kAudio, "audio", 16},
                        {mc::MediaType::kDocument, "document", 300000},
                        {mc::MediaType::kSticker, "image", 4095}};
  std::set<Bytes> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_type + std::to_string(c.size));
    const Bytes plain = pattern(c.size, static_cast<uint8_t>(c.size));
    auto up = client_->Upload(ctx(), plain, c.type);
    ASSERT_TRUE(up.ok()) << up.error().Text();
    EXPECT_EQ(up->DirectPath, "/e2ee/m/" + up->ObjectID);
    EXPECT_EQ(up->MediaKey.size(), 32u);
    // The insert reports false for a key already in the set, so a reused media key fails here.
    EXPECT_TRUE(keys.insert(up->MediaKey).second);
    EXPECT_EQ(up->FileLength, c.size);
    EXPECT_EQ(std::string(up->FileSHA256.begin(), up->FileSHA256.end()),
              sha256({reinterpret_cast<const char*>(plain.data()), plain.size()}));
    auto stored = chat().Media(up->ObjectID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(sha256(*stored), std::string(up->FileEncSHA256.begin(), up->FileEncSHA256.end()));
    // Padding always adds 1 to 16 bytes, up to the next multiple of 16, and a 10-byte MAC follows.
    // So 1 byte is stored as 26, 16 bytes as 42 and 4095 as 4106.
    EXPECT_EQ(stored->size(), c.size - c.size % 16 + 16 + 10);
    const auto seen = chat().UploadsSeen().back();
    EXPECT_EQ(seen.type, c.path_type);
    EXPECT_EQ(seen.object_id, up->ObjectID);
    EXPECT_EQ(seen.handle, up->Handle);
    EXPECT_EQ(seen.device, fmt::format("{}:{}@msgr", kAccountID, device_.number));

    auto got = client_->Download(ctx(), pointerOf(*up), c.type);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, plain);
    VectorFile f;
    // For the 1-byte image, six of these seven old bytes would remain if the client wrote without
    // truncating the file.
    f.bytes = pattern(7, 1);  // whatever the file held before goes
    ASSERT_FALSE(client_->DownloadToFile(ctx(), pointerOf(*up), c.type, f));
    EXPECT_EQ(f.bytes, plain);
    // The file is handed back rewound, so that the caller can read it from the start.
    EXPECT_EQ(f.pos, 0);
  }
  // One media connection served every transfer.
  EXPECT_EQ(chat().MediaConnsIssued(), 1);
}

// Whatever does not check out is the one integrity error, and neither the
// buffer nor the file keeps a byte of it.
TEST_F(E2EEMediaTest, TamperedOrMismatchedMediaIsRefusedAndWiped) {
  const Bytes plain = pattern(100000, 9);
  auto up = client_->Upload(ctx(), plain, mc::MediaType::kImage);
  ASSERT_TRUE(up.ok()) << up.error().Text();
  // The untouched object as the server stored it. Each case starts from this copy, so changes do
  // not add up.
  const std::string good = *chat().Media(up->ObjectID);

  struct Case {
    const char* name;
    std::function<void(std::string&, ec::MediaPointer&)> change;
  };
  // The first three cases alter the stored object, the others the pointer. The cut takes 16 bytes
  // off 100026, which still leaves whole blocks before the last 10 bytes, so a check of the length
  // alone would not notice it.
  const Case cases[] = {
      {"a flipped ciphertext byte", [](std::string& s, ec::MediaPointer&) { s[5000] ^= 1; }},
      {"a flipped MAC byte", [](std::string& s, ec::MediaPointer&) { s.back() ^= 0x80; }},
      {"a cut object", [](std::string& s, ec::MediaPointer&) { s.resize(s.size() - 16); }},
      {"another plaintext hash", [](std::string&, ec::MediaPointer& p) { p.FileSHA256[0] ^= 1; }},
      {"another encrypted hash", [](std::string&, ec::MediaPointer& p) { p.FileEncSHA256[31] ^= 1; }},
      {"another media key", [](std::string&, ec::MediaPointer& p) { p.MediaKey[3] ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stored = good;
    ec::MediaPointer p = pointerOf(*up);
    c.change(stored, p);
    // Also needed when only the pointer changes, since it puts the good object back after the
    // cases that damaged it.
    ASSERT_TRUE(chat().ReplaceMedia(up->ObjectID, stored));
    auto got = client_->Download(ctx(), p, mc::MediaType::kImage);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(core::Is(got.error(), mc::ErrIntegrity())) << got.error().Text();
    VectorFile f;
    core::Error e = client_->DownloadToFile(ctx(), p, mc::MediaType::kImage, f);
    EXPECT_TRUE(core::Is(e, mc::ErrIntegrity())) << e.Text();
    EXPECT_TRUE(f.bytes.empty());
  }
  // The wrong type derives other keys.
  ASSERT_TRUE(chat().ReplaceMedia(up->ObjectID, good));
  // Key, hashes and object are all right here and only the type is wrong, so the type must take
  // part in deriving the keys. The image download after it shows that the object itself was
  // intact.
  auto other = client_->Download(ctx(), pointerOf(*up), mc::MediaType::kVideo);
  EXPECT_TRUE(!other.ok() && core::Is(other.error(), mc::ErrIntegrity()));
  auto fine = client_->Download(ctx(), pointerOf(*up), mc::MediaType::kImage);
  ASSERT_TRUE(fine.ok()) << fine.error().Text();
  EXPECT_EQ(*fine, plain);
}

// The caller's bound holds for the declared length and for what arrives;
// the file never holds more than the bound.
TEST_F(E2EEMediaTest, DownloadsAboveTheBoundFail) {
  const Bytes plain = pattern(64 * 1024, 3);
  auto up = client_->Upload(ctx(), plain, mc::MediaType::kDocument);
  ASSERT_TRUE(up.ok()) << up.error().Text();
  // The bound counts plaintext: 65536 is enough although the stored object has 65562 bytes, with
  // padding and MAC.
  auto exact = client_->Download(ctx(), pointerOf(*up), mc::MediaType::kDocument, plain.size());
  ASSERT_TRUE(exact.ok()) << exact.error().Text();
  // One byte too few, one whole block too few, and far too few. The first is the narrowest miss,
  // where the bound still falls within the last plaintext block.
  for (uint64_t bound : {plain.size() - 1, plain.size() - 16, uint64_t{1000}}) {
    SCOPED_TRACE(bound);
    auto got = client_->Download(ctx(), pointerOf(*up), mc::MediaType::kDocument, bound);
    ASSERT_FALSE(got.ok());
    VectorFile f;
    core::Error e = client_->DownloadToFile(ctx(), pointerOf(*up), mc::MediaType::kDocument, f, bound);
    // Any error will do here, unlike the tampering test, which asks for the integrity error.
    ASSERT_TRUE(e);
    EXPECT_TRUE(f.bytes.empty());
    // An empty file at the end could have been filled and then wiped; max_size shows that it never
    // grew past the bound on the way.
    EXPECT_LE(f.max_size, bound);
  }
}

// A direct path that is not exactly "/e2ee/m/" and 32 lower-case hex digits
// never leads to a request, not even for a media connection.
TEST_F(E2EEMediaTest, BadDirectPathsAreRefusedBeforeAnyRequest) {
  const std::string hex(32, 'a');
  // Six of these have the right length of 40 characters, such as the one with "../../" and 26
  // digits or the one starting with "//", so a length check alone would let them through. The
  // others are too short or too long.
  const std::string paths[] = {"",
                               "/e2ee/m/" + hex.substr(1),
                               "/e2ee/m/" + hex + "a",
                               "/e2ee/m/" + std::string(32, 'A'),
                               "/e2ee/m/" + hex.substr(2) + "/x",
                               "/e2ee/m/../../" + hex.substr(6),
                               "https://evil.example/e2ee/m/" + hex,
                               "//evil.example/e2ee/m/" + hex.substr(14),
                               "/e2ee/M/" + hex,
                               "/e2ee/m/" + hex.substr(1) + "g"};
  // Key and hashes have their proper 32 bytes, so the path set in the loop is the only thing wrong
  // with the pointer.
  ec::MediaPointer p{"", Bytes(32, 1), Bytes(32, 2), Bytes(32, 3)};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    p.DirectPath = path;
    auto got = client_->Download(ctx(), p, mc::MediaType::kImage);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(core::Is(got.error(), ec::ErrInvalidDirectPath()));
    VectorFile f;
    EXPECT_TRUE(core::Is(client_->DownloadToFile(ctx(), p, mc::MediaType::kImage, f), ec::ErrInvalidDirectPath()));
  }
  // The client is connected and could have asked for a media connection, so zero shows that the
  // path is checked first.
  EXPECT_EQ(chat().MediaConnsIssued(), 0);
}

// An auth the server no longer takes (401) costs one new media connection
// and one more attempt; the cached connection serves otherwise.
TEST_F(E2EEMediaTest, ARefusedAuthRefreshesTheMediaConnectionOnce) {
  const Bytes plain = pattern(5000, 1);
  ASSERT_TRUE(client_->Upload(ctx(), plain, mc::MediaType::kImage).ok());
  ASSERT_TRUE(client_->Upload(ctx(), plain, mc::MediaType::kImage).ok());
  // The second upload reuses the connection obtained for the first, so two upload requests need
  // just one.
  EXPECT_EQ(chat().MediaConnsIssued(), 1);
  EXPECT_EQ(chat().UploadRequests(), 2);
  chat().ExpireMediaAuth();
  auto up = client_->Upload(ctx(), plain, mc::MediaType::kImage);
  ASSERT_TRUE(up.ok()) << up.error().Text();
  EXPECT_EQ(chat().MediaConnsIssued(), 2);
  // Two earlier uploads, the attempt refused with 401, and its repeat with the new auth.
  EXPECT_EQ(chat().UploadRequests(), 4);
  auto got = client_->Download(ctx(), pointerOf(*up), mc::MediaType::kImage);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, plain);
}

// The simulator's upload host, spoken to directly: the auth, the length and
// the hash decide, and a refused upload stores nothing.
TEST_F(E2EEMediaTest, TheUploadHostChecksAuthLengthAndHash) {
  // A media connection of our own, through a test device's login.
  testing::TestDevice dev = testing::RegisterTestDevice(*sim_);
  auto cc = testing::ChatClient::Dial(*sim_);
  ASSERT_TRUE(cc.ok()) << cc.error().Text();
  ASSERT_TRUE((*cc)->Login(dev, sim_->Reg().IssueCAT()).ok());
  e2ee::pb::wire::Stanza q;
  q.set_version(1);
  q.mutable_mediaconnquery();
  ASSERT_FALSE((*cc)->Request(q));
  auto answer = (*cc)->NextOf(e2ee::pb::wire::Stanza::kMediaConn);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  const std::string auth = answer->mediaconn().auth();
  EXPECT_EQ(answer->mediaconn().hosts(0), sim_->Host());

  httpclient::HTTPSettings hs;
  hs.root_ca_pem = sim_->CaPem();
  httpclient::Transport transport(hs);
  const std::string body = "sixteen bytes!!!";
  // The temporary digest string lives until the end of this full expression, so the pointer into
  // it stays valid for the encoding.
  const std::string good_hash = core::Base64URLEncode(
      reinterpret_cast<const uint8_t*>(sha256(body).data()), 32);
  // Sends one upload and returns its HTTP status, or 0 if the exchange failed, which matches no
  // expected status. The query goes into the URL unescaped, which works because the base64url
  // alphabet needs no escaping.
  auto post = [&](const std::string& path_type, const std::string& query, const std::string& authz,
                  const std::string& b) {
    httpclient::Request req;
    req.method = "POST";
    req.url = "https://" + sim_->Host() + "/e2ee/upload/" + path_type + "?" + query;
    if (!authz.empty()) req.headers.Add("authorization", authz);
    req.headers.Add("content-type", "application/octet-stream");
    req.headers.Add("origin", "https://" + sim_->Host());
    req.headers.Add("user-agent", std::string(kRegistrationUserAgent));
    req.body = b;
    auto ex = transport.RoundTrip(ctx(), req, core::SteadyClock::now() + std::chrono::seconds(30));
    EXPECT_TRUE(ex.ok()) << ex.error().Text();
    return ex.ok() ? ex->response.StatusCode : 0;
  };
  std::string wrong_hash = good_hash;
  // Swaps the first character for another one of the same alphabet, so the hash stays well formed
  // but belongs to other data.
  wrong_hash[0] = wrong_hash[0] == 'A' ? 'B' : 'A';
  // Each refused request differs from the good one in a single point: another hash, a longer body,
  // a hash one character short, an empty body, an unknown auth, and a path type that is not
  // offered because stickers go up as "image".
  EXPECT_EQ(post("image", "hash=" + wrong_hash, "Bearer " + auth, body), 400);
  EXPECT_EQ(post("image", "hash=" + good_hash, "Bearer " + auth, body + "x"), 400);
  EXPECT_EQ(post("image", "hash=" + good_hash.substr(1), "Bearer " + auth, body), 400);
  EXPECT_EQ(post("image", "hash=" + good_hash, "Bearer " + auth, ""), 400);
  EXPECT_EQ(post("image", "hash=" + good_hash, "Bearer not-issued-to-anyone", body), 401);
  EXPECT_EQ(post("sticker", "hash=" + good_hash, "Bearer " + auth, body), 404);
  // Checked before the good upload, so the single record found after it cannot come from a refused
  // request.
  EXPECT_TRUE(chat().UploadsSeen().empty());
  EXPECT_EQ(post("image", "hash=" + good_hash, "Bearer " + auth, body), 200);
  ASSERT_EQ(chat().UploadsSeen().size(), 1u);
  EXPECT_EQ(chat().UploadsSeen()[0].device, fmt::format("{}:{}@msgr", kAccountID, dev.number));
  chat().ExpireMediaAuth();
  // The same request was accepted just above; only the expiry of the auth has changed.
  EXPECT_EQ(post("image", "hash=" + good_hash, "Bearer " + auth, body), 401);
  EXPECT_EQ(chat().UploadsSeen().size(), 1u);
  // In the order of the requests: wrong hash, longer body, shortened hash, empty body and
  // "sticker". The two 401 answers add nothing, since a refused auth is not counted as a
  // violation. TearDown compares this list.
  expected_violations_ = {
      "e2ee: media upload: the body does not match its hash", "e2ee: media upload: the body does not match its hash",
      fmt::format("e2ee: media upload: query {:?}", "hash=" + good_hash.substr(1)),
      "e2ee: media upload: an empty upload", "e2ee: media upload: upload type \"sticker\""};
}

}  // namespace
}  // namespace corvane::metasim
