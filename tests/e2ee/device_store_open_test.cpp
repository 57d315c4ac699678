#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2ee/device_file.h"
#include "e2ee/device_store.h"
#include "e2ee/test_support.h"
#include "corvane/table/capture_log.h"

namespace corvane::e2ee {
namespace {

namespace fs = std::filesystem;
using core::Context;
using core::Error;
using testing::Repeat;
using testing::ScriptedRandom;

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> deviceScript(uint8_t seed0, uint8_t seed1) {
  // Noise key, identity key, registration seed, ADV secret, UUID, signed
  // pre-key, signature randomness.
  return concat({Repeat(1, 32), Repeat(2, 32), {seed0, seed1, 0xee, 0xee}, Repeat(4, 32), Repeat(5, 16),
                 Repeat(6, 32), Repeat(7, 64)});
}

TEST(FreshDeviceTest, RegistrationIdFromSeed) {
  struct Case {
    uint8_t b0, b1;
    uint32_t want;
  } cases[] = {{0x00, 0x00, 2}, {0xff, 0xff, 17}, {0x3f, 0xfb, 1}, {0x3f, 0xfa, 16380}, {0x01, 0x00, 258}};
  for (const auto& c : cases) {
    ScriptedRandom random(deviceScript(c.b0, c.b1));
    auto d = freshDevice(random);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(d->registration_id, c.want) << int(c.b0) << " " << int(c.b1);
  }
}

TEST(FreshDeviceTest, ReadsInOrderAndSignsThePreKey) {
  ScriptedRandom random(deviceScript(0, 0));
  auto d = freshDevice(random);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(random.Reads(), 7);
  Key32 k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  EXPECT_EQ(d->noise_key, KeyPair::FromPrivate(k1));
  EXPECT_EQ(d->identity_key, KeyPair::FromPrivate(k2));
  EXPECT_EQ(d->adv_secret_key, Bytes(32, 4));
  EXPECT_EQ(FormatUUID(d->facebook_uuid), "05050505-0505-4505-8505-050505050505");
  EXPECT_FALSE(d->id.has_value());
  EXPECT_EQ(d->signed_pre_key.key_id, 1u);
  ASSERT_TRUE(d->signed_pre_key.signature.has_value());
  EXPECT_TRUE(VerifyXEdDSA(d->identity_key.pub, SerializePublicKey(d->signed_pre_key.key_pair.pub),
                           *d->signed_pre_key.signature));
  Key32 k6{};
  k6.fill(6);
  EXPECT_EQ(d->signed_pre_key.key_pair, KeyPair::FromPrivate(ClampPrivateKey(k6)));

  // Everything, the signature included, comes from the source.
  ScriptedRandom again(deviceScript(0, 0));
  auto d2 = freshDevice(again);
  ASSERT_TRUE(d2.ok());
  EXPECT_EQ(d2->signed_pre_key, d->signed_pre_key);
  auto script = deviceScript(0, 0);
  script.back() ^= 1;
  ScriptedRandom other(script);
  auto d3 = freshDevice(other);
  ASSERT_TRUE(d3.ok());
  EXPECT_EQ(d3->signed_pre_key.key_pair, d->signed_pre_key.key_pair);
  EXPECT_NE(d3->signed_pre_key.signature, d->signed_pre_key.signature);
}

TEST(FreshDeviceTest, EntropyFailuresNameTheRead) {
  const char* want[] = {"read noise key entropy: dry", "read identity key entropy: dry",
                        "read registration entropy: dry", "read adv secret entropy: dry",
                        "read facebook UUID entropy: dry", "read signed pre-key entropy: dry",
                        "read signed pre-key entropy: dry"};
  const size_t prefix[] = {0, 32, 64, 68, 100, 116, 148};
  for (int i = 0; i < 7; ++i) {
    auto script = deviceScript(0, 0);
    script.resize(prefix[i]);
    ScriptedRandom random(script, Error::New("dry"));
    auto d = freshDevice(random);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(), want[i]);
  }
}

TEST(NewDeviceStoreFromDataTest, SizeLimitIsInclusive) {
  auto fresh = newFreshInMemoryDeviceStore(SystemRandom());
  ASSERT_TRUE(fresh.ok());
  auto text = (*fresh)->EncodeCommitted();
  ASSERT_TRUE(text.ok());
  std::string exact = *text + std::string(kMaxDeviceDataBytes - text->size(), ' ');
  ASSERT_EQ(exact.size(), kMaxDeviceDataBytes);
  auto ok = NewDeviceStoreFromData(exact);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ((*ok)->LiveDevice()->identity_key, (*fresh)->LiveDevice()->identity_key);
  auto too_big = NewDeviceStoreFromData(exact + " ");
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().Text(), "device data exceeds 2MiB cap");
}

