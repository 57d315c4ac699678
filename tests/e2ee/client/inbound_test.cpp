// Inbound deliveries with real Signal parties: a peer device with its own
// store encrypts through libsignal; the client decrypts what the in-test
// server delivers, under the no-loss, no-double rule.
#include <gtest/gtest.h>

#include "e2ee/client/client_fixture.h"
#include "e2ee/client/directory.h"
#include "e2ee/client/payload.h"
#include "e2ee/proto/icdc.pb.h"
#include "e2ee/proto/subprotocol.h"
#include "e2ee/signal/signal_store.h"
#include "e2ee/test_support.h"

namespace corvane::e2ee::testing {
namespace {

namespace wire = pb::wire;
using client::MessengerMessage;
using client::UndecryptableMessage;

// Bound for each wait on the server or the event log. The slow-push test needs a longer one,
// because its handler alone takes 7 s.
constexpr auto kWait = std::chrono::seconds(10);
const core::Context kBg = core::Context::Background();


// Member order matters: `store` is built from `jid`, and `ss` works on `*store`. Destruction runs
// in reverse, so `ss` goes before the store it refers to.
struct Peer {
  explicit Peer(JID j) : jid(std::move(j)), store(RegisteredStore(jid)) {
    auto s = signal::SignalStore::New(*store);
    EXPECT_TRUE(s.ok());
    ss = std::move(*s);
  }
  JID jid;
  std::unique_ptr<DeviceStore> store;
  std::unique_ptr<signal::SignalStore> ss;
};

// Wraps the text in three layers: ConsumerApplication inside MessageApplication inside
// DevicePlaintext, the inner two each through EncodeSubProtocol. `destination` stays unset unless
// given, which the client tells apart from a set one: a copy from an own device needs it, a
// message from another account must not name a foreign one.
wire::DevicePlaintext textPlaintext(const std::string& text, std::optional<std::string> destination = {}) {
  pb::ConsumerApplication ca;
  ca.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(text);
  pb::MessageApplication ma;
  *ma.mutable_payload()->mutable_consumerapplication() = *proto::EncodeSubProtocol(ca);
  wire::DevicePlaintext dp;
  dp.set_version(1);
  *dp.mutable_application() = *proto::EncodeSubProtocol(ma);
  if (destination) dp.set_destination(*destination);
  return dp;
}

// A fixed pad argument keeps the result reproducible. Pad adds 1 + 7 % 16 = 8 bytes, each holding
// the value 8, which is how Unpad knows how many to strip.
core::Bytes padded(const wire::DevicePlaintext& dp) {
  const std::string s = dp.SerializeAsString();
  return client::Pad({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, 7);
}

// std::get throws when the event or its application is of another kind, so callers check for
// MessengerMessage first.
std::string textOf(const client::Event& ev) {
  const auto& m = std::get<MessengerMessage>(ev);
  return std::get<pb::ConsumerApplication>(m.application).payload().content().messagetext().text();
}

class InboundTest : public ClientFixture {
 protected:
  // Auto-reconnect is what lets tests call server.Drop() and then simply wait for the redelivery:
  // none of them connects again after a drop.
  InboundTest() {
    client->SetAutoReconnect(true);
    // A second SignalStore over the client's own DeviceStore, so that the bundles handed to peers
    // come from the keys the client decrypts with.
    auto cs = signal::SignalStore::New(*store);
    own_ss = std::move(*cs);
  }

  // A peer's session with our device, built from our bundle.
  void Introduce(Peer& p) {
    // Only the peer's side gets a session here. The client builds its side from the first pre-key
    // message, so this has to run before Delivery is called for that peer.
    auto bundle = own_ss->LocalBundle(kBg, self.device);
    ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
    ASSERT_FALSE(p.ss->ProcessBundle(kBg, self, *bundle));
  }

  // Each call encrypts anew and advances the peer's ratchet, so two calls with the same plaintext
  // give different ciphertexts. A true duplicate has to resend an existing stanza, as
  // server.LastDelivered() does.
  wire::Stanza Delivery(Peer& p, const std::string& id, const core::Bytes& plaintext) {
    auto ct = p.ss->Encrypt(kBg, self, plaintext);
    EXPECT_TRUE(ct.ok()) << ct.error().Text();
    wire::Stanza st;
    auto* d = st.mutable_messagedelivery();
    d->set_messageid(id);
    // The chat of a one-to-one delivery is our own account, seen from the sender's side; the
    // client turns it into the sender's chat when it builds the event.
    d->set_chat(self.UserJID().String());
    d->set_sender(p.jid.String());
    d->set_servertimestampms(1'700'000'000'123);
    // libsignal keeps producing pre-key messages until the peer has heard back from us, so both
    // wire types have to be mapped.
    d->mutable_pairwise()->set_type(ct->type == signal::MessageType::kPreKeyMessage ? wire::PKMSG : wire::MSG);
    d->mutable_pairwise()->set_ciphertext(std::string(ct->data.begin(), ct->data.end()));
    return st;
  }

  // Counts hand-over attempts, not accepted messages: an event that the handler refused is
  // recorded too, so a refused and redelivered message counts twice.
  int MessagesWithID(const std::string& id) {
    int n = 0;
    for (const auto& e : events.Events())
      if (auto* m = std::get_if<MessengerMessage>(&e)) n += m->info.id == id;
    return n;
  }

  std::unique_ptr<signal::SignalStore> own_ss;
  // User 200, device 1: printed as "200:1@msgr", and as "200@msgr" once the device is dropped.
  Peer alice{JID{"200", 0, 1, "msgr"}};
};

TEST_F(InboundTest, PairwiseMessagesAreHandedOverAcknowledgedAndReceipted) {
  Introduce(alice);
  ASSERT_FALSE(client->Connect(kBg));
  const uint64_t q1 = server.Deliver(Delivery(alice, "m1", padded(textPlaintext("hello"))));
  const uint64_t q2 = server.Deliver(Delivery(alice, "m2", padded(textPlaintext("again"))));
  // The client acknowledges only after the hand-over, so once both acks are in, the event count
  // below is final and needs no polling.
  ASSERT_TRUE(server.WaitAcked(q1, kWait));
  ASSERT_TRUE(server.WaitAcked(q2, kWait));
  ASSERT_EQ(events.Count("MessengerMessage"), 2);
  std::vector<std::string> texts;
  for (const auto& e : events.Events())
    if (std::holds_alternative<MessengerMessage>(e)) texts.push_back(textOf(e));
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "again"}));
  for (const auto& e : events.Events()) {
    if (auto* m = std::get_if<MessengerMessage>(&e)) {
      // The delivery named our account as its chat; the event must name the other party, or
      // replies would go to ourselves.
      EXPECT_EQ(m->info.chat.String(), "200@msgr");
      EXPECT_EQ(m->info.sender.String(), "200@msgr");
      EXPECT_EQ(m->info.senderDevice.String(), "200:1@msgr");
      EXPECT_EQ(m->info.timestampMs, 1'700'000'000'123);
    }
  }
  // Receipts are sent apart from the acks and may still be on their way here, hence the polling.
  ASSERT_TRUE(eventually([&] { return server.Receipts().size() == 2; }));
  EXPECT_EQ(server.Receipts()[0].type(), "delivery");
  EXPECT_EQ(server.Receipts()[0].chat(), "200@msgr");
  EXPECT_EQ(server.Receipts()[0].messageids(0), "m1");
}

