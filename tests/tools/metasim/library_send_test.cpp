// The E2EE library's sends against the simulator's chat server, which
// checks them with its own decoders and decrypts each copy as the
// simulated device it is for: friends' devices and the account's second
// device get the exact application message; a device added without a
// notice makes the server answer 409; a refusal and a withheld
// acknowledgement behave as the protocol says.
#include <gtest/gtest.h>

#include "chat_client.h"
#include "corvane/e2eews/e2ee_ws.h"
#include "e2ee/client/client.h"
#include "e2ee/device_store.h"
#include "e2ee/proto/subprotocol.h"
#include "metasim/chat_content.h"
#include "metasim/chat_server.h"

namespace corvane::metasim {
namespace {

const core::Context kBg = core::Context::Background();

// Builds the body that a test sends and also the body it expects back, so the exact byte
// comparison in the first test rests on both sides coming from here.
e2ee::pb::ConsumerApplication text(const std::string& t) {
  e2ee::pb::ConsumerApplication ca;
  ca.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(t);
  return ca;
}

class LibrarySendTest : public ::testing::Test {
 protected:
  // The order matters: the simulator must run first because its CA and port go into the client,
  // and the registry must hand out the device number before the store can be given its JID. The
  // client is left unconnected so that a test can first set a timeout or change the friend's
  // devices.
  void SetUp() override {
    Options o;
    // The account's second device and the friend's two make three recipients for a send, which is
    // the 3u the tests compare with.
    o.own_second_device = true;
    o.e2ee_friends = {{kFriendID, 2}};
    sim_ = std::move(Simulator::Start(o).value());
    // Our device, registered with the simulator from the store's keys.
    store_ = std::move(e2ee::newFreshInMemoryDeviceStore(e2ee::SystemRandom()).value());
    const e2ee::Device d = store_->LiveDeviceCopy();
    Registration::Device r;
    r.identity = d.identity_key.pub;
    r.registration_id = d.registration_id;
    r.signed_pre_key_id = d.signed_pre_key.key_id;
    r.signed_pre_key = d.signed_pre_key.key_pair.pub;
    r.signed_pre_key_signature.assign(d.signed_pre_key.signature->begin(), d.signed_pre_key.signature->end());
    const e2ee::Key32 priv = d.identity_key.priv;
    // The registry gets the public keys and a callback that signs what it is given, so the private
    // key stays on this side. The key is captured by value because the store's copy is local to
    // SetUp.
    number_ = static_cast<uint32_t>(sim_->Reg().AddSimulatedDevice(kAccountID, r, [priv](const std::string& m) {
      auto sig = e2ee::SignXEdDSA(priv, {reinterpret_cast<const uint8_t*>(m.data()), m.size()});
      return std::string(sig->begin(), sig->end());
    }));
    self_ = e2ee::JID{std::to_string(kAccountID), 0, static_cast<uint16_t>(number_), "msgr"};
    // The JID is set on the live device and then committed. A core::Error tests true when it holds
    // an error, so ASSERT_FALSE here means success.
    store_->WithLiveDevice([&](e2ee::Device& dev) { dev.id = self_; });
    ASSERT_FALSE(store_->CommitLiveDevice(kBg));

    client_ = std::make_unique<e2ee::client::Client>(store_.get(), e2ee::client::NoopWALogger());
    const std::string ca = sim_->CaPem();
    // The same PEM is used twice: here as the root for the TLS connection, and below as the
    // client's server trust. Both must come from this simulator instance.
    client_->SetDialer(std::make_shared<e2eews::WebsocketDialer>([ca] {
      httpclient::WebsocketDialSettings s;
      s.root_ca_pem = ca;
      return s;
    }));
    client_->SetServerTrust(e2eews::ServerTrustFromPEM(ca).value());
    client_->SetMessengerConfig({std::string(kRegistrationUserAgent), "https://www.messenger.com",
                                 fmt::format("wss://127.0.0.1:{}/ws/chat", sim_->Port())});
    const std::string cat = sim_->Reg().IssueCAT();
    const uint32_t number = number_;
    // The payload must carry the number the registry returned, the same one as in self_. The hook
    // captures copies, so it does not depend on the fixture's members.
    client_->SetPayloadHook([cat, number] {
      testing::TestDevice td;
      td.number = number;
      return testing::GoodPayload(td, cat);
    });
    client_->SetEventHandler([](const e2ee::client::Event&) { return e2ee::client::HandlerResult{true, true}; });
  }
  // A fatal failure in SetUp still leads here, possibly before client_ exists, hence the null
  // check. Every test of this fixture must end with an empty violation list, including those that
  // order refusals.
  void TearDown() override {
    if (client_) client_->Disconnect();
    EXPECT_EQ(sim_->Violations(), std::vector<std::string>{});
  }