TEST(NewDeviceStoreFromDataTest, LoadsStateAndFinishesDevice) {
  auto fresh = newFreshInMemoryDeviceStore(SystemRandom());
  ASSERT_TRUE(fresh.ok());
  DeviceStore& a = **fresh;
  ASSERT_FALSE(a.PutSession(Context::Background(), "peer", Bytes{4, 5}));
  ASSERT_TRUE(a.GetOrGenPreKeys(Context::Background(), 3).ok());
  auto text = a.EncodeCommitted();
  auto loaded = NewDeviceStoreFromData(*text);
  ASSERT_TRUE(loaded.ok());
  DeviceStore& b = **loaded;
  EXPECT_EQ(*b.GetSession(Context::Background(), "peer"), (Bytes{4, 5}));
  EXPECT_EQ(b.NextPreKeyID(), 4u);
  EXPECT_EQ(b.LiveDevice()->sessions, &b);
  EXPECT_TRUE(b.LiveDevice()->initialized);
  EXPECT_TRUE(b.LiveDevice()->account);
  EXPECT_EQ(*b.EncodeCommitted(), *text);
  EXPECT_TRUE(b.Path().empty());
  auto bad = NewDeviceStoreFromData("{\"noise_key_priv\": 5}");
  EXPECT_FALSE(bad.ok());
}

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("e2ee-store-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  fs::path dir;
};

TEST_F(FileStoreTest, CreatesDirectoryAndFreshDeviceFile) {
  const fs::path path = dir / "a" / "b" / "device.json";
  auto s = newDeviceStore(path, SystemRandom());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(mode(dir / "a"), 0700u);
  EXPECT_EQ(mode(dir / "a" / "b"), 0700u);
  EXPECT_EQ(mode(path), 0600u);
  const std::string text = slurp(path);
  EXPECT_EQ(text.find("jid_user"), std::string::npos) << "fresh device is unregistered";
  EXPECT_NE(text.find("\"next_pre_key_id\": 1"), std::string::npos);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  // Reopening gives the same device.
  auto again = newDeviceStore(path, SystemRandom());
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)->LiveDevice()->identity_key, (*s)->LiveDevice()->identity_key);
  EXPECT_EQ((*again)->LiveDevice()->signed_pre_key, (*s)->LiveDevice()->signed_pre_key);
  EXPECT_EQ(*(*again)->EncodeCommitted(), text);
}

TEST_F(FileStoreTest, CommitsReplaceTheFileWhole) {
  const fs::path path = dir / "device.json";
  fs::create_directories(dir);
  auto s = newDeviceStore(path, SystemRandom());
  ASSERT_TRUE(s.ok());
  DeviceStore& store = **s;
  // A stale temporary file from a crash is simply overwritten.
  { std::ofstream(path.string() + ".tmp") << "garbage garbage garbage"; }
  ::chmod((path.string() + ".tmp").c_str(), 0644);
  ASSERT_FALSE(store.PutSession(Context::Background(), "peer", Bytes(1000, 1)));
  ASSERT_FALSE(store.PutSession(Context::Background(), "peer", Bytes{1}));  // shorter than before
  EXPECT_EQ(slurp(path), *store.EncodeCommitted());
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST_F(FileStoreTest, WriteFailurePoisons) {
  const fs::path path = dir / "sub" / "device.json";
  auto s = newDeviceStore(path, SystemRandom());
  ASSERT_TRUE(s.ok());
  DeviceStore& store = **s;
  fs::remove_all(dir / "sub");
  Error e = store.PutSession(Context::Background(), "a", Bytes{1});
  ASSERT_TRUE(e);
  EXPECT_TRUE(store.PutIdentity(Context::Background(), "a", Key32{}).SameAs(e));
  fs::create_directories(dir / "sub");
  EXPECT_TRUE(store.PutSession(Context::Background(), "b", Bytes{1}).SameAs(e)) << "poisoned for good";
  EXPECT_FALSE(*store.HasSession(Context::Background(), "a"));
}

TEST_F(FileStoreTest, RejectsOversizedAndBadFiles) {
  fs::create_directories(dir);
  const fs::path big = dir / "big.json";
  { std::ofstream(big) << std::string(kMaxDeviceDataBytes + 1, ' '); }
  auto r = newDeviceStore(big, SystemRandom());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "stored device data exceeds 2MiB cap");

  const fs::path bad = dir / "bad.json";
  { std::ofstream(bad) << "{\"noise_key_priv\": \"AAAA\"}"; }
  r = newDeviceStore(bad, SystemRandom());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid key lengths in stored device");

  const fs::path garbage = dir / "garbage.json";
  { std::ofstream(garbage) << "{"; }
  EXPECT_FALSE(newDeviceStore(garbage, SystemRandom()).ok());
}