TEST_F(InboundTest, RefusedHandOverIsNeitherCommittedNorAcknowledgedAndArrivesOnceLater) {
  Introduce(alice);
  // Atomic because the handler may run on a client thread while the test thread clears the flag.
  std::atomic<bool> refuse{true};
  events.SetDecide([&](const client::Event& ev) {
    const bool msg = std::holds_alternative<MessengerMessage>(ev);
    // The second field says whether the event was taken. Only messages are refused, so connection
    // events pass as usual.
    return client::HandlerResult{true, !(msg && refuse)};
  });
  ASSERT_FALSE(client->Connect(kBg));
  const uint64_t q1 = server.Deliver(Delivery(alice, "m1", padded(textPlaintext("first"))));
  // The refusal must have happened before the flag is cleared; otherwise m1 could be accepted on
  // its first delivery and the test would show nothing.
  ASSERT_TRUE(events.WaitCount("MessengerMessage", 1));
  refuse = false;
  const uint64_t q2 = server.Deliver(Delivery(alice, "m2", padded(textPlaintext("second"))));
  ASSERT_TRUE(server.WaitAcked(q2, kWait));
  // m2 was queued behind m1, so its ack marks the point where m1 has been dealt with. Checked any
  // earlier, a missing ack for m1 would prove little.
  EXPECT_FALSE(server.Acked(q1));

  // The next connection redelivers m1 to a store that never advanced.
  server.Drop();
  ASSERT_TRUE(server.WaitAcked(q1, kWait));
  EXPECT_EQ(MessagesWithID("m1"), 2);  // refused once, handed over once
  std::string last_text;
  for (const auto& e : events.Events())
    if (std::holds_alternative<MessengerMessage>(e)) last_text = textOf(e);
  // The hand-overs run "first" (refused), "second", "first". Ending on "first" shows that m1 still
  // decrypts after m2 has moved the ratchet past it.
  EXPECT_EQ(last_text, "first");
  EXPECT_EQ(events.Count("UndecryptableMessage"), 0);
}

