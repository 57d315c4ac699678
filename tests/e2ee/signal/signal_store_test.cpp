/*
 * Runs small sets of in-memory devices against one another to pin how pairwise sessions, sender
 * keys, batches and identity changes behave. A Peer joins a DeviceStore to the SignalStore built
 * on it, and its data-changed callback keeps the last committed text and counts commits. A
 * pairwise exchange goes from the receiver's LocalBundle through the sender's ProcessBundle to
 * Encrypt and Decrypt; a group first hands out a sender key. Tests compare the commit count and
 * the stored session bytes around an operation to tell a refusal from a change, and reload from
 * the saved text to show that the committed data is enough to go on.
 */
#include "e2ee/signal/signal_store.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/generation.h"
#include "e2ee/test_support.h"

namespace corvane::e2ee::signal {
namespace {

using core::Context;

Context bg() { return Context::Background(); }

// Returns a view, not a copy, so the text must outlive the call that reads it. A temporary such as
// "r" + std::to_string(i) lasts to the end of the full expression, which covers an Encrypt inside
// it.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One device: its store in host-persisted mode (every commit lands in
// `saved`) and its Signal sessions.
struct Peer {
  // The address the tests use for this device. It is not passed to the store, so two peers with
  // different keys can carry the same JID.
  JID jid;
  // Declared before sig so that it is destroyed after it: sig is built on *store.
  std::unique_ptr<DeviceStore> store;
  std::unique_ptr<SignalStore> sig;
  std::string saved;
  // Counts successful callbacks and carries on across a reload, so a test that counts takes its
  // baseline after reloading.
  int commits = 0;
  // While set, the callback returns this error instead of saving, like a host that cannot persist;
  // `saved` and `commits` then keep their values. A reload does not clear it.
  core::Error persist_fault;

  // Needed again for each new store, because the callback and the SignalStore belong to the old
  // one. A failed ASSERT leaves just this helper, not the calling test.
  void attach() {
    // The callback captures this, so a Peer must keep its address; newPeer therefore puts it on
    // the heap.
    store->SetDataChangedCallback([this](const Context&, std::string text, uint64_t) {
      if (persist_fault) return persist_fault;
      saved = std::move(text);
      ++commits;
      return core::Error();
    });
    auto s = SignalStore::New(*store);
    ASSERT_TRUE(s.ok());
    sig = std::move(*s);
  }

