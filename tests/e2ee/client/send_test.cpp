// Sends with real Signal parties: each friend device and our own second
// device has a store of its own, hands out bundles through the in-test
// server and decrypts the copy the client addressed to it; the server
// side checks participants against the current device lists as the
// protocol's server does, and can answer 409, 429, withhold the answer or
// drop the connection.
#include <deque>
#include <set>

#include <gtest/gtest.h>

#include "e2ee/client/client_fixture.h"
#include "e2ee/client/support/send_world.h"
#include "e2ee/signal/signal_store.h"

namespace corvane::e2ee::testing {
namespace {

namespace wire = pb::wire;

constexpr auto kWait = std::chrono::seconds(10);
const core::Context kBg = core::Context::Background();

pb::ConsumerApplication textMessage(const std::string& text) {
  pb::ConsumerApplication ca;
  ca.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(text);
  return ca;
}

// The MessageApplication a device got, decoded by hand from the wire forms.
pb::MessageApplication applicationOf(const Received& r) {
  pb::MessageApplication app;
  EXPECT_EQ(r.plain.version(), 1u);
  EXPECT_EQ(r.plain.application().version(), 1);
  EXPECT_TRUE(app.ParseFromString(r.plain.application().payload()));
  return app;
}

class SendTest : public ClientFixture {
 protected:
  SendTest() : world(server, self, store->LiveDeviceCopy().identity_key.pub) {
    for (Party* p : {&friend1, &friend2, &own2}) world.Add(p);
  }

  void Connect() { ASSERT_FALSE(client->Connect(kBg)); }

  core::Result<client::SendResponse> Send(const std::string& id, const std::string& text,
                                          const core::Context& ctx = kBg) {
    return client->SendFBMessage(ctx, friendUser, textMessage(text), nullptr, {id, ""});
  }

  std::vector<Received> GotFor(const std::string& id) {
    std::vector<Received> out;
    for (auto& r : world.Got())
      if (r.id == id) out.push_back(r);
    return out;
  }