TEST_F(InboundTest, CommitRefusedAsTheSessionClosesDeliversExactlyOnce) {
  // The host acknowledges the commit, but the session closed meanwhile: the
  // store does not install it, and the delivery is not acknowledged.
  auto admission = std::make_shared<FakeAdmission>();
  store->setTransactionAdmission(admission);
  auto s1 = core::Context::WithCancel(kBg);
  const core::CancelFunc end1 = s1.second;
  // The generation ties store commits to one session. Cancelling this context ends session 1 while
  // the client and its connection live on.
  const core::Context session1 = core::WithSessionGeneration(s1.first, 1);
  store->bindSession(session1);
  std::atomic<bool> close_on_commit{false};
  store->SetDataChangedCallback([&](const core::Context&, std::string, uint64_t) {
    // exchange(false) makes this fire once: the first commit after arming closes the session, and
    // later ones go through. Returning no error is the host's acknowledgement, so the refusal has
    // to come from the store itself.
    if (close_on_commit.exchange(false)) end1();
    return core::Error();
  });
  Introduce(alice);
  ASSERT_FALSE(client->Connect(kBg));

  // Armed only after Introduce and Connect, since a store write made by either would use up the
  // single shot before m1 arrives.
  close_on_commit = true;
  const uint64_t q1 = server.Deliver(Delivery(alice, "m1", padded(textPlaintext("once"))));
  ASSERT_TRUE(events.WaitCount("MessengerMessage", 1));
  // Proves that the callback ran and closed the session, so the missing ack below is due to the
  // refused commit and not to a slow one.
  ASSERT_TRUE(eventually([&] { return session1.Done(); }));
  // The absence of an ack cannot be waited for; the pause gives a wrong one time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(server.Acked(q1));

  // A new session of the same process: the redelivery decrypts again from
  // the installed state, is committed and acknowledged, and is not emitted
  // a second time.
  store->clearSession(session1);
  const core::Context session2 = core::WithSessionGeneration(kBg, 2);
  // Session 2 is bound before the drop, so that the redelivery finds a live session to commit
  // under.
  store->bindSession(session2);
  server.Drop();
  ASSERT_TRUE(server.WaitAcked(q1, kWait));
  // Still 1: the hand-over before the failed commit counts as the delivery, and the client
  // remembers it when the same message decrypts again.
  EXPECT_EQ(MessagesWithID("m1"), 1);
  EXPECT_EQ(events.Count("UndecryptableMessage"), 0);

  // The committed ratchet step: a redelivery is a duplicate, acknowledged
  // without an event, also in a new process (a new client, nothing in
  // memory).
  const uint64_t q_dup = server.Deliver(server.LastDelivered());
  ASSERT_TRUE(server.WaitAcked(q_dup, kWait));
  EXPECT_EQ(MessagesWithID("m1"), 1);
  client->Disconnect();
  client = NewClient(store.get());
  ASSERT_FALSE(client->Connect(kBg));
  const uint64_t q_dup2 = server.Deliver(server.LastDelivered());
  ASSERT_TRUE(server.WaitAcked(q_dup2, kWait));
  EXPECT_EQ(MessagesWithID("m1"), 1);
  EXPECT_EQ(events.Count("UndecryptableMessage"), 0);
}