  // Drops the store and opens the last saved device data again.
  void reload() {
    // The sessions go first because they were built on the store that is about to be replaced.
    sig.reset();
    auto s = NewDeviceStoreFromData(saved);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store = std::move(*s);
    attach();
  }
};

std::unique_ptr<Peer> newPeer(std::string user, uint16_t device = 0) {
  auto p = std::make_unique<Peer>();
  p->jid = JID{std::move(user), 0, device, "msgr"};
  auto s = newFreshInMemoryDeviceStore(SystemRandom());
  // EXPECT rather than ASSERT, since a fatal assertion can be used only in a function that returns
  // void.
  EXPECT_TRUE(s.ok());
  p->store = std::move(*s);
  p->attach();
  return p;
}

// `from` starts a session with `to` from a bundle of `to`.
void connect(Peer& from, Peer& to) {
  // One-sided: after this `from` has a session, while `to` gets its own when it decrypts the first
  // pre-key message.
  auto bundle = to.sig->LocalBundle(bg(), to.jid.device);
  ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
  // An Error tests true when it holds a failure, so ASSERT_FALSE is the success check here,
  // whereas a Result is asked with ok().
  ASSERT_FALSE(from.sig->ProcessBundle(bg(), to.jid, *bundle));
}

// On failure the error is recorded and an empty Ciphertext returned, so the test runs on and later
// checks fail as well.
Ciphertext send(Peer& from, Peer& to, std::string_view text) {
  auto c = from.sig->Encrypt(bg(), to.jid, bytesOf(text));
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : Ciphertext{};
}

std::string receive(Peer& at, Peer& from, const Ciphertext& c) {
  auto p = at.sig->Decrypt(bg(), from.jid, c.type, c.data);
  EXPECT_TRUE(p.ok()) << p.error().Text();
  return p.ok() ? textOf(*p) : std::string();
}

TEST(SignalStoreTest, PairwiseConversationSurvivesSaveAndReload) {
  auto alice = newPeer("100001", 0);
  auto bob = newPeer("100002", 3);
  connect(*alice, *bob);
  EXPECT_TRUE(*alice->sig->HasSession(bg(), bob->jid));

  auto first = send(*alice, *bob, "hello bob");
  // Until the other side has answered, the sender uses the pre-key form, which carries what the
  // receiver needs to build the session.
  EXPECT_EQ(first.type, MessageType::kPreKeyMessage);
  const int before = bob->commits;
  // The id issued last, which is the one the bundle from connect carries.
  const uint32_t used_pre_key = bob->store->NextPreKeyID() - 1;
  EXPECT_EQ(receive(*bob, *alice, first), "hello bob");
  // Identity, session and pre-key removal: one commit.
  EXPECT_EQ(bob->commits, before + 1);
  // A missing pre-key is an ok result holding an empty optional, not an error.
  EXPECT_FALSE(bob->store->GetPreKey(bg(), used_pre_key)->has_value());
  // Sessions are stored under an address text: user 100001 and device 0 give "100001.0".
  EXPECT_TRUE(*bob->store->HasSession(bg(), "100001.0"));

  auto reply = send(*bob, *alice, "hello alice");
  EXPECT_EQ(reply.type, MessageType::kMessage);
  EXPECT_EQ(receive(*alice, *bob, reply), "hello alice");
  // Having decrypted bob's reply, alice drops the pre-key form. This message is not delivered, so
  // bob has to skip over its key when he reads "after reload".
  EXPECT_EQ(send(*alice, *bob, "x").type, MessageType::kMessage);

  alice->reload();
  bob->reload();
  EXPECT_EQ(receive(*bob, *alice, send(*alice, *bob, "after reload")), "after reload");
  EXPECT_EQ(receive(*alice, *bob, send(*bob, *alice, "and back")), "and back");
  // A second message in a row from bob, with no answer in between, continues his sending chain
  // instead of turning the ratchet.
  EXPECT_EQ(receive(*alice, *bob, send(*bob, *alice, "twice")), "twice");
}

TEST(SignalStoreTest, OutOfOrderAndDuplicateMessages) {
  auto alice = newPeer("100001");
  auto bob = newPeer("100002");
  connect(*alice, *bob);
  auto first = send(*alice, *bob, "first");
  EXPECT_EQ(receive(*bob, *alice, first), "first");
  // The pre-key message again: its pre-key is gone and its session known.
  EXPECT_TRUE(bob->sig->Decrypt(bg(), alice->jid, first.type, first.data).error().SameAs(ErrDuplicateMessage()));
  // Reading this answer ends alice's pre-key phase, so m1 to m3 are plain messages on one chain.
  EXPECT_EQ(receive(*alice, *bob, send(*bob, *alice, "ack")), "ack");

  auto m1 = send(*alice, *bob, "m1");
  auto m2 = send(*alice, *bob, "m2");
  auto m3 = send(*alice, *bob, "m3");
  // To reach m3 bob derives the keys of m1 and m2 as well and stores them. Each is dropped on use,
  // which is why the loop at the end finds three duplicates.
  EXPECT_EQ(receive(*bob, *alice, m3), "m3");
  EXPECT_EQ(receive(*bob, *alice, m1), "m1");
  bob->reload();  // skipped message keys are part of the saved session
  EXPECT_EQ(receive(*bob, *alice, m2), "m2");
  for (const auto* m : {&m1, &m2, &m3}) {
    auto again = bob->sig->Decrypt(bg(), alice->jid, m->type, m->data);
    EXPECT_TRUE(again.error().SameAs(ErrDuplicateMessage())) << again.error().Text();
  }
}

TEST(SignalStoreTest, TamperedAndUnknownMessagesAreRefusedWithoutChange) {
  auto alice = newPeer("100001");
  auto bob = newPeer("100002");
  auto carol = newPeer("100003");
  // Nothing to encrypt to, nothing to decrypt with.
  EXPECT_TRUE(alice->sig->Encrypt(bg(), bob->jid, bytesOf("x")).error().SameAs(ErrNoSession()));
  connect(*alice, *bob);
  EXPECT_EQ(receive(*bob, *alice, send(*alice, *bob, "hi")), "hi");
  EXPECT_EQ(receive(*alice, *bob, send(*bob, *alice, "ack")), "ack");
  auto m = send(*alice, *bob, "secret");
  ASSERT_EQ(m.type, MessageType::kMessage);
  // A plain message holds nothing a session could be started from, so carol, who has none with
  // alice, can only answer ErrNoSession.
  EXPECT_TRUE(carol->sig->Decrypt(bg(), alice->jid, m.type, m.data).error().SameAs(ErrNoSession()));

  const Bytes session_before = *bob->store->GetSession(bg(), "100001.0");
  const int commits = bob->commits;
  Ciphertext tampered = m;
  // The MAC of a Signal message covers its whole content, so one flipped bit in the middle is
  // enough for a refusal.
  tampered.data[tampered.data.size() / 2] ^= 0x01;
  Ciphertext garbage{MessageType::kMessage, Bytes{0x33, 0x0a, 0x01, 0x02}};
  Ciphertext garbage_pre{MessageType::kPreKeyMessage, Bytes{0x33, 0xff, 0xff}};
  Ciphertext empty{MessageType::kMessage, Bytes{}};
  // Altered, unparsable and empty input give the same sentinel, so a caller has one case to
  // handle.
  for (const auto* c : {&tampered, &garbage, &garbage_pre, &empty}) {
    auto r = bob->sig->Decrypt(bg(), alice->jid, c->type, c->data);
    EXPECT_TRUE(r.error().SameAs(ErrInvalidMessage())) << r.error().Text();
  }
  EXPECT_EQ(*bob->store->GetSession(bg(), "100001.0"), session_before);
  EXPECT_EQ(bob->commits, commits);
  // The genuine message still reads, because the failed attempts neither advanced the chain nor
  // used up its key.
  EXPECT_EQ(receive(*bob, *alice, m), "secret");
}

TEST(SignalStoreTest, MissingPreKeyAndUntrustedIdentity) {
  auto alice = newPeer("100001");
  auto bob = newPeer("100002");
  auto bundle = bob->sig->LocalBundle(bg(), 0);
  ASSERT_TRUE(bundle.ok());
  ASSERT_FALSE(alice->sig->ProcessBundle(bg(), bob->jid, *bundle));
  // Takes away the pre-key after alice has built her session on it; her first message will name an
  // id bob no longer has.
  ASSERT_FALSE(bob->store->RemovePreKey(bg(), *bundle->pre_key_id));
  auto m = send(*alice, *bob, "too late");
  EXPECT_TRUE(bob->sig->Decrypt(bg(), alice->jid, m.type, m.data).error().SameAs(ErrMissingPreKey()));

  // Bob knows alice's identity; a device with other keys under her JID is
  // not trusted.
  auto alice2 = newPeer("100002");  // placeholder, renamed below
  // A second bundle is needed, since alice's session still names the removed pre-key. The session
  // built from it takes the place of the first for sending.
  connect(*alice, *bob);
  EXPECT_EQ(receive(*bob, *alice, send(*alice, *bob, "real")), "real");
  alice2->jid = alice->jid;
  connect(*alice2, *bob);
  auto impostor = send(*alice2, *bob, "impostor");
  // The sender is the JID passed to Decrypt. Bob stored alice's identity key under that address
  // when he read "real", and the key in this message differs from it.
  EXPECT_TRUE(bob->sig->Decrypt(bg(), alice->jid, impostor.type, impostor.data).error().SameAs(ErrUntrustedIdentity()));
}

TEST(SignalStoreTest, BundlesAreChecked) {
  auto alice = newPeer("100001");
  auto bob = newPeer("100002");
  auto bundle = bob->sig->LocalBundle(bg(), 0);
  ASSERT_TRUE(bundle.ok());
  PreKeyBundle bad_sig = *bundle;
  // One changed bit in the signature is enough: it no longer matches the signed pre-key, and no
  // session may be built on it.
  bad_sig.signed_pre_key_signature[5] ^= 1;
  EXPECT_TRUE(alice->sig->ProcessBundle(bg(), bob->jid, bad_sig).SameAs(ErrInvalidKey()));
  PreKeyBundle wide = *bundle;
  // One past the largest permitted id, which must be refused rather than cut down to fit.
  wide.pre_key_id = kMaxPreKeyID + 1;
  EXPECT_TRUE(alice->sig->ProcessBundle(bg(), bob->jid, wide).SameAs(ErrPreKeyIDRange()));
  // Neither refused bundle may leave a session behind, or a later Encrypt would use it.
  EXPECT_FALSE(*alice->sig->HasSession(bg(), bob->jid));

  // A bundle without a one-time pre-key still starts a session.
  PreKeyBundle no_pre_key = *bundle;
  // Clearing the id alone makes the bundle count as having no one-time pre-key; the key copied
  // from the full bundle is left in place.
  no_pre_key.pre_key_id.reset();
  ASSERT_FALSE(alice->sig->ProcessBundle(bg(), bob->jid, no_pre_key));
  EXPECT_EQ(receive(*bob, *alice, send(*alice, *bob, "signed only")), "signed only");
}

TEST(SignalStoreTest, LocalKeysComeFromTheCommittedDevice) {
  auto bob = newPeer("100002");
  auto device = bob->store->CommittedDevice();
  ASSERT_TRUE(device);
  EXPECT_EQ(*bob->sig->IdentityKeyPair(), device->identity_key);
  EXPECT_EQ(*bob->sig->RegistrationID(), device->registration_id);
  auto spk = bob->sig->SignedPreKey();
  ASSERT_TRUE(spk.ok());
  // The signature is made over the serialized form of the public key, so the check has to
  // serialize it in the same way.
  EXPECT_TRUE(VerifyXEdDSA(device->identity_key.pub, SerializePublicKey(spk->key_pair.pub), *spk->signature));
  // The device number is the caller's: the bundle reports 7 although this peer was created as
  // device 0.
  auto bundle = bob->sig->LocalBundle(bg(), 7);
  ASSERT_TRUE(bundle.ok());
  EXPECT_EQ(bundle->identity_key, device->identity_key.pub);
  EXPECT_EQ(bundle->device_id, 7u);
  // The public key has to be the one stored under the bundle's id, because the receiver later
  // looks up the private half by that id.
  EXPECT_EQ(bundle->pre_key_pub, (*bob->store->GetPreKey(bg(), *bundle->pre_key_id))->key_pair.pub);
}

TEST(SignalStoreTest, RefusedTransactionLeavesSessionsUnchanged) {
  auto alice = newPeer("100001");
  auto bob = newPeer("100002");
  connect(*alice, *bob);
  EXPECT_EQ(receive(*bob, *alice, send(*alice, *bob, "hi")), "hi");
  auto m = send(*alice, *bob, "kept for later");

  // Admission installed but no session bound: every transaction is refused.
  auto admission = std::make_shared<testing::FakeAdmission>();
  bob->store->setTransactionAdmission(admission);
  const Bytes before = *bob->store->GetSession(bg(), "100001.0");
  auto refused = bob->sig->Decrypt(bg(), alice->jid, m.type, m.data);
  ASSERT_FALSE(refused.ok());
  // core::Is also matches a wrapped sentinel, which is needed here: the text shows the "signal
  // store refused" prefix around the cause. SameAs is used where the sentinel comes back itself.
  EXPECT_TRUE(core::Is(refused.error(), core::ErrPersistenceUnavailable()));
  EXPECT_EQ(refused.error().Text(), "signal store refused: device persistence unavailable");
  // Sending is refused as well, because Encrypt advances the session and so has something to
  // commit.
  auto no_send = bob->sig->Encrypt(bg(), alice->jid, bytesOf("x"));
  EXPECT_TRUE(core::Is(no_send.error(), core::ErrPersistenceUnavailable()));
  EXPECT_EQ(*bob->store->GetSession(bg(), "100001.0"), before);

  // Once a session is bound the same message decrypts.
  auto [session_ctx, cancel] = Context::WithCancel(core::WithSessionGeneration(bg(), 1));
  // The bound context carries session generation 1; from here on transactions are admitted.
  bob->store->bindSession(session_ctx);
  EXPECT_EQ(receive(*bob, *alice, m), "kept for later");
  // No admission may stay open once the decryption has returned.
  EXPECT_EQ(admission->open, 0);
  cancel();

  // A failing host round trip poisons the store; the session stays.
  auto carol = newPeer("100003");
  connect(*carol, *alice);
  auto c1 = send(*carol, *alice, "one");
  // Set after alice has given out her bundle, so that the fault hits the decryption and not the
  // setup.
  alice->persist_fault = core::Error::New("host gone");
  const int alice_commits = alice->commits;
  auto failed = alice->sig->Decrypt(bg(), carol->jid, c1.type, c1.data);
  EXPECT_TRUE(core::Is(failed.error(), alice->persist_fault));
  // Decrypting built a session with carol, but it is installed only after the host has accepted
  // the data.
  EXPECT_FALSE(*alice->store->HasSession(bg(), "100003.0"));
  EXPECT_EQ(alice->commits, alice_commits);
}

TEST(SignalStoreTest, GroupOfThreeWithSenderKeys) {
  auto alice = newPeer("100001");
  auto bob = newPeer("100002");
  auto carol = newPeer("100003");
  const std::string group = "1234567890@g.us";

  // Creates alice's sending key for the group and returns the message that lets others read her;
  // it has to reach a member before her group messages do.
  auto dist = alice->sig->CreateSenderKeyDistribution(bg(), group, alice->jid);
  ASSERT_TRUE(dist.ok()) << dist.error().Text();
  for (Peer* p : {bob.get(), carol.get()}) {
    ASSERT_FALSE(p->sig->ProcessSenderKeyDistribution(bg(), group, alice->jid, *dist));
  }
  // An unknown sender key reads as empty bytes, so a non-empty value shows that alice's own
  // sending state was stored too.
  EXPECT_FALSE(alice->store->GetSenderKey(bg(), group, "100001.0")->empty());

  std::vector<Bytes> msgs;
  for (const char* t : {"g1", "g2", "g3"}) {
    // One ciphertext serves the whole group, unlike Encrypt, which makes one for a single device.
    auto c = alice->sig->GroupEncrypt(bg(), group, alice->jid, bytesOf(t));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    msgs.push_back(*c);
  }
  for (int i : {0, 1, 2}) EXPECT_EQ(textOf(*bob->sig->GroupDecrypt(bg(), group, alice->jid, msgs[i])), "g" + std::to_string(i + 1));
  // Carol reads out of order, across a reload.
  EXPECT_EQ(textOf(*carol->sig->GroupDecrypt(bg(), group, alice->jid, msgs[2])), "g3");
  // Reading g3 first left the keys of g1 and g2 in carol's sender key record, and they must be in
  // the saved data for the next two reads.
  carol->reload();
  EXPECT_EQ(textOf(*carol->sig->GroupDecrypt(bg(), group, alice->jid, msgs[0])), "g1");
  EXPECT_EQ(textOf(*carol->sig->GroupDecrypt(bg(), group, alice->jid, msgs[1])), "g2");
  auto dup = carol->sig->GroupDecrypt(bg(), group, alice->jid, msgs[1]);
  EXPECT_TRUE(dup.error().SameAs(ErrDuplicateMessage())) << dup.error().Text();
  Bytes tampered = msgs[0];
  tampered[tampered.size() / 2] ^= 1;
  // Bob has already read msgs[0], yet the altered copy is reported as invalid and not as a
  // duplicate.
  EXPECT_TRUE(bob->sig->GroupDecrypt(bg(), group, alice->jid, tampered).error().SameAs(ErrInvalidMessage()));
  // Without a distribution there is nothing to decrypt or encrypt with.
  EXPECT_TRUE(alice->sig->GroupDecrypt(bg(), group, bob->jid, msgs[0]).error().SameAs(ErrNoSession()));
  // Sender keys are held per group and sender: alice's distribution lets bob read her messages but
  // gives him nothing to send with.
  EXPECT_TRUE(bob->sig->GroupEncrypt(bg(), group, bob->jid, bytesOf("x")).error().SameAs(ErrNoSession()));

  // Bob joins as a sender; everyone reloads; the group goes on.
  auto bob_dist = bob->sig->CreateSenderKeyDistribution(bg(), group, bob->jid);
  ASSERT_TRUE(bob_dist.ok());
  for (Peer* p : {alice.get(), carol.get()}) {
    ASSERT_FALSE(p->sig->ProcessSenderKeyDistribution(bg(), group, bob->jid, *bob_dist));
  }
  for (Peer* p : {alice.get(), bob.get(), carol.get()}) p->reload();
  auto from_bob = bob->sig->GroupEncrypt(bg(), group, bob->jid, bytesOf("from bob"));
  ASSERT_TRUE(from_bob.ok());
  // Alice's chain resumes after g3 from the saved data, so bob and carol can read this without a
  // new distribution.
  auto from_alice = alice->sig->GroupEncrypt(bg(), group, alice->jid, bytesOf("g4"));
  ASSERT_TRUE(from_alice.ok());
  EXPECT_EQ(textOf(*alice->sig->GroupDecrypt(bg(), group, bob->jid, *from_bob)), "from bob");
  EXPECT_EQ(textOf(*carol->sig->GroupDecrypt(bg(), group, bob->jid, *from_bob)), "from bob");
  EXPECT_EQ(textOf(*carol->sig->GroupDecrypt(bg(), group, alice->jid, *from_alice)), "g4");
  EXPECT_EQ(textOf(*bob->sig->GroupDecrypt(bg(), group, alice->jid, *from_alice)), "g4");
}

}  // namespace
}  // namespace corvane::e2ee::signal