TEST_F(FileStoreTest, FreshDeviceEntropyFailureIsReturned) {
  ScriptedRandom* raw = new ScriptedRandom({}, Error::New("dry"));
  auto r = newDeviceStore(dir / "x.json", std::shared_ptr<RandomSource>(raw));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "read noise key entropy: dry");
  EXPECT_FALSE(fs::exists(dir / "x.json"));
}

TEST_F(FileStoreTest, CommitsThroughASymbolicLinkKeepTheLink) {
  fs::create_directories(dir / "real");
  const fs::path target = dir / "real" / "device.json";
  const fs::path link = dir / "device.json";
  fs::create_symlink(fs::path("real") / "device.json", link);  // relative, dangling at first
  auto s = newDeviceStore(link, SystemRandom());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_FALSE((*s)->PutSession(Context::Background(), "peer", Bytes{1, 2}));
  EXPECT_TRUE(fs::is_symlink(link)) << "the link is not replaced by a file";
  EXPECT_EQ(slurp(target), *(*s)->EncodeCommitted());
  EXPECT_EQ(mode(target), 0600u);
  EXPECT_FALSE(fs::exists(dir / "device.json.tmp"));
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST_F(FileStoreTest, NoRoomForATemporaryFileWritesInPlace) {
  fs::create_directories(dir);
  const fs::path path = dir / "device.json";
  auto s = newDeviceStore(path, SystemRandom());
  ASSERT_TRUE(s.ok());
  DeviceStore& store = **s;
  auto [log, sink] = corvane::testing::CaptureLogger(core::LogLevel::kWarn);
  store.SetLogger(log);
  // The temporary file's name is taken by a directory: it cannot be
  // created (as in a directory the process may not write to), yet the file
  // itself is writable.
  fs::create_directories(path.string() + ".tmp");
  ASSERT_FALSE(store.PutSession(Context::Background(), "peer", Bytes(100, 1)));
  ASSERT_FALSE(store.PutSession(Context::Background(), "peer", Bytes{1}));  // shorter: no stale tail
  EXPECT_EQ(slurp(path), *store.EncodeCommitted());
  EXPECT_FALSE(store.PersistError());
  auto lines = sink->Matching("Device file written in place");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"level\":\"warn\""), std::string::npos);
  EXPECT_NE(lines[0].find("Is a directory"), std::string::npos) << lines[0];
  if (::geteuid() != 0) {
    // A directory without write permission (root writes anyway).
    fs::remove(path.string() + ".tmp");
    ::chmod(dir.c_str(), 0500);
    EXPECT_FALSE(store.PutSession(Context::Background(), "other", Bytes{2}));
    ::chmod(dir.c_str(), 0700);
    EXPECT_EQ(slurp(path), *store.EncodeCommitted());
  }
}

// The file as it stands at each named step of a commit.
fs::path g_watched;
std::vector<std::pair<std::string, std::string>> g_steps;
void recordStep(std::string_view step) {
  std::ifstream in(g_watched, std::ios::binary);
  g_steps.emplace_back(std::string(step), std::string(std::istreambuf_iterator<char>(in), {}));
}