  // The caller picks the message id so that the copies can be found again in the server's record
  // with SeenFor. A null md sends the message without metadata.
  core::Result<e2ee::client::SendResponse> Send(const std::string& id, const std::string& t,
                                                const e2ee::pb::MessageApplication::Metadata* md = nullptr) {
    return client_->SendFBMessage(kBg, friend_, text(t), md, {id, ""});
  }
  // The map keeps one entry per recipient, so a second copy to the same device overwrites the
  // first. To count copies, walk SendsSeen itself.
  std::map<std::string, std::string> SeenFor(const std::string& id) {
    std::map<std::string, std::string> out;  // recipient -> application bytes
    for (const auto& s : chat().SendsSeen())
      if (s.message_id == id) out[s.recipient] = s.application;
    return out;
  }
  std::vector<std::string> Received(const std::string& n) {
    std::vector<std::string_view> words = {"received", n};
    return RunChatCommand(chat(), kFriendID, words, [](size_t) { return std::string(); });
  }
  ChatServer& chat() { return sim_->Chat(); }

  // Members are destroyed in reverse order, so the client goes before the store it holds a raw
  // pointer to, and the store before the simulator. Keep this order.
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<e2ee::DeviceStore> store_;
  std::unique_ptr<e2ee::client::Client> client_;
  uint32_t number_ = 0;
  e2ee::JID self_;
  // Device 0 addresses the friend as a user; the tests expect copies at devices 1 and 2, never at
  // 0.
  const e2ee::JID friend_{std::to_string(kFriendID), 0, 0, "msgr"};
};

TEST_F(LibrarySendTest, FriendsDevicesAndTheOwnDeviceDecryptTheExactApplication) {
  ASSERT_FALSE(client_->Connect(kBg));
  e2ee::pb::MessageApplication::Metadata md;
  md.mutable_quotedmessage()->set_stanzaid("7000000000000000001");
  md.mutable_quotedmessage()->set_participant(fmt::format("{}@msgr", kFriendID));
  auto r = Send("1000001", "hello from the library", &md);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_GT(r->ServerTimestampMs, 0);

  // What a receiver must find: MessageApplication{payload:
  // consumerApplication = SubProtocol(ConsumerApplication, 1), metadata}.
  e2ee::pb::MessageApplication want;
  want.mutable_payload()->mutable_consumerapplication()->set_payload(text("hello from the library").SerializeAsString());
  want.mutable_payload()->mutable_consumerapplication()->set_version(1);
  *want.mutable_metadata() = md;
  const auto seen = SeenFor("1000001");
  const std::string own = fmt::format("{}:{}@msgr", kAccountID, chat().OwnDevice());
  // Two friend devices plus the account's second device; the sending device gets no copy.
  ASSERT_EQ(seen.size(), 3u);
  for (const std::string dev : {fmt::format("{}:1@msgr", kFriendID), fmt::format("{}:2@msgr", kFriendID), own}) {
    ASSERT_TRUE(seen.count(dev)) << dev;
    EXPECT_EQ(seen.at(dev), want.SerializeAsString()) << dev;
  }
  // The copy for the account's own device has to say which chat it belongs to, so it names the
  // friend as destination. In the friend's copies the recipient already tells that and the field
  // is empty.
  for (const auto& s : chat().SendsSeen())
    EXPECT_EQ(s.destination, s.recipient == own ? fmt::format("{}@msgr", kFriendID) : "") << s.recipient;

  // One message gives two entries here, one for each of the friend's devices. The command runs as
  // the friend, so the copy to the account's own device is not listed.
  EXPECT_EQ(Received("2"),
            (std::vector<std::string>{
                fmt::format("1000001 to {}:1@msgr at {}: text: hello from the library (reply to 7000000000000000001)",
                            kFriendID, r->ServerTimestampMs),
                fmt::format("1000001 to {}:2@msgr at {}: text: hello from the library (reply to 7000000000000000001)",
                            kFriendID, r->ServerTimestampMs)}));

  // Presence reaches the server.
  ASSERT_FALSE(client_->SendChatPresence(kBg, "composing", "", friend_));
  // The presence may reach the server after the call has returned, so this polls for up to 200
  // times 10 ms, two seconds, and leaves the verdict to the comparison below.
  for (int i = 0; i < 200 && chat().PresenceSeen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(chat().PresenceSeen(), std::vector<std::string>{fmt::format("{}@msgr composing ", kFriendID)});
}

// A device the client's cached list does not have: 409, then the same id
// again with a session for it built from its bundle.
TEST_F(LibrarySendTest, ADeviceAddedWithoutNoticeIsReachedThroughA409) {
  ASSERT_FALSE(client_->Connect(kBg));
  // This send makes the client learn the friend's device list. Without it the second send could
  // start from a list that already has the new device, and no 409 would occur.
  ASSERT_TRUE(Send("2000001", "before").ok());
  auto added = chat().AddDevice(kFriendID, false);
  ASSERT_TRUE(added.ok()) << added.error().Text();
  auto r = Send("2000002", "after");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto seen = SeenFor("2000002");
  // The friend's two first devices, the added one and the account's second device.
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen.count(fmt::format("{}:{}@msgr", kFriendID, *added)));
}

TEST_F(LibrarySendTest, RefusedAndUnacknowledgedSends) {
  // Bounds the wait for the withheld acknowledgement below, which would otherwise last for the
  // client's default timeout.
  client_->SetRequestTimeout(std::chrono::milliseconds(500));
  ASSERT_FALSE(client_->Connect(kBg));
  // 429 with a short wait: sent again under the same id, accepted.
  chat().RefuseNextSend(429, 20);
  auto r = Send("3000001", "busy first");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Shows that each device was reached, not how many attempts it took, since SeenFor merges
  // repeats.
  EXPECT_EQ(SeenFor("3000001").size(), 3u);
  // A refusal the protocol does not retry.
  chat().RefuseNextSend(500);
  auto refused = Send("3000002", "refused");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "message send refused: 500 refused by command");
  // Withheld acknowledgement: delivered, unconfirmed, never sent again.
  chat().StallAcks(true);
  auto stalled = Send("3000003", "stalled");
  chat().StallAcks(false);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().Text(), "timed out waiting for message send response");
  // The server recorded all three copies although the caller got an error: a timeout leaves
  // delivery unknown and does not mean the message was lost.
  EXPECT_EQ(SeenFor("3000003").size(), 3u);
  ASSERT_TRUE(Send("3000004", "next").ok());
  int copies = 0;
  // Counted after a further send has gone through, so a late repeat of the stalled message before
  // it would show up as more than three. Each match adds 1.
  for (const auto& s : chat().SendsSeen()) copies += s.message_id == "3000003";
  EXPECT_EQ(copies, 3);
}

}  // namespace
}  // namespace corvane::metasim

