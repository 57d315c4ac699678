#include "e2ee/signal/signal_store.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/generation.h"
#include "e2ee/test_support.h"

namespace corvane::e2ee::signal {
namespace {

using core::Context;

Context bg() { return Context::Background(); }

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One device: its store in host-persisted mode (every commit lands in
// `saved`) and its Signal sessions.
struct Peer {
  JID jid;
  std::unique_ptr<DeviceStore> store;
  std::unique_ptr<SignalStore> sig;
  std::string saved;
  int commits = 0;
  core::Error persist_fault;

  void attach() {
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
  EXPECT_TRUE(s.ok());
  p->store = std::move(*s);
  p->attach();
  return p;
}

// `from` starts a session with `to` from a bundle of `to`.
void connect(Peer& from, Peer& to) {
  auto bundle = to.sig->LocalBundle(bg(), to.jid.device);
  ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
  ASSERT_FALSE(from.sig->ProcessBundle(bg(), to.jid, *bundle));
}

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
  EXPECT_EQ(first.type, MessageType::kPreKeyMessage);
  const int before = bob->commits;
  const uint32_t used_pre_key = bob->store->NextPreKeyID() - 1;
  EXPECT_EQ(receive(*bob, *alice, first), "hello bob");
  // Identity, session and pre-key removal: one commit.
  EXPECT_EQ(bob->commits, before + 1);
  EXPECT_FALSE(bob->store->GetPreKey(bg(), used_pre_key)->has_value());
  EXPECT_TRUE(*bob->store->HasSession(bg(), "100001.0"));

  auto reply = send(*bob, *alice, "hello alice");
  EXPECT_EQ(reply.type, MessageType::kMessage);
  EXPECT_EQ(receive(*alice, *bob, reply), "hello alice");
  EXPECT_EQ(send(*alice, *bob, "x").type, MessageType::kMessage);

  alice->reload();
  bob->reload();
  EXPECT_EQ(receive(*bob, *alice, send(*alice, *bob, "after reload")), "after reload");
  EXPECT_EQ(receive(*alice, *bob, send(*bob, *alice, "and back")), "and back");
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
  EXPECT_EQ(receive(*alice, *bob, send(*bob, *alice, "ack")), "ack");

  auto m1 = send(*alice, *bob, "m1");
  auto m2 = send(*alice, *bob, "m2");
  auto m3 = send(*alice, *bob, "m3");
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
  EXPECT_TRUE(carol->sig->Decrypt(bg(), alice->jid, m.type, m.data).error().SameAs(ErrNoSession()));

  const Bytes session_before = *bob->store->GetSession(bg(), "100001.0");
  const int commits = bob->commits;
  Ciphertext tampered = m;
  tampered.data[tampered.data.size() / 2] ^= 0x01;
  Ciphertext garbage{MessageType::kMessage, Bytes{0x33, 0x0a, 0x01, 0x02}};
  Ciphertext garbage_pre{MessageType::kPreKeyMessage, Bytes{0x33, 0xff, 0xff}};
  Ciphertext empty{MessageType::kMessage, Bytes{}};
  for (const auto* c : {&tampered, &garbage, &garbage_pre, &empty}) {
    auto r = bob->sig->Decrypt(bg(), alice->jid, c->type, c->data);
    EXPECT_TRUE(r.error().SameAs(ErrInvalidMessage())) << r.error().Text();
  }
  EXPECT_EQ(*bob->store->GetSession(bg(), "100001.0"), session_before);
  EXPECT_EQ(bob->commits, commits);
  EXPECT_EQ(receive(*bob, *alice, m), "secret");
}

TEST(SignalStoreTest, MissingPreKeyAndUntrustedIdentity) {
  auto alice = newPeer("100001");
  auto bob = newPeer("100002");
  auto bundle = bob->sig->LocalBundle(bg(), 0);
  ASSERT_TRUE(bundle.ok());
  ASSERT_FALSE(alice->sig->ProcessBundle(bg(), bob->jid, *bundle));
  ASSERT_FALSE(bob->store->RemovePreKey(bg(), *bundle->pre_key_id));
  auto m = send(*alice, *bob, "too late");
  EXPECT_TRUE(bob->sig->Decrypt(bg(), alice->jid, m.type, m.data).error().SameAs(ErrMissingPreKey()));

  // Bob knows alice's identity; a device with other keys under her JID is
  // not trusted.
  auto alice2 = newPeer("100002");  // placeholder, renamed below
  connect(*alice, *bob);
  EXPECT_EQ(receive(*bob, *alice, send(*alice, *bob, "real")), "real");
  alice2->jid = alice->jid;
  connect(*alice2, *bob);
  auto impostor = send(*alice2, *bob, "impostor");
  EXPECT_TRUE(bob->sig->Decrypt(bg(), alice->jid, impostor.type, impostor.data).error().SameAs(ErrUntrustedIdentity()));
}

TEST(SignalStoreTest, BundlesAreChecked) {
  auto alice = newPeer("100001");
  auto bob = newPeer("100002");
  auto bundle = bob->sig->LocalBundle(bg(), 0);
  ASSERT_TRUE(bundle.ok());
  PreKeyBundle bad_sig = *bundle;
  bad_sig.signed_pre_key_signature[5] ^= 1;
  EXPECT_TRUE(alice->sig->ProcessBundle(bg(), bob->jid, bad_sig).SameAs(ErrInvalidKey()));
  PreKeyBundle wide = *bundle;
  wide.pre_key_id = kMaxPreKeyID + 1;
  EXPECT_TRUE(alice->sig->ProcessBundle(bg(), bob->jid, wide).SameAs(ErrPreKeyIDRange()));
  EXPECT_FALSE(*alice->sig->HasSession(bg(), bob->jid));

  // A bundle without a one-time pre-key still starts a session.
  PreKeyBundle no_pre_key = *bundle;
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
  EXPECT_TRUE(VerifyXEdDSA(device->identity_key.pub, SerializePublicKey(spk->key_pair.pub), *spk->signature));
  auto bundle = bob->sig->LocalBundle(bg(), 7);
  ASSERT_TRUE(bundle.ok());
  EXPECT_EQ(bundle->identity_key, device->identity_key.pub);
  EXPECT_EQ(bundle->device_id, 7u);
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
  EXPECT_TRUE(core::Is(refused.error(), core::ErrPersistenceUnavailable()));
  EXPECT_EQ(refused.error().Text(), "signal store refused: device persistence unavailable");
  auto no_send = bob->sig->Encrypt(bg(), alice->jid, bytesOf("x"));
  EXPECT_TRUE(core::Is(no_send.error(), core::ErrPersistenceUnavailable()));
  EXPECT_EQ(*bob->store->GetSession(bg(), "100001.0"), before);

  // Once a session is bound the same message decrypts.
  auto [session_ctx, cancel] = Context::WithCancel(core::WithSessionGeneration(bg(), 1));
  bob->store->bindSession(session_ctx);
  EXPECT_EQ(receive(*bob, *alice, m), "kept for later");
  EXPECT_EQ(admission->open, 0);
  cancel();

  // A failing host round trip poisons the store; the session stays.
  auto carol = newPeer("100003");
  connect(*carol, *alice);
  auto c1 = send(*carol, *alice, "one");
  alice->persist_fault = core::Error::New("host gone");
  const int alice_commits = alice->commits;
  auto failed = alice->sig->Decrypt(bg(), carol->jid, c1.type, c1.data);
  EXPECT_TRUE(core::Is(failed.error(), alice->persist_fault));
  EXPECT_FALSE(*alice->store->HasSession(bg(), "100003.0"));
  EXPECT_EQ(alice->commits, alice_commits);
}

TEST(SignalStoreTest, GroupOfThreeWithSenderKeys) {
  auto alice = newPeer("100001");
  auto bob = newPeer("100002");
  auto carol = newPeer("100003");
  const std::string group = "1234567890@g.us";

  auto dist = alice->sig->CreateSenderKeyDistribution(bg(), group, alice->jid);
  ASSERT_TRUE(dist.ok()) << dist.error().Text();
  for (Peer* p : {bob.get(), carol.get()}) {
    ASSERT_FALSE(p->sig->ProcessSenderKeyDistribution(bg(), group, alice->jid, *dist));
  }
  EXPECT_FALSE(alice->store->GetSenderKey(bg(), group, "100001.0")->empty());

  std::vector<Bytes> msgs;
  for (const char* t : {"g1", "g2", "g3"}) {
    auto c = alice->sig->GroupEncrypt(bg(), group, alice->jid, bytesOf(t));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    msgs.push_back(*c);
  }
  for (int i : {0, 1, 2}) EXPECT_EQ(textOf(*bob->sig->GroupDecrypt(bg(), group, alice->jid, msgs[i])), "g" + std::to_string(i + 1));
  // Carol reads out of order, across a reload.
  EXPECT_EQ(textOf(*carol->sig->GroupDecrypt(bg(), group, alice->jid, msgs[2])), "g3");
  carol->reload();
  EXPECT_EQ(textOf(*carol->sig->GroupDecrypt(bg(), group, alice->jid, msgs[0])), "g1");
  EXPECT_EQ(textOf(*carol->sig->GroupDecrypt(bg(), group, alice->jid, msgs[1])), "g2");
  auto dup = carol->sig->GroupDecrypt(bg(), group, alice->jid, msgs[1]);
  EXPECT_TRUE(dup.error().SameAs(ErrDuplicateMessage())) << dup.error().Text();
  Bytes tampered = msgs[0];
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_TRUE(bob->sig->GroupDecrypt(bg(), group, alice->jid, tampered).error().SameAs(ErrInvalidMessage()));
  // Without a distribution there is nothing to decrypt or encrypt with.
  EXPECT_TRUE(alice->sig->GroupDecrypt(bg(), group, bob->jid, msgs[0]).error().SameAs(ErrNoSession()));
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
  std::thread t1([&] {
    for (int i = 0; i < kMessages; ++i) to_bob.push_back(send(*alice, *bob, "b" + std::to_string(i)));
  });
  std::thread t2([&] {
    for (int i = 0; i < kMessages; ++i) to_carol.push_back(send(*alice, *carol, "c" + std::to_string(i)));
  });
  t1.join();
  t2.join();
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(receive(*bob, *alice, to_bob[i]), "b" + std::to_string(i));
    EXPECT_EQ(receive(*carol, *alice, to_carol[i]), "c" + std::to_string(i));
  }
}

}  // namespace
}  // namespace corvane::e2ee::signal