// An in-place commit leaves, at every step, a file that reads back as the
// old or the new document, and a copy that did not reach the disk whole
// leaves the old one.
TEST_F(FileStoreTest, InPlaceCommitsKeepADocumentRecoverableAtEveryStep) {
  fs::create_directories(dir);
  const fs::path path = dir / "device.json";
  auto s = newDeviceStore(path, SystemRandom());
  ASSERT_TRUE(s.ok());
  DeviceStore& store = **s;
  fs::create_directories(path.string() + ".tmp");
  for (size_t value_bytes : {size_t{5000}, size_t{10}}) {  // a longer, then a shorter document
    SCOPED_TRACE(value_bytes);
    const std::string old_doc = *store.EncodeCommitted();
    g_watched = path;
    g_steps.clear();
    SetCommitStepHookForTesting(&recordStep);
    Error e = store.PutSession(Context::Background(), "peer", Bytes(value_bytes, 7));
    SetCommitStepHookForTesting(nullptr);
    ASSERT_FALSE(e);
    const std::string new_doc = *store.EncodeCommitted();
    EXPECT_EQ(slurp(path), new_doc);
    ASSERT_EQ(g_steps.size(), 2u);
    EXPECT_EQ(g_steps[0].first, "in place: copy written");
    EXPECT_EQ(g_steps[1].first, "in place: head written");
    for (const auto& [step, file] : g_steps) {
      EXPECT_NE(file, new_doc) << step;
      EXPECT_EQ(RecoverDocument(file), new_doc) << step;
    }
    // The copy cut short anywhere, or damaged, leaves the old document.
    const std::string& copied = g_steps[0].second;
    for (size_t cut : {size_t{1}, size_t{30}, size_t{82}, size_t{83}, new_doc.size() / 2}) {
      EXPECT_EQ(RecoverDocument(std::string_view(copied).substr(0, copied.size() - cut)), old_doc) << cut;
    }
    std::string damaged = copied;
    damaged[damaged.size() - 100] ^= 1;
    EXPECT_EQ(RecoverDocument(damaged), old_doc);

    // A reader finds the new document in a file left at the last step, and
    // the next commit in place starts from it.
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << g_steps[1].second; }
    auto reread = newDeviceStore(path, SystemRandom());
    ASSERT_TRUE(reread.ok()) << reread.error().Text();
    EXPECT_EQ(*(*reread)->EncodeCommitted(), new_doc);
    ASSERT_FALSE((*reread)->PutSession(Context::Background(), "other", Bytes{3}));
    EXPECT_EQ(slurp(path), *(*reread)->EncodeCommitted());
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << new_doc; }
  }
}

int refuseSync(int) {
  errno = EINVAL;
  return -1;
}

TEST_F(FileStoreTest, DirectoryThatRefusesFlushingDoesNotPoison) {
  fs::create_directories(dir);
  const fs::path path = dir / "device.json";
  auto s = newDeviceStore(path, SystemRandom());
  ASSERT_TRUE(s.ok());
  SyncDirectoryFn saved = SetSyncDirectoryForTesting(&refuseSync);
  Error e = (*s)->PutSession(Context::Background(), "peer", Bytes{7});
  SetSyncDirectoryForTesting(saved);
  EXPECT_FALSE(e) << e.Text();
  EXPECT_FALSE((*s)->PersistError());
  EXPECT_EQ(slurp(path), *(*s)->EncodeCommitted());
  EXPECT_FALSE((*s)->PutSession(Context::Background(), "peer2", Bytes{8}));
}

TEST_F(FileStoreTest, DotDotIsResolvedNotCreated) {
  fs::create_directories(dir);
  const std::string given = (dir / "a" / "b" / ".." / "c" / "device.json").string();
  auto s = newDeviceStore(given, SystemRandom());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_TRUE(fs::exists(dir / "a" / "c" / "device.json"));
  EXPECT_FALSE(fs::exists(dir / "a" / "b")) << "no directory made only to be left again";
  EXPECT_EQ((*s)->Path(), (dir / "a" / "c" / "device.json").string());
  // Opening the same path again reads the same file.
  auto again = newDeviceStore(given, SystemRandom());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->LiveDevice()->identity_key, (*s)->LiveDevice()->identity_key);
}

TEST(DeviceFileTest, ResolveDotDot) {
  const fs::path base = fs::temp_directory_path() / ("dotdot-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "real" / "sub");
  fs::create_symlink(base / "real" / "sub", base / "link");
  const std::string b = base.string();
  struct Case {
    std::string path, want;
  } cases[] = {
      {"x/y.json", "x/y.json"},                          // no "..": unchanged
      {"./x/./y.json", "./x/./y.json"},
      {"new/../y.json", "y.json"},                       // a name that does not exist is taken back
      {"new/deeper/../../z/y.json", "z/y.json"},
      {b + "/real/sub/../y.json", b + "/real/y.json"},
      {b + "/link/../y.json", b + "/real/y.json"},       // the link's real parent, as the kernel resolves it
      {b + "/link/../missing/../y.json", b + "/real/y.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveDotDot(c.path), c.want) << c.path;
  fs::remove_all(base);
}

TEST(DeviceFileTest, ParentDirectory) {
  EXPECT_EQ(ParentDirectory("e2ee_device.json"), ".");
  EXPECT_EQ(ParentDirectory("/e2ee_device.json"), "/");
  EXPECT_EQ(ParentDirectory("a/b/c.json"), "a/b");
  EXPECT_EQ(ParentDirectory("a//c.json"), "a");
}

}  // namespace
}  // namespace corvane::e2ee