TEST_F(InboundTest, GroupMessageAfterSenderKeyDistribution) {
  Introduce(alice);
  ASSERT_FALSE(client->Connect(kBg));
  const std::string group = "300@g.msgr";
  // Creates alice's sender key for the group in her store; GroupEncrypt below depends on it, so
  // the order of the two is fixed.
  auto skd = alice.ss->CreateSenderKeyDistribution(kBg, group, alice.jid);
  ASSERT_TRUE(skd.ok()) << skd.error().Text();
  wire::DevicePlaintext dist;
  dist.set_version(1);
  dist.set_senderkeydistribution(std::string(skd->begin(), skd->end()));
  // This stanza carries both parts: the pairwise one brings the sender key, the group one the
  // text. The pairwise part has no application, so the client must process it first and emit just
  // one message for the pair.
  wire::Stanza st = Delivery(alice, "g1", padded(dist));
  auto gct = alice.ss->GroupEncrypt(kBg, group, alice.jid, padded(textPlaintext("to the group")));
  ASSERT_TRUE(gct.ok()) << gct.error().Text();
  // Replaces the chat that Delivery set to our account; a group ciphertext is refused as malformed
  // when the chat is not a group.
  st.mutable_messagedelivery()->set_chat(group);
  st.mutable_messagedelivery()->set_groupciphertext(std::string(gct->begin(), gct->end()));
  const uint64_t q = server.Deliver(st);
  ASSERT_TRUE(server.WaitAcked(q, kWait));
  ASSERT_EQ(events.Count("MessengerMessage"), 1) << events.Kinds().size();
  for (const auto& e : events.Events()) {
    if (auto* m = std::get_if<MessengerMessage>(&e)) {
      EXPECT_EQ(m->info.chat.String(), group);
      EXPECT_EQ(m->info.sender.String(), "200@msgr");
      EXPECT_EQ(textOf(e), "to the group");
    }
  }
  // The next group message needs no distribution.
  auto gct2 = alice.ss->GroupEncrypt(kBg, group, alice.jid, padded(textPlaintext("more")));
  // Built by hand because Delivery adds a pairwise part, and this stanza must rely on the sender
  // key stored from g1.
  wire::Stanza st2;
  auto* d = st2.mutable_messagedelivery();
  d->set_messageid("g2");
  d->set_chat(group);
  d->set_sender(alice.jid.String());
  d->set_groupciphertext(std::string(gct2->begin(), gct2->end()));
  const uint64_t q2 = server.Deliver(st2);
  ASSERT_TRUE(server.WaitAcked(q2, kWait));
  EXPECT_EQ(events.Count("MessengerMessage"), 2);
}

// The last event of kind T (a default one when there is none).
template <typename T>
T lastOf(const std::vector<client::Event>& events) {
  // Searches from the back, so the newest match wins. Call WaitCount first: a default result has
  // empty strings, which an empty expected prefix would accept.
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (const T* e = std::get_if<T>(&*it)) return *e;
  return T{};
}

