/*
 * Exercises the device store on its own and then in host mode, where a change is handed to a
 * persistence callback before it becomes readable. The fixture builds a fresh store; hostMode()
 * adds the callback, an admission and a bound session. A put is then admitted, offered to
 * HostRecorder with the next sequence number, installed and released. An Error tests true when
 * set, so EXPECT_FALSE around a put means that it succeeded. The size tests count estimated
 * encoded bytes against a cap of 2,097,152.
 */
#include "e2ee/device_store.h"

#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/generation.h"
#include "e2ee/test_support.h"

namespace corvane::e2ee {
namespace {

using core::Context;
using core::Error;
using testing::FailingRandom;
using testing::FakeAdmission;

Key32 keyOf(uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

// A session's store context: cancellable, carrying a generation.
struct Session {
  Context ctx;
  core::CancelFunc cancel;
  explicit Session(uint64_t gen) {
    auto [c, f] = Context::WithCancel(Context::Background());
    ctx = core::WithSessionGeneration(c, gen);
    cancel = f;
  }
};

// Records every host commit; fails with `fail` when set.
struct HostRecorder {
  // One call as the host saw it: the complete encoded document, the offered sequence number and
  // the generation read from the context the store passed in.
  struct Commit {
    std::string text;
    uint64_t seq;
    uint64_t generation;
  };
  std::mutex mu;
  std::vector<Commit> commits;
  Error fail;
  // Runs inside the host call but outside mu, so a hook may read the store or cancel the session
  // while the transaction is still undecided.
  std::function<void()> during;

  // The callback captures this, so the recorder must stay in place for as long as the store may
  // call it. A commit is recorded before fail is returned, so a failed call still counts in
  // Count(); that is how tests tell a host failure from an earlier refusal.
  PersistFunc Func() {
    return [this](const Context& ctx, std::string data, uint64_t seq) -> Error {
      if (during) during();
      std::lock_guard lock(mu);
      commits.push_back({std::move(data), seq, core::SessionGeneration(ctx)});
      return fail;
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return commits.size();
  }
};

// GoogleTest constructs a new fixture for each TEST_F, so sequence numbers and pre-key ids begin
// anew. Until hostMode() runs there is no callback, and puts take effect without a bound session.
class DeviceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = newFreshInMemoryDeviceStore(SystemRandom());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store = std::move(*s);
  }

  // Host mode with admission and a bound session of generation `gen`.
  void hostMode(uint64_t gen = 1) {
    store->SetDataChangedCallback(host.Func());
    store->setTransactionAdmission(admission);
    session = std::make_unique<Session>(gen);
    store->bindSession(session->ctx);
  }

  Context bg() { return Context::Background(); }

  std::unique_ptr<DeviceStore> store;
  HostRecorder host;
  std::shared_ptr<FakeAdmission> admission = std::make_shared<FakeAdmission>();
  std::unique_ptr<Session> session;
};

// An address without a session is an ordinary answer, not an error. GetManySessions returns an
// entry for each requested address, so looking up the unknown one finds empty bytes instead of
// throwing.
TEST_F(DeviceStoreTest, SessionReadsOfUnknownAddresses) {
  auto s = store->GetSession(bg(), "nobody");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->empty());
  ASSERT_FALSE(store->PutSession(bg(), "a", Bytes{1, 2}));
  auto many = store->GetManySessions(bg(), {"a", "b"});
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->size(), 2u);
  EXPECT_EQ(many->at("a"), (Bytes{1, 2}));
  EXPECT_EQ(many->at("b"), Bytes{});
  EXPECT_TRUE(*store->HasSession(bg(), "a"));
  EXPECT_FALSE(*store->HasSession(bg(), "b"));
  ASSERT_FALSE(store->DeleteSession(bg(), "a"));
  EXPECT_FALSE(*store->HasSession(bg(), "a"));
}

// Without a stored identity any key is accepted; after a put only the stored one is. Deleting the
// entry returns the address to its first state, so key 2 is refused before the delete and accepted
// after it.
TEST_F(DeviceStoreTest, TrustedIdentity) {
  EXPECT_TRUE(*store->IsTrustedIdentity(bg(), "p", keyOf(1)));
  ASSERT_FALSE(store->PutIdentity(bg(), "p", keyOf(1)));
  EXPECT_TRUE(*store->IsTrustedIdentity(bg(), "p", keyOf(1)));
  EXPECT_FALSE(*store->IsTrustedIdentity(bg(), "p", keyOf(2)));
  ASSERT_FALSE(store->DeleteIdentity(bg(), "p"));
  EXPECT_TRUE(*store->IsTrustedIdentity(bg(), "p", keyOf(2)));
}