namespace corvane::e2ee::signal {
namespace {

TEST(SignalStoreCapsTest, SenderKeysBeyondTheSizeCapAreRefusedWithoutPoisoning) {
  auto alice = newPeer("100001");
  auto bob = newPeer("100002");
  // The group id alone takes up the limit for a sender key's store key; with the sender's address
  // added, the key is over it.
  const std::string huge_group(kMaxSenderKeyKeyBytes, 'g');
  auto refused = alice->sig->CreateSenderKeyDistribution(bg(), huge_group, alice->jid);
  EXPECT_TRUE(core::Is(refused.error(), ErrDeviceDataTooLarge())) << refused.error().Text();

  // Two large groups fit one at a time, not together: the second is
  // refused by the caps check of what the operation wrote.
  const std::string big1(200000, 'a');
  const std::string big2(200000, 'b');
  ASSERT_TRUE(alice->sig->CreateSenderKeyDistribution(bg(), big1, alice->jid).ok());
  const int commits = alice->commits;
  auto second = alice->sig->CreateSenderKeyDistribution(bg(), big2, alice->jid);
  EXPECT_TRUE(core::Is(second.error(), ErrDeviceDataTooLarge())) << second.error().Text();
  // No persist fault is set, so an unchanged count means the host callback was not reached. That
  // is why the store stays usable, unlike after a failed round trip.
  EXPECT_EQ(alice->commits, commits);
  EXPECT_TRUE(alice->store->GetSenderKey(bg(), big2, "100001.0")->empty());
  // Not poisoned: the next operation commits.
  EXPECT_FALSE(alice->store->PersistError());
  connect(*alice, *bob);
  EXPECT_EQ(receive(*bob, *alice, send(*alice, *bob, "still fine")), "still fine");
}

TEST(SignalStoreConcurrencyTest, ParallelSendsFromOneDevice) {
  auto alice = newPeer("100001");
  auto bob = newPeer("100002");
  auto carol = newPeer("100003");
  connect(*alice, *bob);
  connect(*alice, *carol);
  constexpr int kMessages = 30;
  std::vector<Ciphertext> to_bob, to_carol;
  // The threads share alice but fill separate vectors. Her callback changes `saved` and `commits`
  // without a lock, so the store has to run it one call at a time.
  std::thread t1([&] {
    for (int i = 0; i < kMessages; ++i) to_bob.push_back(send(*alice, *bob, "b" + std::to_string(i)));
  });
  std::thread t2([&] {
    for (int i = 0; i < kMessages; ++i) to_carol.push_back(send(*alice, *carol, "c" + std::to_string(i)));
  });
  t1.join();
  t2.join();
  for (int i = 0; i < kMessages; ++i) {
    // A thread appends in the order it sent, so entry i must decrypt to number i; a lost session
    // update would show up here as a duplicate or a failed read.
    EXPECT_EQ(receive(*bob, *alice, to_bob[i]), "b" + std::to_string(i));
    EXPECT_EQ(receive(*carol, *alice, to_carol[i]), "c" + std::to_string(i));
  }
}

}  // namespace
}  // namespace corvane::e2ee::signal