// Each unusable delivery must still be acknowledged, or the server would redeliver it forever, and
// must surface as one UndecryptableMessage. Only the case that a fresh encryption can cure asks
// the sender for a retry.
TEST_F(InboundTest, UnusableDeliveries) {
  Introduce(alice);
  Peer own_other{JID{"100", 0, 2, "msgr"}};  // another device of our account
  auto bundle = own_ss->LocalBundle(kBg, self.device);
  ASSERT_FALSE(own_other.ss->ProcessBundle(kBg, self, *bundle));
  ASSERT_FALSE(client->Connect(kBg));

  struct Case {
    const char* name;
    wire::Stanza st;
    // Compared with the start of the reason; an empty prefix accepts any reason.
    std::string reason_prefix;
    bool retry_receipt;
  };
  std::vector<Case> cases;
  {
    wire::Stanza bad_id = Delivery(alice, "x", padded(textPlaintext("x")));
    bad_id.mutable_messagedelivery()->set_messageid(std::string(129, 'a'));
    cases.push_back({"message id too long", bad_id, "malformed delivery: message id", false});
  }
  {
    wire::Stanza garbage;
    auto* d = garbage.mutable_messagedelivery();
    d->set_messageid("g");
    // User 201 was never introduced, so there is no session, and a plain MSG, unlike a pre-key
    // message, cannot set one up.
    d->set_sender("201:1@msgr");
    d->mutable_pairwise()->set_type(wire::MSG);
    d->mutable_pairwise()->set_ciphertext("not a signal message");
    cases.push_back({"no session", garbage, "", true});
  }
  {
    // Encrypted properly, so it fails only after decryption: a last byte of 0 would mean no
    // padding, while Pad adds at least one byte.
    const core::Bytes unpadded = {1, 2, 3, 0};
    cases.push_back({"bad padding", Delivery(alice, "p", unpadded), "invalid padding", false});
  }
  // Alice's account is not ours, so her message may not claim a chat with a third party such as
  // 300.
  cases.push_back({"foreign destination", Delivery(alice, "d", padded(textPlaintext("x", "300@msgr"))),
                   "destination from another account", false});
  // A copy from an own device has our account as its sender, so only the destination can tell
  // which chat it belongs to.
  cases.push_back({"own copy without destination", Delivery(own_other, "o", padded(textPlaintext("x"))),
                   "copy from an own device without destination", false});

  int undecryptable = 0;
  for (auto& tc : cases) {
    // Taken before the delivery, so that the retry receipt is recognised as exactly one more than
    // before.
    const size_t receipts = server.Receipts().size();
    const uint64_t q = server.Deliver(tc.st);
    ASSERT_TRUE(server.WaitAcked(q, kWait)) << tc.name;
    // The event log is never cleared, so the expected count is the running total: 1 after the
    // first case, 5 after the last.
    ASSERT_TRUE(events.WaitCount("UndecryptableMessage", ++undecryptable)) << tc.name;
    // Other events (receipts, offline completion) may follow it.
    const auto u = lastOf<UndecryptableMessage>(events.Events());
    EXPECT_EQ(u.reason.rfind(tc.reason_prefix, 0), 0u) << tc.name << ": " << u.reason;
    if (tc.retry_receipt) {
      ASSERT_TRUE(eventually([&] { return server.Receipts().size() == receipts + 1; })) << tc.name;
      EXPECT_EQ(server.Receipts().back().type(), "retry");
      EXPECT_EQ(server.Receipts().back().to(), "201:1@msgr");
    }
  }
  // The spent ciphertexts were committed: the next messages of both peers
  // still decrypt.
  const uint64_t q = server.Deliver(Delivery(alice, "ok", padded(textPlaintext("fine"))));
  // With a destination the copy is accepted, and the event's chat becomes 200@msgr although the
  // sender is our own account.
  const uint64_t q2 = server.Deliver(Delivery(own_other, "ok2", padded(textPlaintext("mine", "200@msgr"))));
  ASSERT_TRUE(server.WaitAcked(q, kWait));
  ASSERT_TRUE(server.WaitAcked(q2, kWait));
  EXPECT_EQ(events.Count("MessengerMessage"), 2);
  EXPECT_EQ(lastOf<MessengerMessage>(events.Events()).info.chat.String(), "200@msgr");
}