// Two batches of five take ids 1 to 5 and 6 to 10: the second call makes new keys and does not
// hand out the first ones again. All ten already count as uploaded.
TEST_F(DeviceStoreTest, PreKeysAreGeneratedWithGrowingIds) {
  auto a = store->GetOrGenPreKeys(bg(), 5);
  auto b = store->GetOrGenPreKeys(bg(), 5);
  ASSERT_TRUE(a.ok() && b.ok());
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*a)[i].key_id, i + 1);
    EXPECT_EQ((*b)[i].key_id, i + 6);
    EXPECT_FALSE((*a)[i].signature.has_value());
    EXPECT_EQ((*a)[i].key_pair.pub, DerivePublicKey((*a)[i].key_pair.priv));
  }
  EXPECT_EQ(*store->UploadedPreKeyCount(bg()), 10);
  auto got = store->GetPreKey(bg(), 3);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, (*a)[2]);
  ASSERT_FALSE(store->RemovePreKey(bg(), 3));
  EXPECT_FALSE(store->GetPreKey(bg(), 3)->has_value());
  auto one = store->GenOnePreKey(bg());
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->key_id, 11u) << "removing pre-keys never lowers the next id";
}

// A refused request uses up nothing: after asking for 813 the count is 0 and the next id is 1, and
// the same store then serves exactly 812.
TEST_F(DeviceStoreTest, PreKeyRequestCap) {
  auto r = store->GetOrGenPreKeys(bg(), 813);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "prekey request exceeds 812 cap");
  EXPECT_EQ(*store->UploadedPreKeyCount(bg()), 0);
  EXPECT_EQ(store->NextPreKeyID(), 1u);
  auto ok = store->GetOrGenPreKeys(bg(), 812);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 812u);
}

// Pre-keys are added as a whole batch or not at all. The two keys finished before the failing read
// are dropped, so id 1 is still next. A failure at this stage sets no persist error, and a later
// put works.
TEST(DeviceStorePreKeyTest, EntropyFailureLeavesStoreHealthyAndUnchanged) {
  auto s = newFreshInMemoryDeviceStore(std::make_shared<FailingRandom>(9, Error::New("boom")));
  ASSERT_TRUE(s.ok()) << s.error().Text();  // seven reads for the device
  auto& store = **s;
  auto r = store.GetOrGenPreKeys(Context::Background(), 5);  // two keys, then failure
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "read prekey entropy: boom");
  EXPECT_EQ(*store.UploadedPreKeyCount(Context::Background()), 0);
  EXPECT_EQ(store.NextPreKeyID(), 1u);
  EXPECT_FALSE(store.PersistError());
  EXPECT_FALSE(store.PutSession(Context::Background(), "a", Bytes{1}));
}

// Sessions, identities and pre-keys share one limit, which 16,383 sessions and one identity fill.
// Putting under an existing key adds no entry, so it still works when the store is full.
TEST_F(DeviceStoreTest, EntryCapRefusesGrowthButAllowsReplacement) {
  std::map<std::string, Bytes> many;
  for (size_t i = 0; i < kMaxDeviceEntries - 1; ++i) many.emplace("peer" + std::to_string(i), Bytes{1, 2, 3});
  ASSERT_FALSE(store->PutManySessions(bg(), many));
  ASSERT_FALSE(store->PutIdentity(bg(), "id", keyOf(1)));  // 16,384 entries now
  Error e = store->PutSession(bg(), "new", Bytes{1});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "device store entry cap exceeded");
  EXPECT_TRUE(store->GetOrGenPreKeys(bg(), 1).error());
  EXPECT_FALSE(store->PersistError()) << "a refused put does not poison";
  EXPECT_FALSE(store->PutSession(bg(), "peer5", Bytes{9}));
  EXPECT_FALSE(store->PutIdentity(bg(), "id", keyOf(2)));
  EXPECT_EQ(*store->GetSession(bg(), "peer5"), Bytes{9});
  EXPECT_FALSE(*store->HasSession(bg(), "new"));
}