namespace corvane::metasim {
namespace {

// The send-side commands' answers, including their refusals.
TEST_F(LibrarySendTest, SendCommandsAnswer) {
  // Splits the line at single spaces and runs it as the given user. For "received 0" the words end
  // at 8 and 10, and i then becomes 11 and ends the loop. The views point into words, which lives
  // until the command returns.
  auto run = [&](int64_t user, const std::string& line) {
    std::vector<std::string> words;
    for (size_t i = 0; i < line.size();) {
      size_t j = line.find(' ', i);
      if (j == std::string::npos) j = line.size();
      words.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    std::vector<std::string_view> views(words.begin(), words.end());
    return RunChatCommand(chat(), user, views, [](size_t) { return std::string(); });
  };
  struct Case {
    int64_t user;
    std::string line;
    std::vector<std::string> want;
  };
  // The cases share one simulator and run in order. The friend starts with devices 1 and 2, so the
  // quiet add gives 3 and the next one 4. The rejected "refuse-send 200" leaves the ordered 429 in
  // place for the send after the loop.
  const std::vector<Case> cases = {
      {kFriendID, "received", {fmt::format("nothing received by {}", kFriendID)}},
      {kFriendID, "received 0", {"error: e2ee received [N (1-100)]"}},
      {kFriendID, "refuse-send 429 5", {"the next message send is refused with 429"}},
      {kFriendID, "refuse-send 200", {"error: e2ee refuse-send CODE (400-599) [MS (0-600000)]"}},
      {kFriendID, "add-device quiet", {fmt::format("device {}:3@msgr added quietly", kFriendID)}},
      {kFriendID, "add-device", {fmt::format("device {}:4@msgr added", kFriendID)}},
      {kFriendID, "add-device loud", {"error: unknown e2ee command (try help)"}},
      {42, "add-device", {"error: metasim chat: no friend 42"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.user, c.line), c.want) << c.line;
  // The refusal ordered above meets the library's next send, which waits
  // and goes again under the same id.
  ASSERT_FALSE(client_->Connect(kBg));
  ASSERT_TRUE(Send("4000001", "after a refusal").ok());
  // The friend's four devices after the two adds, plus the account's second device.
  EXPECT_EQ(SeenFor("4000001").size(), 5u);
}

}  // namespace
}  // namespace corvane::metasim