TEST_F(InboundTest, ReceiptsPresenceNoticesAndOfflineCompletion) {
  wire::Stanza r;
  auto* rd = r.mutable_receiptdelivery();
  rd->set_chat("200@msgr");
  rd->set_sender("200@msgr");
  rd->set_senderdevice("200:1@msgr");
  rd->add_messageids("7");
  rd->add_messageids("8");
  rd->set_type("read");
  rd->set_timestampms(55);
  // Queued before Connect, like the next two, so that all three count as offline deliveries.
  const uint64_t qr = server.Deliver(r);
  wire::Stanza retry = r;
  // A retry receipt asks for a resend: it is acknowledged but raises no Receipt event, which is
  // why the kinds below list Receipt once.
  retry.mutable_receiptdelivery()->set_type("retry");
  const uint64_t qretry = server.Deliver(retry);
  wire::Stanza n;
  n.mutable_devicelistnotice()->set_user("200@msgr");
  const uint64_t qn = server.Deliver(n);
  ASSERT_FALSE(client->Connect(kBg));
  ASSERT_TRUE(server.WaitAcked(qr, kWait));
  ASSERT_TRUE(server.WaitAcked(qretry, kWait));
  ASSERT_TRUE(server.WaitAcked(qn, kWait));
  ASSERT_TRUE(events.WaitCount("OfflineSyncCompleted", 1));
  wire::Stanza p;
  auto* pd = p.mutable_chatpresencedelivery();
  pd->set_chat("200@msgr");
  pd->set_sender("200:1@msgr");
  pd->set_state("composing");
  // PushNow writes to a live connection instead of the queue, so the login has to be complete
  // first.
  ASSERT_TRUE(server.WaitLoggedIn(1, kWait));
  ASSERT_FALSE(server.PushNow(p));
  ASSERT_TRUE(events.WaitCount("ChatPresence", 1));
  // The exact order matters for the checks that follow, which pick events by index.
  EXPECT_EQ(events.Kinds(), (std::vector<std::string>{"Connected", "Receipt", "DeviceListChanged",
                                                      "OfflineSyncCompleted", "ChatPresence"}));
  const auto rec = std::get<client::Receipt>(events.Events()[1]);
  EXPECT_EQ(rec.messageIDs, (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(rec.type, "read");
  // Counts the queued deliveries, not the events: the retry receipt is included though it raised
  // none.
  EXPECT_EQ(std::get<client::OfflineSyncCompleted>(events.Events()[3]).count, 3u);
  EXPECT_EQ(std::get<client::ChatPresence>(events.Events()[4]).sender.String(), "200@msgr");
}

TEST_F(InboundTest, SlowPushIsLoggedWhileItRunsAndAfter) {
  // Real time: the handler holds one push for 7 s; the ones behind it wait.
  events.SetDecide([](const client::Event& ev) {
    if (std::holds_alternative<client::Receipt>(ev)) std::this_thread::sleep_for(std::chrono::seconds(7));
    return client::HandlerResult{true, true};
  });
  wire::Stanza r;
  auto* rd = r.mutable_receiptdelivery();
  rd->set_chat("200@msgr");
  rd->set_sender("200@msgr");
  rd->add_messageids("7");
  rd->set_type("read");
  const uint64_t q = server.Deliver(r);
  ASSERT_FALSE(client->Connect(kBg));
  // kWait would leave only 3 s beyond the handler's 7 s.
  ASSERT_TRUE(server.WaitAcked(q, std::chrono::seconds(20)));
  ASSERT_TRUE(eventually([&] { return log->Has("warn", "Node handling took %s for %s"); }));
  // No polling needed: this warning is logged while the handler still sleeps, so it precedes the
  // one just awaited.
  EXPECT_TRUE(log->Has("warn", "Node handling is taking long for %s (started %s ago)"));
  for (const auto& e : log->Entries())
    if (e.format == "Node handling took %s for %s") EXPECT_EQ(e.args.at(1), "receiptDelivery");
}

TEST_F(InboundTest, PushOfAnUnknownKindIsAcknowledgedByItsQueueID) {
  ASSERT_FALSE(client->Connect(kBg));
  // Field 99 of the envelope: a body kind from a newer server, whose
  // field 1 is its queueID.
  wire::Stanza st;
  std::string body;
  // The tag is (1 << 3) | 0 = 8. The value 41 is below 128 and so fits in a single varint byte.
  body.push_back(static_cast<char>(0x08));  // field 1, varint
  body.push_back(static_cast<char>(41));
  st.mutable_unknown_fields()->AddLengthDelimited(99, body);
  ASSERT_TRUE(server.WaitLoggedIn(1, kWait));
  ASSERT_FALSE(server.PushNow(st));
  // The client cannot read the body's type, yet it must acknowledge 41, or the server would keep
  // redelivering a push that this client will never understand.
  ASSERT_TRUE(server.WaitAcked(41, kWait));
  EXPECT_TRUE(log->Has("warn", "Ignoring push of unknown kind %s"));
}

// The device list the server gives for `p`'s account, signed by `p`.
wire::UserDevices signedList(const Peer& p, int32_t seq) {
  const Device d = p.store->LiveDeviceCopy();
  pb::ICDCIdentityList list;
  list.set_seq(seq);
  list.add_devices(std::string(d.identity_key.pub.begin(), d.identity_key.pub.end()));
  // Index into the list's own devices; the single entry added above is the signer.
  list.set_signingdeviceindex(0);
  pb::SignedICDCIdentityList sl;
  sl.set_details(list.SerializeAsString());
  // The signature covers the serialized details byte for byte, so they have to be set first and
  // not serialized again afterwards.
  auto sig = SignXEdDSA(d.identity_key.priv, {reinterpret_cast<const uint8_t*>(sl.details().data()), sl.details().size()});
  sl.set_signature(std::string(sig->begin(), sig->end()));
  wire::UserDevices ud;
  ud.set_user(p.jid.UserJID().String());
  auto* dev = ud.add_devices();
  dev->set_devicenumber(p.jid.device);
  // The key stands here and inside the signed list; the two must agree for the list to verify.
  dev->set_identitykey(std::string(d.identity_key.pub.begin(), d.identity_key.pub.end()));
  ud.set_signedlist(sl.SerializeAsString());
  return ud;
}

TEST_F(InboundTest, ChangedIdentityIsAcceptedOnlyWhenTheVerifiedDeviceListConfirmsIt) {
  Introduce(alice);
  ASSERT_FALSE(client->Connect(kBg));
  const uint64_t q1 = server.Deliver(Delivery(alice, "m1", padded(textPlaintext("before"))));
  ASSERT_TRUE(server.WaitAcked(q1, kWait));

  // Alice re-registers the same device number with a new identity key.
  Peer reborn{alice.jid};
  // Gives only reborn a session with us. Our store still holds alice's old identity for 200:1,
  // which is what makes the next delivery a change of identity.
  Introduce(reborn);
  // The server still lists the old key: refused, as a decryption failure.
  server.SetDeviceList("200@msgr", signedList(alice, 1));
  const uint64_t q2 = server.Deliver(Delivery(reborn, "m2", padded(textPlaintext("refused"))));
  ASSERT_TRUE(server.WaitAcked(q2, kWait));
  ASSERT_TRUE(events.WaitCount("UndecryptableMessage", 1));
  EXPECT_EQ(events.Count("IdentityChanged"), 0);

  // A list that does not verify (signed by a key it does not list) confirms nothing.
  auto forged = signedList(reborn, 2);
  // Changes only the unsigned entry: the signed part stays intact but now contradicts the key
  // listed beside it.
  forged.mutable_devices(0)->set_identitykey(std::string(32, 'x'));
  server.SetDeviceList("200@msgr", forged);
  const uint64_t q3 = server.Deliver(Delivery(reborn, "m3", padded(textPlaintext("forged"))));
  ASSERT_TRUE(server.WaitAcked(q3, kWait));
  ASSERT_TRUE(events.WaitCount("UndecryptableMessage", 2));

  // The verified list shows the new key: identity and session replaced,
  // the message decrypts.
  server.SetDeviceList("200@msgr", signedList(reborn, 2));
  const uint64_t q4 = server.Deliver(Delivery(reborn, "m4", padded(textPlaintext("after"))));
  ASSERT_TRUE(server.WaitAcked(q4, kWait));
  ASSERT_TRUE(events.WaitCount("IdentityChanged", 1));
  // The message that revealed the new identity is itself delivered, with no need for the sender to
  // retry.
  EXPECT_EQ(MessagesWithID("m4"), 1);
  for (const auto& e : events.Events())
    if (auto* c = std::get_if<client::IdentityChanged>(&e)) EXPECT_EQ(c->device.String(), "200:1@msgr");

  // A list with a lower seq than one accepted is a rollback.
  EXPECT_EQ(client::VerifyDeviceList(signedList(reborn, 1), 2).error().Text(),
            "device list for 200@msgr does not verify: list rolled back");
}

}  // namespace
}  // namespace corvane::e2ee::testing