  const JID friendUser{"200", 0, 0, "msgr"};
  Party friend1{JID{"200", 0, 1, "msgr"}};
  Party friend2{JID{"200", 0, 2, "msgr"}};
  Party own2{JID{"100", 0, 2, "msgr"}};
  SendWorld world;
};

// Every friend device and our second device decrypt the exact application
// message; our copy names the chat; the server's timestamp comes back.
TEST_F(SendTest, EveryDeviceDecryptsTheExactApplicationMessage) {
  Connect();
  pb::ConsumerApplication ca = textMessage("hello, friend");
  pb::MessageApplication::Metadata md;
  md.mutable_quotedmessage()->set_stanzaid("m-quoted");
  md.mutable_quotedmessage()->set_participant("200@msgr");
  auto r = client->SendFBMessage(kBg, friendUser, ca, &md, {"1712345678901234567", "handle-1"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->ID, "1712345678901234567");
  EXPECT_EQ(r->ServerTimestampMs, 1'700'000'000'001);
  EXPECT_EQ(world.Faults(), std::vector<std::string>{});

  ASSERT_EQ(world.Sends().size(), 1u);
  const wire::MessageSend sent = world.Sends()[0];
  EXPECT_EQ(sent.messageid(), "1712345678901234567");
  EXPECT_EQ(sent.chat(), "200@msgr");
  EXPECT_EQ(sent.mediahandle(), "handle-1");
  EXPECT_FALSE(sent.has_groupciphertext());
  EXPECT_FALSE(sent.has_resendfor());

  const auto got = GotFor("1712345678901234567");
  ASSERT_EQ(got.size(), 3u);
  std::set<std::string> devices;
  for (const Received& g : got) {
    devices.insert(g.device.String());
    // First contact: sessions were built from bundles, so pre-key messages.
    EXPECT_EQ(g.type, wire::PKMSG);
    const pb::MessageApplication app = applicationOf(g);
    EXPECT_EQ(app.payload().consumerapplication().version(), 1);
    EXPECT_EQ(app.payload().consumerapplication().payload(), ca.SerializeAsString());
    EXPECT_EQ(app.metadata().SerializeAsString(), md.SerializeAsString());
    EXPECT_FALSE(app.payload().has_armadillo());
    EXPECT_FALSE(g.plain.has_senderkeydistribution());
    if (g.device.user == "100")
      EXPECT_EQ(g.plain.destination(), "200@msgr");
    else
      EXPECT_FALSE(g.plain.has_destination());
  }
  EXPECT_EQ(devices, (std::set<std::string>{"200:1@msgr", "200:2@msgr", "100:2@msgr"}));
  EXPECT_EQ(world.BundleQueries(), 1);  // one query for the three new sessions

  // The next send uses the sessions (normal messages) and the cached lists.
  ASSERT_TRUE(Send("m2", "again").ok());
  for (const Received& g : GotFor("m2")) {
    EXPECT_EQ(g.type, wire::PKMSG) << "until the peer answers, libsignal keeps the pre-key form";
    pb::ConsumerApplication back;
    ASSERT_TRUE(back.ParseFromString(applicationOf(g).payload().consumerapplication().payload()));
    EXPECT_EQ(back.payload().content().messagetext().text(), "again");
    EXPECT_FALSE(applicationOf(g).has_metadata());
  }
  EXPECT_EQ(GotFor("m2").size(), 3u);
  EXPECT_EQ(world.ListQueries(), 1);
  EXPECT_EQ(world.BundleQueries(), 1);
}

// A device that joins after sessions exist: one bundle for it alone, the
// others keep their sessions. Here the server's notice invalidates the
// cached list, so no 409 is needed.
TEST_F(SendTest, ANewDeviceGetsASessionFromItsBundleAfterTheListNotice) {
  Connect();
  ASSERT_TRUE(Send("m1", "one").ok());
  Party friend3{JID{"200", 0, 3, "msgr"}};
  world.Add(&friend3);
  wire::Stanza notice;
  notice.mutable_devicelistnotice()->set_user("200@msgr");
  const uint64_t q = server.Deliver(notice);
  ASSERT_TRUE(server.WaitAcked(q, kWait));
  ASSERT_TRUE(Send("m2", "two").ok());
  EXPECT_EQ(world.ListQueries(), 2);
  EXPECT_EQ(world.BundleQueries(), 2);
  const auto got = GotFor("m2");
  ASSERT_EQ(got.size(), 4u);
  for (const Received& g : got)
    if (g.device == friend3.jid) EXPECT_EQ(g.type, wire::PKMSG);
  EXPECT_EQ(world.Sends().size(), 2u);
  EXPECT_EQ(world.Faults(), std::vector<std::string>{});
}

// 409: the lists changed under a cached copy. The same id goes again with
// the unchanged devices' ciphertexts reused byte for byte, a new device's
// copy built from its bundle, and a removed device left out.
TEST_F(SendTest, StaleDeviceListIsRetriedUnderTheSameIdReusingCiphertexts) {
  Connect();
  ASSERT_TRUE(Send("m0", "warm up").ok());
  Party friend3{JID{"200", 0, 3, "msgr"}};
  world.Add(&friend3);        // silently: no notice, the cache is stale
  world.Remove(friend2.jid);  // and one device left
  auto r = Send("m1", "through a 409");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto sends = world.Sends();
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[1].messageid(), "m1");
  EXPECT_EQ(sends[2].messageid(), "m1");
  std::map<std::string, std::string> first, second;
  for (const auto& p : sends[1].participants()) first[p.device()] = p.ciphertext();
  for (const auto& p : sends[2].participants()) second[p.device()] = p.ciphertext();
  EXPECT_EQ(first.count("200:2@msgr"), 1u);
  EXPECT_EQ(second.count("200:2@msgr"), 0u);
  EXPECT_EQ(second.count("200:3@msgr"), 1u);
  EXPECT_EQ(second["200:1@msgr"], first["200:1@msgr"]);
  EXPECT_EQ(second["100:2@msgr"], first["100:2@msgr"]);
  EXPECT_EQ(GotFor("m1").size(), 3u);
  EXPECT_EQ(world.Faults(), std::vector<std::string>{});
}

// The server's explicit "not accepted" answers, as a table: how many
// messageSend stanzas go out and what the caller gets.
TEST_F(SendTest, RetriesOnlyWhatTheServerSaidItDidNotAccept) {
  struct Case {
    std::string name;
    std::vector<Next> script;
    size_t stanzas;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"429 then accepted", {Next::kBusy}, 2, ""},
      {"503 twice then accepted", {Next::kUnavailable, Next::kUnavailable}, 3, ""},
      {"429 three times", {Next::kBusy, Next::kBusy, Next::kBusy}, 3, "message send refused: 429 slow down"},
      {"409 twice then accepted", {Next::kStale, Next::kStale}, 3, ""},
      {"409 three times", {Next::kStale, Next::kStale, Next::kStale}, 3, "device list changed during send"},
      {"403", {Next::kRefuse}, 1, "message send refused: 403 not allowed"},
  };
  Connect();
  size_t before = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.Script(c.script);
    const std::string id = "case-" + std::to_string(n++);
    auto r = Send(id, c.name);
    const auto sends = world.Sends();
    EXPECT_EQ(sends.size() - before, c.stanzas);
    for (size_t i = before; i < sends.size(); ++i) EXPECT_EQ(sends[i].messageid(), id);
    before = sends.size();
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  EXPECT_EQ(world.Faults(), std::vector<std::string>{});
}

// After the stanza may have left, a missing answer is never sent again:
// stalled answer, the caller's deadline, the connection dropped mid-wait.
TEST_F(SendTest, AnUnansweredSendFailsOnceAndIsNeverSentAgain) {
  client->SetRequestTimeout(std::chrono::milliseconds(300));
  Connect();
  ASSERT_TRUE(Send("warm", "sessions first").ok());

  world.Script({Next::kStall});
  auto stalled = Send("s1", "stalled");
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().Text(), "timed out waiting for message send response");