// Base64 turns 3 bytes into 4 characters, so 1,400,000 bytes count as 1,866,668 and 150,000 as
// 200,000. With 4,096 for the fixed members and 80 for the two keys the sum is 2,070,844. Another
// 400,000 bytes would add 533,336. Replacing passes because the old value leaves the sum.
TEST_F(DeviceStoreTest, SizeEstimateRefusesOversizedPuts) {
  ASSERT_FALSE(store->PutSession(bg(), "big", Bytes(1'400'000, 7)));
  // 1.4 MB + 0.2 MB of Base64 is still below the cap...
  EXPECT_FALSE(store->PutSession(bg(), "small", Bytes(150'000, 7)));
  // ...replacing the big one with something as big is fine too...
  EXPECT_FALSE(store->PutSession(bg(), "big", Bytes(1'400'000, 8)));
  // ...but another big one is refused before anything is copied.
  Error e = store->PutSession(bg(), "big2", Bytes(400'000, 7));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "device data exceeds 2MiB cap");
  EXPECT_FALSE(store->PersistError());
  // A key longer than 349,525 bytes saturates the estimate on its own.
  e = store->PutIdentity(bg(), std::string(349'526, 'k'), keyOf(1));
  // 349,526 characters at six bytes each are 2,097,156, four more than the cap.
  EXPECT_EQ(e.Text(), "device data exceeds 2MiB cap");
  // The estimate has to be an upper bound: what it lets through must also fit once encoded.
  auto text = store->EncodeCommitted();
  ASSERT_TRUE(text.ok());
  EXPECT_LE(text->size(), kMaxDeviceDataBytes);
}

TEST_F(DeviceStoreTest, SizeEstimateBoundaryIsExact) {
  // Estimate: 4,096 + per session 6K + 4*ceil(V/3) + 16 + per identity
  // 6K + 60 + per new pre-key 6*digits + 60; at most 2,097,152 passes.
  // One session with K=3 and V=1,569,708 plus an identity with K=3 lands
  // exactly on the cap.
  ASSERT_FALSE(store->PutSession(bg(), "abc", Bytes(1'569'708, 1)));
  // The session counts 18 + 2,092,944 + 16 and the identity 18 + 60; with the base of 4,096 that
  // is 2,097,152. From here a new identity or pre-key is refused, while replacing one of equal
  // size is not.
  ASSERT_FALSE(store->PutIdentity(bg(), "abc", keyOf(1)));
  EXPECT_EQ(store->PutIdentity(bg(), "abcd", keyOf(1)).Text(), "device data exceeds 2MiB cap");
  EXPECT_EQ(store->GetOrGenPreKeys(bg(), 1).error().Text(), "device data exceeds 2MiB cap");
  // A store read back from its data knows the same estimate.
  auto loaded = NewDeviceStoreFromData(*store->EncodeCommitted());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ((*loaded)->PutIdentity(bg(), "abcd", keyOf(1)).Text(), "device data exceeds 2MiB cap");
  EXPECT_FALSE((*loaded)->PutIdentity(bg(), "abc", keyOf(3)));
  EXPECT_FALSE(store->PutIdentity(bg(), "abc", keyOf(2))) << "replacing keeps the estimate";
  EXPECT_FALSE(store->PutSession(bg(), "abc", Bytes(1'569'708, 2)));
  // One more value byte rounds up to three more Base64 bytes' worth.
  EXPECT_EQ(store->PutSession(bg(), "abc", Bytes(1'569'709, 2)).Text(), "device data exceeds 2MiB cap");
  ASSERT_FALSE(store->DeleteIdentity(bg(), "abc"));
  // Without the identity (78) there is room for one pre-key with a
  // one-digit id (66) but not for a session with a one-byte key and 43
  // bytes (82).
  EXPECT_EQ(store->PutSession(bg(), "x", Bytes(43, 0)).Text(), "device data exceeds 2MiB cap");
  // The id has one digit because the refused request above used up no id, so this key is number 1
  // and its 66 bytes fit into the freed 78.
  auto k = store->GetOrGenPreKeys(bg(), 1);
  ASSERT_TRUE(k.ok()) << k.error().Text();
  EXPECT_FALSE(store->PersistError());
}

TEST(DeviceStoreEstimateTest, LongFixedMembersCountBeforeAnythingIsEncoded) {
  // Documents whose ADV secret key or JID user (any length is read) make
  // the fixed members far larger than usual. A change that fits beside the
  // usual 4,096 bytes but not beside these is refused by the pre-check;
  // it used to fail at encoding instead and poison the store.
  auto fresh = newFreshInMemoryDeviceStore(SystemRandom());
  ASSERT_TRUE(fresh.ok());
  const std::string base = *(*fresh)->EncodeCommitted();
  struct Case {
    const char* name;
    std::string doc;
  } cases[2];
  {
    std::string doc = base;
    size_t at = doc.find("\"adv_secret_key\": \"");
    ASSERT_NE(at, std::string::npos);
    at += 19;
    // 1,400,000 is a multiple of 4, so the run is complete Base64 without padding. It leaves less
    // than 700,000 bytes below the cap, while the 600,000-byte session put later needs 800,000
    // characters.
    doc.replace(at, doc.find('"', at) - at, std::string(1'400'000, 'A'));
    cases[0] = {"adv_secret_key", doc};
  }
  {
    std::string doc = base;
    size_t at = doc.find("  \"identities\"");
    if (at == std::string::npos) at = doc.find("  \"next_pre_key_id\"");
    std::string user;
    // Six characters of the document are read as one character of the user, so the member takes
    // 1,380,000 bytes although the user has only 230,000. The estimate must count the written
    // form.
    for (int i = 0; i < 230'000; ++i) user += "\\u003c";  // '<', six bytes written
    doc.insert(at, "  \"jid_user\": \"" + user + "\",\n  \"jid_device\": 1,\n");
    cases[1] = {"jid_user", doc};
  }
  for (const Case& c : cases) {
    ASSERT_LE(c.doc.size(), kMaxDeviceDataBytes) << c.name;
    auto s = NewDeviceStoreFromData(c.doc);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Text();
    DeviceStore& store = **s;
    EXPECT_GT(store.EstimatedSize(), c.doc.size()) << c.name;
    Error e = store.PutSession(Context::Background(), "peer", Bytes(600'000, 1));
    EXPECT_EQ(e.Text(), "device data exceeds 2MiB cap") << c.name;
    EXPECT_FALSE(store.PersistError()) << c.name;
    // 1,000 bytes take 1,336 characters and fit even beside the long member, so the refusal left
    // the store usable.
    EXPECT_FALSE(store.PutSession(Context::Background(), "peer", Bytes(1'000, 1))) << c.name;
    // A device replaced by one that cannot be encoded is refused too.
    Device big = *store.CommittedDevice();
    big.adv_secret_key = Bytes(1'600'000, 9);
    EXPECT_EQ(store.PutDevice(Context::Background(), &big).Text(), "device data exceeds 2MiB cap") << c.name;
    EXPECT_FALSE(store.PersistError()) << c.name;
  }
}

// The store adjusts its estimate with each change, so a small error would add up unseen. After 300
// random steps it must equal the estimate of a store loaded from the encoded text.
TEST_F(DeviceStoreTest, KeptEstimateMatchesRecomputedOne) {
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    // Twelve lengths and three letters give just 36 keys, so puts often replace an entry and
    // deletes often find one. Deleting an absent key must succeed too.
    const std::string key(1 + rng() % 12, static_cast<char>('a' + rng() % 3));
    const Bytes value(rng() % 200, 1);
    switch (rng() % 7) {
      case 0: ASSERT_FALSE(store->PutSession(bg(), key, value)); break;
      case 1: ASSERT_FALSE(store->DeleteSession(bg(), key)); break;
      case 2: ASSERT_FALSE(store->PutIdentity(bg(), key, keyOf(1))); break;
      case 3: ASSERT_FALSE(store->DeleteIdentity(bg(), key)); break;
      case 4: ASSERT_FALSE(store->PutSenderKey(bg(), key, "u", value)); break;
      case 5: ASSERT_TRUE(store->GetOrGenPreKeys(bg(), rng() % 4).ok()); break;
      case 6: ASSERT_FALSE(store->RemovePreKey(bg(), rng() % 40)); break;
    }
  }
  auto loaded = NewDeviceStoreFromData(*store->EncodeCommitted());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(store->EstimatedSize(), (*loaded)->EstimatedSize());
  EXPECT_GT(store->EstimatedSize(), 4096u);
}

// Group and user are counted together. At six bytes each, 349,525 characters make 2,097,150, which
// leaves no room for the fixed members; 1,000 and 348,525 add up to the same length and are
// refused alike.
TEST_F(DeviceStoreTest, SenderKeyLengthCheck) {
  const Bytes rec{1, 2, 3};
  EXPECT_EQ(store->PutSenderKey(bg(), std::string(349'526, 'g'), "", rec).Text(), "device data exceeds 2MiB cap");
  EXPECT_EQ(store->PutSenderKey(bg(), std::string(349'525, 'g'), "", rec).Text(), "device data exceeds 2MiB cap");
  EXPECT_EQ(store->PutSenderKey(bg(), std::string(1000, 'g'), std::string(348'525, 'u'), rec).Text(),
            "device data exceeds 2MiB cap");
  ASSERT_FALSE(store->PutSenderKey(bg(), "group@g.us", "peer.0:1", rec));
  EXPECT_EQ(*store->GetSenderKey(bg(), "group@g.us", "peer.0:1"), rec);
  EXPECT_EQ(*store->GetSenderKey(bg(), "group@g.us", "other"), Bytes{});
}

// Changing the argument after a put, or a returned value, must not alter what is stored. The live
// and the committed device are separate too; XOR with 0xff changes a byte whatever its value, so
// the comparison cannot pass or fail by chance.
TEST_F(DeviceStoreTest, BytesNeverCrossTheBoundaryByReference) {
  Bytes mine{1, 2, 3};
  ASSERT_FALSE(store->PutSession(bg(), "a", mine));
  mine[0] = 99;
  auto got = store->GetSession(bg(), "a");
  EXPECT_EQ(*got, (Bytes{1, 2, 3}));
  (*got)[1] = 99;
  EXPECT_EQ(*store->GetSession(bg(), "a"), (Bytes{1, 2, 3}));
  Device* live = store->LiveDevice();
  live->adv_secret_key[0] ^= 0xff;
  auto committed = store->CommittedDevice();
  ASSERT_TRUE(committed.has_value());
  EXPECT_NE(committed->adv_secret_key, live->adv_secret_key) << "live changes reach the store only via PutDevice";
  ASSERT_FALSE(store->PutDevice(bg(), live));
  live->adv_secret_key[1] ^= 0xff;
  EXPECT_NE(store->CommittedDevice()->adv_secret_key, live->adv_secret_key);
}

// SaveSeq holds the last number used, so 41 makes the first commit 42. A commit carries the whole
// document, not a difference, which is why the last text equals EncodeCommitted().
TEST_F(DeviceStoreTest, HostCommitsCarryIncreasingSequenceNumbers) {
  store->SetSaveSeq(41);
  hostMode();
  ASSERT_FALSE(store->PutSession(bg(), "a", Bytes{1}));
  ASSERT_FALSE(store->PutIdentity(session->ctx, "a", keyOf(3)));
  ASSERT_EQ(host.Count(), 2u);
  EXPECT_EQ(host.commits[0].seq, 42u);
  EXPECT_EQ(host.commits[1].seq, 43u);
  EXPECT_EQ(host.commits[0].generation, 1u) << "background work commits on behalf of the bound session";
  EXPECT_EQ(store->SaveSeq(), 43u);
  EXPECT_EQ(host.commits[1].text, *store->EncodeCommitted());
  EXPECT_EQ(admission->released, 2);
  EXPECT_EQ(admission->open, 0);
}

// After a timeout the host may or may not have saved the data, so the store keeps this first error
// and returns it for later changes, even once the host would accept again. The number 2 offered
// with the failed commit is not taken over.
TEST_F(DeviceStoreTest, FailedHostCommitPoisonsWithoutCallingHostAgain) {
  hostMode();
  ASSERT_FALSE(store->PutSession(bg(), "a", Bytes{1}));
  host.fail = Error::New("device persistence acknowledgement timed out");
  Error first = store->PutSession(bg(), "a", Bytes{2});
  ASSERT_TRUE(first.SameAs(host.fail));
  host.fail = Error();
  const size_t calls = host.Count();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(store->PutSession(bg(), "b", Bytes{3}).SameAs(first));
    EXPECT_TRUE(store->GetOrGenPreKeys(bg(), 1).error().SameAs(first));
    EXPECT_TRUE(store->PutDevice(bg(), store->LiveDevice()).SameAs(first));
  }
  EXPECT_EQ(host.Count(), calls);
  EXPECT_EQ(*store->GetSession(bg(), "a"), Bytes{1}) << "reads answer from the last committed state";
  EXPECT_EQ(store->SaveSeq(), 1u);
  EXPECT_EQ(admission->open, 0);
}

// The hook cancels the session during the host call, and the host still reports success. The store
// has to look at the origin again afterwards: it drops the new state, keeps sequence number 0 and
// is not poisoned.
TEST_F(DeviceStoreTest, OriginCancelledAfterAcknowledgementIsNotInstalled) {
  hostMode(1);
  host.during = [&] { session->cancel(); };
  Error e = store->PutSession(bg(), "a", Bytes{1});
  EXPECT_TRUE(core::Is(e, core::Canceled())) << e.Text();
  EXPECT_FALSE(*store->HasSession(bg(), "a"));
  EXPECT_EQ(store->SaveSeq(), 0u);
  EXPECT_FALSE(store->PersistError());
  host.during = nullptr;
  // The next session offers the same sequence number again.
  store->clearSession(session->ctx);
  Session next(2);
  store->bindSession(next.ctx);
  ASSERT_FALSE(store->PutSession(bg(), "a", Bytes{1}));
  ASSERT_EQ(host.Count(), 2u);
  EXPECT_EQ(host.commits[0].seq, 1u);
  EXPECT_EQ(host.commits[1].seq, 1u);
  EXPECT_EQ(host.commits[1].generation, 2u);
}

// Background contexts carry no generation and act for the bound session; a context that carries
// one must match the binding. The steps build on each other, so the binding left by one decides
// the next result.
TEST_F(DeviceStoreTest, SessionBindingDecidesTheOrigin) {
  store->SetDataChangedCallback(host.Func());
  store->setTransactionAdmission(admission);
  const std::string unavailable = "device persistence unavailable";
  // Nothing bound yet.
  EXPECT_EQ(store->PutSession(bg(), "a", Bytes{1}).Text(), unavailable);
  Session s1(1), s2(2);
  store->bindSession(core::WithSessionGeneration(bg(), 0));  // generation 0: ignored
  EXPECT_EQ(store->PutSession(bg(), "a", Bytes{1}).Text(), unavailable);
  store->bindSession(s1.ctx);
  store->bindSession(s2.ctx);  // another generation while one is bound: ignored
  EXPECT_FALSE(store->PutSession(s1.ctx, "a", Bytes{1}));
  EXPECT_EQ(store->PutSession(s2.ctx, "a", Bytes{2}).Text(), unavailable) << "other generation";
  // A cancelled caller context fails with its own error.
  auto [cc, cancel] = Context::WithCancel(s1.ctx);
  cancel();
  EXPECT_TRUE(core::Is(store->PutSession(cc, "a", Bytes{3}), core::Canceled()));
  // Fenced: refused; cleared: refused; the next session clears the fence.
  store->fenceSession(s2.ctx);  // not the bound generation: no effect
  EXPECT_FALSE(store->PutSession(bg(), "a", Bytes{4}));
  store->fenceSession(s1.ctx);
  EXPECT_EQ(store->PutSession(bg(), "a", Bytes{5}).Text(), unavailable);
  store->clearSession(s1.ctx);
  EXPECT_EQ(store->PutSession(bg(), "a", Bytes{5}).Text(), unavailable);
  store->bindSession(s2.ctx);
  EXPECT_FALSE(store->PutSession(bg(), "a", Bytes{6}));
  // A bound origin that was cancelled refuses too.
  s2.cancel();
  EXPECT_EQ(store->PutSession(bg(), "a", Bytes{7}).Text(), unavailable);
  EXPECT_EQ(*store->GetSession(bg(), "a"), Bytes{6});
  // Only the values 1, 4 and 6 went through; the refused puts reached neither the host nor the
  // list of admitted generations.
  EXPECT_EQ(host.Count(), 3u);
  EXPECT_EQ(admission->admitted_generations, (std::vector<uint64_t>{1, 1, 2}));
  EXPECT_FALSE(store->PersistError());
}

// The fence belongs to the binding, not to the context: binding the same generation again swaps
// the context but stays fenced. Clearing first and then binding lifts the fence, even for the same
// generation.
TEST_F(DeviceStoreTest, RebindingSameGenerationReplacesContext) {
  hostMode(3);
  store->fenceSession(session->ctx);
  Session again(3);
  store->bindSession(again.ctx);  // same generation: replaces, fence kept
  EXPECT_EQ(store->PutSession(bg(), "a", Bytes{1}).Text(), "device persistence unavailable");
  session->cancel();  // the old context no longer matters
  store->clearSession(again.ctx);
  store->bindSession(again.ctx);
  EXPECT_FALSE(store->PutSession(bg(), "a", Bytes{1}));
}

// Admission comes before the host call. A refused transaction was not opened, so it must not be
// released either.
TEST_F(DeviceStoreTest, RefusedAdmissionChangesNothing) {
  hostMode();
  admission->refuse = ErrPersistenceUnavailable();
  EXPECT_TRUE(store->PutSession(bg(), "a", Bytes{1}).SameAs(ErrPersistenceUnavailable()));
  EXPECT_EQ(host.Count(), 0u);
  EXPECT_EQ(admission->released, 0);
}

TEST_F(DeviceStoreTest, ReleaseRunsAfterTheSaveLockIsFree) {
  hostMode();
  std::atomic<bool> nested_done{false};
  bool checked = false;
  admission->on_release = [&](const Context&) {
    if (checked) return;
    // Set before the nested put starts, because the release of that put runs this hook again and
    // would otherwise start another one.
    checked = true;
    // Another transaction must be able to run to completion from inside the
    // release; it would block forever if the save lock were still held.
    auto f = std::async(std::launch::async, [&] {
      nested_done = !store->PutSession(bg(), "nested", Bytes{1});
    });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  };
  ASSERT_FALSE(store->PutSession(bg(), "a", Bytes{1}));
  EXPECT_TRUE(nested_done.load());
}

// Reads made inside the host call must return without waiting for the transaction, and they see
// value 1 until the host has accepted value 2.
TEST_F(DeviceStoreTest, ReadsDuringATransactionSeeTheOldState) {
  hostMode();
  ASSERT_FALSE(store->PutSession(bg(), "a", Bytes{1}));
  std::vector<Bytes> seen;
  host.during = [&] {
    seen.push_back(*store->GetSession(bg(), "a"));
    seen.push_back(Bytes{static_cast<uint8_t>(*store->UploadedPreKeyCount(bg()))});
  };
  ASSERT_FALSE(store->PutSession(bg(), "a", Bytes{2}));
  EXPECT_EQ(seen[0], Bytes{1});
  EXPECT_EQ(*store->GetSession(bg(), "a"), Bytes{2});
}

// The first call is an ordinary commit, number 2 after the put. By the second call the committed
// device has no id left, so it succeeds without reaching the host.
TEST_F(DeviceStoreTest, ForgetRegistrationTwice) {
  hostMode();
  Device* live = store->LiveDevice();
  live->id = JID{"100042", 0, 7, "msgr"};
  ASSERT_FALSE(store->PutDevice(session->ctx, live));
  ASSERT_NE(host.commits.back().text.find("\"jid_user\": \"100042\""), std::string::npos);
  ASSERT_FALSE(store->ForgetRegistration(session->ctx));
  ASSERT_EQ(host.Count(), 2u);
  EXPECT_EQ(host.commits[1].seq, 2u);
  EXPECT_EQ(host.commits[1].text.find("jid_user"), std::string::npos);
  EXPECT_EQ(host.commits[1].text.find("jid_device"), std::string::npos);
  EXPECT_FALSE(store->CommittedDevice()->id.has_value());
  EXPECT_TRUE(live->id.has_value()) << "the live device keeps its registration";
  ASSERT_FALSE(store->ForgetRegistration(session->ctx));
  EXPECT_EQ(host.Count(), 2u) << "nothing written, no sequence number used";
  EXPECT_EQ(store->SaveSeq(), 2u);
}

TEST_F(DeviceStoreTest, PutDeviceWithoutDevice) {
  EXPECT_EQ(store->PutDevice(bg(), nullptr).Text(), "cannot persist nil device");
}

// The live device uses the store itself for each of these roles through plain pointers, so they
// are valid only while the store lives.
TEST_F(DeviceStoreTest, InstalledInAllRolesWithPlaceholderIdentity) {
  Device* d = store->LiveDevice();
  EXPECT_TRUE(d->initialized);
  EXPECT_EQ(d->identities, store.get());
  EXPECT_EQ(d->sessions, store.get());
  EXPECT_EQ(d->pre_keys, store.get());
  EXPECT_EQ(d->sender_keys, store.get());
  EXPECT_EQ(d->container, store.get());
  EXPECT_EQ(d->app_state_keys, store.get());
  EXPECT_EQ(d->app_state, store.get());
  EXPECT_EQ(d->contacts, store.get());
  EXPECT_EQ(d->chat_settings, store.get());
  EXPECT_EQ(d->msg_secrets, store.get());
  EXPECT_EQ(d->privacy_tokens, store.get());
  EXPECT_EQ(d->lids, store.get());
  EXPECT_EQ(d->event_buffer, store.get());
  ASSERT_TRUE(d->account);
  EXPECT_EQ(d->account->details(), "");
  // The fields have their full length in zero bytes. The count constructor is needed, since a
  // string made from a literal would end at the first zero.
  EXPECT_EQ(d->account->account_signature_key(), std::string(32, '\0'));
  EXPECT_EQ(d->account->account_signature(), std::string(64, '\0'));
  EXPECT_EQ(d->account->device_signature(), std::string(64, '\0'));
  auto committed = store->CommittedDevice();
  ASSERT_TRUE(committed && committed->account);
  EXPECT_NE(committed->account.get(), d->account.get()) << "deep copy";
}

// These roles report success for writes but store nothing, so callers must expect empty answers.
// Version 5 and a non-zero hash are written so that a kept value could not pass for the default.
TEST_F(DeviceStoreTest, RolesThatKeepNothing) {
  const Context ctx = bg();
  const JID j{"1", 0, 0, "msgr"};
  EXPECT_FALSE(store->PutAppStateSyncKey(ctx, Bytes{1}, AppStateSyncKey{}));
  EXPECT_FALSE(store->GetAppStateSyncKey(ctx, Bytes{1})->has_value());
  std::array<uint8_t, 128> hash{};
  hash[0] = 1;
  EXPECT_FALSE(store->PutAppStateVersion(ctx, "regular", 5, hash));
  auto v = store->GetAppStateVersion(ctx, "regular");
  EXPECT_EQ(v->version, 0u);
  EXPECT_EQ(v->hash, (std::array<uint8_t, 128>{}));
  EXPECT_FALSE(store->GetAppStateMutationMAC(ctx, "regular", Bytes{1})->has_value());
  auto pn = store->PutPushName(ctx, j, "Anna");
  EXPECT_FALSE(pn->changed);
  EXPECT_EQ(pn->previous, "");
  EXPECT_FALSE(store->GetAllContacts(ctx)->has_value());
  auto secret = store->GetMessageSecret(ctx, j, j, "id");
  EXPECT_FALSE(secret->secret.has_value());
  EXPECT_TRUE(secret->sender.IsEmpty());
  EXPECT_FALSE(store->GetPrivacyToken(ctx, j)->has_value());
  EXPECT_EQ(*store->DeleteExpiredPrivacyTokens(ctx, 1), 0);
  EXPECT_TRUE(store->GetPNForLID(ctx, j)->IsEmpty());
  EXPECT_FALSE(store->GetManyLIDsForPNs(ctx, {j})->has_value());
  EXPECT_FALSE(store->GetBufferedEvent(ctx, EventHash{})->has_value());
  auto out = store->GetOutgoingEvent(ctx, j, j, "id");
  EXPECT_EQ(out->format, "");
  EXPECT_FALSE(out->payload.has_value());
  Session s(9);
  uint64_t seen_gen = 0;
  Error e = store->DoDecryptionTxn(s.ctx, [&](const Context& c) {
    seen_gen = core::SessionGeneration(c);
    return Error::New("inner");
  });
  EXPECT_EQ(e.Text(), "inner");
  EXPECT_EQ(seen_gen, 9u);
  auto encoded = store->EncodeCommitted();
  EXPECT_EQ(encoded->find("identities"), std::string::npos) << "nothing of the above is kept";
}

// Four threads with 25 rounds of two puts make 200 commits. Each thread writes its own address, so
// its last value is 24 however the threads interleave. The commit at index i must carry number i +
// 1; a gap or swap would mean that transactions overlapped.
TEST_F(DeviceStoreTest, ConcurrentTransactionsAndReads) {
  hostMode();
  constexpr int kThreads = 4;
  constexpr int kPuts = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPuts; ++i) {
        const std::string addr = "p" + std::to_string(t);
        EXPECT_FALSE(store->PutSession(bg(), addr, Bytes{uint8_t(t), uint8_t(i)}));
        auto got = store->GetSession(bg(), addr);
        EXPECT_EQ(got->size(), 2u);
        EXPECT_FALSE(store->PutIdentity(bg(), addr, keyOf(uint8_t(i))));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(host.Count(), size_t(kThreads * kPuts * 2));
  for (size_t i = 0; i < host.commits.size(); ++i) EXPECT_EQ(host.commits[i].seq, i + 1);
  EXPECT_EQ(host.commits.back().text, *store->EncodeCommitted());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(*store->GetSession(bg(), "p" + std::to_string(t)), (Bytes{uint8_t(t), uint8_t(kPuts - 1)}));
  }
}

}  // namespace
}  // namespace corvane::e2ee