namespace corvane::e2ee::signal {
namespace {

// --- batches: one transaction, one host round trip -------------------------------

std::vector<std::unique_ptr<Peer>> devicesOf(const std::string& user, int n) {
  std::vector<std::unique_ptr<Peer>> out;
  // Device numbers start at 1, so n = 4 gives devices 1 to 4 of one user, each with its own store
  // and keys.
  for (int i = 1; i <= n; ++i) out.push_back(newPeer(user, static_cast<uint16_t>(i)));
  return out;
}

TEST(SignalBatchTest, FanOutToEveryDeviceIsOneCommit) {
  auto alice = newPeer("100001");
  auto bob = devicesOf("100002", 4);
  std::vector<PreKeyBundle> bundles;
  for (auto& d : bob) bundles.push_back(*d->sig->LocalBundle(bg(), d->jid.device));

  // Sessions with four devices and the first message to each: one commit.
  int before = alice->commits;
  // The lambda names its return type because it returns both errors and values, which deduction
  // could not bring together.
  auto sent = alice->sig->Batch(bg(), [&](SignalBatch& b) -> core::Result<std::vector<Ciphertext>> {
    std::vector<Ciphertext> out;
    for (size_t i = 0; i < bob.size(); ++i) {
      if (auto e = b.ProcessBundle(bob[i]->jid, bundles[i])) return e;
      EXPECT_TRUE(b.HasSession(bob[i]->jid));  // the batch sees its own writes
      // Works before anything is committed, because the session that ProcessBundle just wrote is
      // visible inside the batch.
      auto c = b.Encrypt(bob[i]->jid, bytesOf("to all"));
      if (!c.ok()) return c.error();
      out.push_back(std::move(*c));
    }
    return out;
  });
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  EXPECT_EQ(alice->commits, before + 1);
  for (size_t i = 0; i < bob.size(); ++i) {
    EXPECT_EQ((*sent)[i].type, MessageType::kPreKeyMessage);
    EXPECT_EQ(receive(*bob[i], *alice, (*sent)[i]), "to all");
  }

  // The sessions survive a reload of the committed data, and the next
  // fan-out is one commit again.
  alice->reload();
  before = alice->commits;
  auto again = alice->sig->Batch(bg(), [&](SignalBatch& b) -> core::Result<std::vector<Ciphertext>> {
    std::vector<Ciphertext> out;
    for (auto& d : bob) {
      auto c = b.Encrypt(d->jid, bytesOf("second"));
      if (!c.ok()) return c.error();
      out.push_back(std::move(*c));
    }
    return out;
  });
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(alice->commits, before + 1);
  // The devices have not answered, so these are still pre-key messages. They are read with the
  // session already known, although the one-time pre-key was used up by the first.
  for (size_t i = 0; i < bob.size(); ++i) EXPECT_EQ(receive(*bob[i], *alice, (*again)[i]), "second");

  // A batch that only reads commits nothing.
  before = alice->commits;
  // A lambda that returns core::Error makes Batch return a plain Error, so EXPECT_FALSE means
  // success.
  EXPECT_FALSE(alice->sig->Batch(bg(), [&](SignalBatch& b) {
    EXPECT_TRUE(b.HasSession(bob[0]->jid));
    return core::Error();
  }));
  EXPECT_EQ(alice->commits, before);
}

TEST(SignalBatchTest, AFailureInTheMiddleInstallsNothing) {
  auto alice = newPeer("100001");
  auto bob = devicesOf("100002", 3);
  connect(*alice, *bob[0]);
  connect(*alice, *bob[2]);  // no session with the second device
  // The copy is the reference for three later attempts, each of which has to leave the stored
  // session byte for byte as it was.
  const Bytes s0 = *alice->store->GetSession(bg(), bob[0]->jid.SignalAddress());
  const int before = alice->commits;

  // The caller ignores the failure and carries on: the batch still fails,
  // later operations do not run, and nothing is committed.
  std::vector<core::Error> seen;
  core::Error e = alice->sig->Batch(bg(), [&](SignalBatch& b) {
    for (auto& d : bob) {
      auto c = b.Encrypt(d->jid, bytesOf("x"));
      seen.push_back(c.ok() ? core::Error() : c.error());
    }
    // The batch keeps its first error, so the third device gets ErrNoSession although a session
    // with it exists.
    EXPECT_TRUE(b.Failed().SameAs(ErrNoSession()));
    // Reporting success here does not help: Batch returns the recorded failure instead.
    return core::Error();
  });
  EXPECT_TRUE(e.SameAs(ErrNoSession())) << e.Text();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0]);
  EXPECT_TRUE(seen[1].SameAs(ErrNoSession()));
  EXPECT_TRUE(seen[2].SameAs(ErrNoSession()));  // not run: the batch had failed
  EXPECT_EQ(alice->commits, before);
  // Encrypting for the first device had advanced its session inside the batch; that step is
  // dropped with the rest.
  EXPECT_EQ(*alice->store->GetSession(bg(), bob[0]->jid.SignalAddress()), s0);