  world.Script({Next::kStall});
  auto [dctx, cancel] = core::Context::WithTimeout(kBg, std::chrono::milliseconds(100));
  auto deadline = Send("s2", "deadline", dctx);
  cancel();
  ASSERT_FALSE(deadline.ok());
  EXPECT_TRUE(core::Is(deadline.error(), core::DeadlineExceeded())) << deadline.error().Text();

  // Dropped mid-wait, on a connection whose own wait is long.
  client->Disconnect();
  client->SetRequestTimeout(std::chrono::seconds(20));
  Connect();
  world.Script({Next::kDrop});
  std::thread dropper([&] {
    EXPECT_TRUE(eventually([&] { return world.Dropping(); }));
    server.Drop();
  });
  auto dropped = Send("s3", "dropped");
  dropper.join();
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(dropped.error().Text().starts_with("timed out waiting for message send response: "))
      << dropped.error().Text();
  // Nothing of the three went out again.
  std::map<std::string, int> per_id;
  for (const auto& s : world.Sends()) ++per_id[s.messageid()];
  EXPECT_EQ(per_id, (std::map<std::string, int>{{"warm", 1}, {"s1", 1}, {"s2", 1}, {"s3", 1}}));
}

// A device that could not decrypt asks again: the recent plaintext goes to
// it alone on a fresh session, under the same id, at most twice.
TEST_F(SendTest, ARetryReceiptBringsTheSameMessageOnAFreshSession) {
  Connect();
  ASSERT_TRUE(Send("m1", "please retry").ok());
  auto retry = [&](const std::string& id, uint32_t count) {
    wire::Stanza st;
    auto* r = st.mutable_receiptdelivery();
    r->set_chat("200@msgr");
    r->set_sender("200@msgr");
    r->set_senderdevice(friend1.jid.String());
    r->add_messageids(id);
    r->set_type("retry");
    r->set_retrycount(count);
    r->set_registrationid(1);
    return server.Deliver(st);
  };
  ASSERT_TRUE(server.WaitAcked(retry("m1", 1), kWait));
  ASSERT_TRUE(eventually([&] { return world.Sends().size() == 2; }));
  const wire::MessageSend resend = world.Sends()[1];
  EXPECT_EQ(resend.messageid(), "m1");
  EXPECT_EQ(resend.resendfor(), "200:1@msgr");
  ASSERT_EQ(resend.participants_size(), 1);
  EXPECT_EQ(resend.participants(0).type(), wire::PKMSG);
  const auto got = GotFor("m1");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].device, friend1.jid);
  EXPECT_EQ(got[3].plain.SerializeAsString(), got[0].device == friend1.jid ? got[0].plain.SerializeAsString()
                                                                            : got[1].plain.SerializeAsString());
  // A second retry is served, a third is not; unknown ids never.
  ASSERT_TRUE(server.WaitAcked(retry("m1", 2), kWait));
  ASSERT_TRUE(eventually([&] { return world.Sends().size() == 3; }));
  ASSERT_TRUE(server.WaitAcked(retry("m1", 2), kWait));
  ASSERT_TRUE(server.WaitAcked(retry("unknown", 1), kWait));
  EXPECT_EQ(world.Sends().size(), 3u);
  EXPECT_EQ(events.Count("Receipt"), 0);
  EXPECT_EQ(world.Faults(), std::vector<std::string>{});
}