  // The caller's own error aborts too, after operations that succeeded.
  const core::Error mine = core::Error::New("changed my mind");
  auto r = alice->sig->Batch(bg(), [&](SignalBatch& b) -> core::Result<Ciphertext> {
    auto c = b.Encrypt(bob[0]->jid, bytesOf("y"));
    if (!c.ok()) return c.error();
    // Returning an error drops the finished ciphertext along with the session step behind it.
    return mine;
  });
  EXPECT_TRUE(r.error().SameAs(mine));
  EXPECT_EQ(alice->commits, before);
  EXPECT_EQ(*alice->store->GetSession(bg(), bob[0]->jid.SignalAddress()), s0);

  // A refused commit hands out no ciphertext and installs nothing.
  alice->persist_fault = core::Error::New("host gone");
  auto refused = alice->sig->Batch(bg(), [&](SignalBatch& b) -> core::Result<Ciphertext> {
    return b.Encrypt(bob[0]->jid, bytesOf("z"));
  });
  // The ciphertext has to be withheld, because its chain step was not stored and the next
  // encryption from the old state would use the same message key again.
  EXPECT_TRUE(core::Is(refused.error(), alice->persist_fault));
  EXPECT_EQ(refused.error().Text(), "signal store refused: host gone");
  EXPECT_EQ(*alice->store->GetSession(bg(), bob[0]->jid.SignalAddress()), s0);
}

TEST(SignalBatchTest, DistributionInAPreKeyMessageAndTheGroupMessageAreOneCommit) {
  auto alice = newPeer("100001");
  auto bob = newPeer("100002");
  const std::string group = "555@g.us";
  auto dist = alice->sig->CreateSenderKeyDistribution(bg(), group, alice->jid);
  ASSERT_TRUE(dist.ok());
  connect(*alice, *bob);
  // The distribution travels as the plaintext of a pairwise message, here also the first one to
  // bob.
  auto carrier = alice->sig->Encrypt(bg(), bob->jid, *dist);
  ASSERT_TRUE(carrier.ok());
  ASSERT_EQ(carrier->type, MessageType::kPreKeyMessage);
  auto group_msg = alice->sig->GroupEncrypt(bg(), group, alice->jid, bytesOf("hello group"));
  ASSERT_TRUE(group_msg.ok());

  auto inbound = [&](const Bytes& group_data) {
    return bob->sig->Batch(bg(), [&](SignalBatch& b) -> core::Result<Bytes> {
      // The order matters: this builds the session and yields the distribution, the next step
      // installs the sender key from it, and the group message can be read only then.
      auto skdm = b.Decrypt(alice->jid, carrier->type, carrier->data);
      if (!skdm.ok()) return skdm.error();
      if (auto e = b.ProcessSenderKeyDistribution(group, alice->jid, *skdm)) return e;
      return b.GroupDecrypt(group, alice->jid, group_data);
    });
  };

  // A bad group message fails the chain: no session, no sender key, the
  // pre-key still there, so the chain can be taken again.
  const int before = bob->commits;
  // Connect was the last to draw a pre-key from bob, so this is the id the carrier names.
  const uint32_t pre_key = bob->store->NextPreKeyID() - 1;
  Bytes tampered = *group_msg;
  tampered[tampered.size() / 2] ^= 1;
  auto bad = inbound(tampered);
  EXPECT_TRUE(bad.error().SameAs(ErrInvalidMessage())) << bad.error().Text();
  EXPECT_EQ(bob->commits, before);
  EXPECT_FALSE(*bob->store->HasSession(bg(), alice->jid.SignalAddress()));
  EXPECT_TRUE(bob->store->GetSenderKey(bg(), group, alice->jid.SignalAddress())->empty());
  EXPECT_TRUE(bob->store->GetPreKey(bg(), pre_key)->has_value());

  // The same carrier is accepted a second time because the failed batch rolled back its session.
  // Had the session stayed, this would be a duplicate.
  auto good = inbound(*group_msg);
  ASSERT_TRUE(good.ok()) << good.error().Text();
  EXPECT_EQ(textOf(*good), "hello group");
  EXPECT_EQ(bob->commits, before + 1);
  EXPECT_FALSE(bob->store->GetPreKey(bg(), pre_key)->has_value());
  bob->reload();
  // Bob reads this after a reload without a new distribution, so the batch also stored the sender
  // key.
  auto next = alice->sig->GroupEncrypt(bg(), group, alice->jid, bytesOf("more"));
  EXPECT_EQ(textOf(*bob->sig->GroupDecrypt(bg(), group, alice->jid, *next)), "more");
}