TEST_F(SendTest, WithoutAConnectionNothingIsTransmitted) {
  auto r = Send("m1", "nobody listens");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "message send not transmitted: client is not connected");
  EXPECT_TRUE(world.Sends().empty());

  Connect();
  struct Bad {
    std::string id;
    JID to;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"", friendUser, "invalid message id"},
      {std::string(129, '1'), friendUser, "invalid message id"},
      {"m\n", friendUser, "invalid message id"},
      {"m2", JID{"", 0, 0, "msgr"}, "cannot send to msgr: only one-to-one Messenger chats"},
      {"m3", JID{"7", 0, 0, "g.msgr"}, "cannot send to 7@g.msgr: only one-to-one Messenger chats"},
      {"m4", JID{"300", 0, 0, "msgr"}, "recipient has no E2EE devices"},
  };
  for (const Bad& b : bad) {
    auto e = client->SendFBMessage(kBg, b.to, textMessage("x"), nullptr, {b.id, ""});
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Text(), b.error);
  }
  pb::ConsumerApplication huge = textMessage(std::string(70000, 'a'));
  EXPECT_EQ(client->SendFBMessage(kBg, friendUser, huge, nullptr, {"m5", ""}).error().Text(), "message too large");
  EXPECT_TRUE(world.Sends().empty());
}

// Host-persisted mode: every send is one host round trip, whatever the
// number of devices; the first (sessions built from bundles) too.
TEST_F(SendTest, EachSendIsOneStoreRoundTrip) {
  std::atomic<int> persists{0};
  store->SetDataChangedCallback([&](const core::Context&, std::string, uint64_t) {
    ++persists;
    return core::Error();
  });
  Connect();
  const int after_connect = persists.load();
  for (int i = 0; i < 3; ++i) {
    const int before = persists.load();
    ASSERT_TRUE(Send("m" + std::to_string(i), "counted").ok());
    EXPECT_EQ(persists.load() - before, 1) << "send " << i;
  }
  EXPECT_GE(after_connect, 0);
}

// A persistence failure: nothing reaches the wire.
TEST_F(SendTest, ACommitThatFailsSendsNothing) {
  store->SetDataChangedCallback(
      [](const core::Context&, std::string, uint64_t) { return core::Error::New("host said no"); });
  Connect();
  auto r = Send("m1", "never");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(world.Sends().empty());
}

TEST_F(SendTest, ChatPresenceReachesTheServer) {
  const JID chat = friendUser;
  EXPECT_TRUE(core::Is(client->SendChatPresence(kBg, "composing", "", chat), client::ErrNotConnected()));
  Connect();
  ASSERT_FALSE(client->SendChatPresence(kBg, "composing", "", chat));
  ASSERT_FALSE(client->SendChatPresence(kBg, "paused", "audio", chat));
  EXPECT_EQ(client->SendChatPresence(kBg, "typing", "", chat).Text(), "invalid chat presence state \"typing\"");
  EXPECT_EQ(client->SendChatPresence(kBg, "paused", "video", chat).Text(), "invalid chat presence media \"video\"");
  ASSERT_TRUE(eventually([&] { return world.Presence().size() == 2; }));
  const auto p = world.Presence();
  EXPECT_EQ(p[0].chat(), "200@msgr");
  EXPECT_EQ(p[0].state(), "composing");
  EXPECT_EQ(p[0].media(), "");
  EXPECT_EQ(p[1].state(), "paused");
  EXPECT_EQ(p[1].media(), "audio");
}

TEST_F(SendTest, MessageKeysUseTheDevicesOwnUser) {
  struct Case {
    std::optional<JID> sender;
    bool from_me;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {JID{"100", 0, 2, "msgr"}, true},
      {JID{"200", 0, 0, "msgr"}, false},
  };
  for (const Case& c : cases) {
    auto k = client->BuildMessageKey(friendUser, c.sender, "mid-1");
    EXPECT_EQ(k.remotejid(), "200@msgr");
    EXPECT_EQ(k.id(), "mid-1");
    EXPECT_EQ(k.fromme(), c.from_me);
    EXPECT_FALSE(k.has_participant());
  }
}

}  // namespace
}  // namespace corvane::e2ee::testing