TEST(SignalBatchTest, ResettingAPeerIsOneCommit) {
  auto alice = newPeer("100001");
  auto bob = newPeer("100002");
  connect(*alice, *bob);
  EXPECT_EQ(receive(*bob, *alice, send(*alice, *bob, "before")), "before");
  auto bundle = bob->sig->LocalBundle(bg(), 0);
  ASSERT_TRUE(bundle.ok());
  const Bytes old_session = *alice->store->GetSession(bg(), "100002.0");
  const int before = alice->commits;
  auto fresh = alice->sig->Batch(bg(), [&](SignalBatch& b) -> core::Result<Ciphertext> {
    // Comes first so that the new session does not stand beside the old one. Inside the batch the
    // deletion shows at once, while the stored session remains until the commit.
    if (auto e = b.DeleteSession(bob->jid)) return e;
    EXPECT_FALSE(b.HasSession(bob->jid));
    if (auto e = b.ProcessBundle(bob->jid, *bundle)) return e;
    return b.Encrypt(bob->jid, bytesOf("fresh start"));
  });
  ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
  EXPECT_EQ(alice->commits, before + 1);
  EXPECT_EQ(fresh->type, MessageType::kPreKeyMessage);
  EXPECT_NE(*alice->store->GetSession(bg(), "100002.0"), old_session);
  // Bob still has his old session. The pre-key message makes him build another from the new
  // bundle, and alice's identity key is unchanged, so there is no question of trust.
  EXPECT_EQ(receive(*bob, *alice, *fresh), "fresh start");
}

// --- a peer that registered again ----------------------------------------------------

struct ChangeLog {
  // Guards `seen`, as the handler can run on whichever thread works with the store.
  std::mutex mu;
  std::vector<IdentityChange> seen;
  void attach(SignalStore& s) {
    // The handler belongs to this SignalStore, so a log must be attached again after a reload. It
    // captures this, so the log has to outlive its use.
    s.SetIdentityChangeHandler([this](const IdentityChange& c) {
      std::lock_guard lock(mu);
      seen.push_back(c);
    });
  }
};

TEST(SignalIdentityChangeTest, RefusedUntilTheServerConfirmsThenReplacedOnce) {
  auto alice = newPeer("100001");
  auto bob = newPeer("100002", 2);
  ChangeLog log;
  log.attach(*alice->sig);
  connect(*bob, *alice);
  // Reading this first message is what stores bob's old identity key with alice.
  EXPECT_EQ(receive(*alice, *bob, send(*bob, *alice, "old install")), "old install");
  const Key32 old_key = bob->sig->IdentityKeyPair()->pub;

  // Bob registers again: same JID, new keys.
  auto bob2 = newPeer("100002", 2);
  const Key32 new_key = bob2->sig->IdentityKeyPair()->pub;
  connect(*bob2, *alice);
  // Made once and kept: the same ciphertext is refused twice here and read after the change is
  // accepted.
  auto m = send(*bob2, *alice, "new install");
  for (int i = 0; i < 2; ++i) {  // refused, and again: no confirmation, no change
    auto r = alice->sig->Decrypt(bg(), bob->jid, m.type, m.data);
    EXPECT_TRUE(r.error().SameAs(ErrUntrustedIdentity())) << r.error().Text();
  }
  EXPECT_FALSE(*alice->store->IsTrustedIdentity(bg(), "100002.2", new_key));
  EXPECT_TRUE(log.seen.empty());

  // A failed commit changes nothing and tells no one.
  const int before = alice->commits;
  alice->persist_fault = core::Error::New("host gone");
  EXPECT_FALSE(alice->sig->AcceptIdentityChange(bg(), {bob->jid, new_key}).ok());
  EXPECT_TRUE(*alice->store->IsTrustedIdentity(bg(), "100002.2", old_key));
  EXPECT_TRUE(log.seen.empty());
  EXPECT_EQ(alice->commits, before);
  // Clearing the fault is not enough, since the failed round trip leaves the store refusing
  // further work; hence the reload.
  alice->persist_fault = core::Error();
  alice->reload();  // a healthy store from the last committed data
  log.attach(*alice->sig);

  // The server's device list confirms the new key: identity replaced, old
  // session dropped and the waiting message read, in one commit.
  const int reloaded = alice->commits;
  auto read = alice->sig->Batch(bg(), [&](SignalBatch& b) -> core::Result<Bytes> {
    // The result tells whether a stored identity was replaced: true here, false when the key is
    // already the stored one or the device is unknown.
    auto changed = b.AcceptIdentityChange({bob->jid, new_key});
    if (!changed.ok()) return changed.error();
    EXPECT_TRUE(*changed);
    // The old session was made with the old key, so it goes along with it.
    EXPECT_FALSE(b.HasSession(bob->jid));
    // Succeeds in the same batch because the new key is already trusted there, and the refusals
    // did not use up the pre-key.
    return b.Decrypt(bob->jid, m.type, m.data);
  });
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(textOf(*read), "new install");
  EXPECT_EQ(alice->commits, reloaded + 1);
  // The handler runs for a committed change only, as the failed commit above left the log empty.
  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0].device, bob->jid);
  EXPECT_EQ(log.seen[0].previous, old_key);
  EXPECT_EQ(log.seen[0].current, new_key);
  EXPECT_TRUE(*alice->store->IsTrustedIdentity(bg(), "100002.2", new_key));
  EXPECT_FALSE(*alice->store->IsTrustedIdentity(bg(), "100002.2", old_key));

  // Confirming again changes nothing, commits nothing, tells no one.
  auto again = alice->sig->AcceptIdentityChange(bg(), {bob->jid, new_key});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(alice->commits, reloaded + 1);
  EXPECT_EQ(log.seen.size(), 1u);
  // Nor does a confirmation for a device never seen: the first session
  // stores its identity.
  auto unknown = alice->sig->AcceptIdentityChange(bg(), {JID{"100009", 0, 0, "msgr"}, new_key});
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(log.seen.size(), 1u);

  // The conversation goes on both ways; the old install stays refused.
  EXPECT_EQ(receive(*bob2, *alice, send(*alice, *bob2, "welcome back")), "welcome back");
  // The old install still has its session from before, but its identity key is no longer the one
  // stored for this address.
  auto stale = send(*bob, *alice, "from the old install");
  EXPECT_FALSE(alice->sig->Decrypt(bg(), bob->jid, stale.type, stale.data).ok());
  EXPECT_EQ(log.seen.size(), 1u);
}

TEST(SignalIdentityChangeTest, SendingSideRecoversWithTheNewBundle) {
  auto alice = newPeer("100001");
  auto bob = newPeer("100002");
  ChangeLog log;
  log.attach(*alice->sig);
  connect(*alice, *bob);
  EXPECT_EQ(receive(*bob, *alice, send(*alice, *bob, "hi")), "hi");

  auto bob2 = newPeer("100002");
  auto bundle = bob2->sig->LocalBundle(bg(), 0);
  ASSERT_TRUE(bundle.ok());
  // The sending side meets the change earlier than the receiving side: the bundle itself holds the
  // new identity key and is refused before a message exists.
  EXPECT_TRUE(alice->sig->ProcessBundle(bg(), bob->jid, *bundle).SameAs(ErrUntrustedIdentity()));
  const int before = alice->commits;
  auto c = alice->sig->Batch(bg(), [&](SignalBatch& b) -> core::Result<Ciphertext> {
    // Must come before ProcessBundle, which would otherwise refuse the bundle just as it did
    // outside the batch.
    if (auto changed = b.AcceptIdentityChange({bob->jid, bundle->identity_key}); !changed.ok()) {
      return changed.error();
    }
    if (auto e = b.ProcessBundle(bob->jid, *bundle)) return e;
    return b.Encrypt(bob->jid, bytesOf("to the new install"));
  });
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(alice->commits, before + 1);
  EXPECT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(receive(*bob2, *alice, *c), "to the new install");
}

}  // namespace
}  // namespace corvane::e2ee::signal

namespace corvane::e2ee::signal {
namespace {

TEST(SignalBatchConcurrencyTest, ParallelFanOutsCommitOnceEach) {
  auto alice = newPeer("100001");
  auto bob = devicesOf("100002", 2);
  auto carol = devicesOf("100003", 2);
  for (auto* group : {&bob, &carol}) {
    for (auto& d : *group) connect(*alice, *d);
  }
  ChangeLog log;
  log.attach(*alice->sig);
  constexpr int kRounds = 10;
  const int before = alice->commits;
  // Called from two threads, each with its own recipients and output vector, so alice is the one
  // peer they share.
  auto fanOut = [&](std::vector<std::unique_ptr<Peer>>& to, std::vector<std::vector<Ciphertext>>& out) {
    for (int i = 0; i < kRounds; ++i) {
      auto sent = alice->sig->Batch(bg(), [&](SignalBatch& b) -> core::Result<std::vector<Ciphertext>> {
        std::vector<Ciphertext> round;
        for (auto& d : to) {
          auto c = b.Encrypt(d->jid, bytesOf("r" + std::to_string(i)));
          if (!c.ok()) return c.error();
          round.push_back(std::move(*c));
        }
        return round;
      });
      EXPECT_TRUE(sent.ok()) << sent.error().Text();
      if (sent.ok()) out.push_back(std::move(*sent));
    }
  };
  std::vector<std::vector<Ciphertext>> to_bob, to_carol;
  std::thread t1([&] { fanOut(bob, to_bob); });
  std::thread t2([&] { fanOut(carol, to_carol); });
  t1.join();
  t2.join();
  // Two threads with 10 rounds each give 20 commits, however they interleave: batches are neither
  // merged nor split by device.
  EXPECT_EQ(alice->commits, before + 2 * kRounds);
  for (auto [to, sent] : {std::pair{&bob, &to_bob}, std::pair{&carol, &to_carol}}) {
    // Fatal, because the loops below index by round and a failed batch adds no entry.
    ASSERT_EQ(sent->size(), size_t{kRounds});
    for (int i = 0; i < kRounds; ++i) {
      for (size_t d = 0; d < to->size(); ++d) {
        // A round holds its ciphertexts in the order of `to`, so [i][d] is round i for device d.
        EXPECT_EQ(receive(*(*to)[d], *alice, (*sent)[i][d]), "r" + std::to_string(i));
      }
    }
  }
  // Encrypting to devices whose identity is unchanged must not reach the handler.
  EXPECT_TRUE(log.seen.empty());
}

}  // namespace
}  // namespace corvane::e2ee::signal
