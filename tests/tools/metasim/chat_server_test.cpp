#include "metasim/chat_server.h"

#include <gtest/gtest.h>

#include "chat_client.h"
#include "e2ee/keys.h"
#include "e2ee/proto/consumer_application.pb.h"
#include "e2ee/proto/icdc.pb.h"
#include "e2ee/proto/message_application.pb.h"

namespace corvane::metasim {
namespace {

namespace pbw = e2ee::pb::wire;
using testing::ChatClient;
using testing::TestDevice;
using Body = pbw::Stanza;

e2ee::pb::MessageApplication textApp(const std::string& text) {
  e2ee::pb::ConsumerApplication ca;
  ca.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(text);
  e2ee::pb::MessageApplication app;
  app.mutable_payload()->mutable_consumerapplication()->set_payload(ca.SerializeAsString());
  app.mutable_payload()->mutable_consumerapplication()->set_version(1);
  return app;
}

// The text a delivery carries, decrypted by the test device as the bridge
// would: pairwise Signal, padding, DevicePlaintext, MessageApplication,
// ConsumerApplication.
std::string textOf(TestDevice& d, const pbw::MessageDelivery& m) {
  const auto colon = m.sender().find(':');
  const std::string user = m.sender().substr(0, colon);
  const uint32_t device = static_cast<uint32_t>(std::stoul(m.sender().substr(colon + 1)));
  auto plain = d.signal->Decrypt(user, device,
                                 m.pairwise().type() == pbw::PKMSG ? SimCiphertextType::kPreKey : SimCiphertextType::kMessage,
                                 m.pairwise().ciphertext());
  if (!plain.ok()) return "undecryptable: " + plain.error().Text();
  const uint8_t n = static_cast<uint8_t>(plain->back());
  pbw::DevicePlaintext dp;
  if (n < 1 || n > 16 || !dp.ParseFromString(plain->substr(0, plain->size() - n))) return "bad plaintext";
  e2ee::pb::MessageApplication app;
  e2ee::pb::ConsumerApplication ca;
  if (!app.ParseFromString(dp.application().payload()) ||
      !ca.ParseFromString(app.payload().consumerapplication().payload())) {
    return "bad application";
  }
  return ca.payload().content().messagetext().text();
}

class ChatServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.own_second_device = true;
    o.e2ee_friends = {{kFriendID, 2}};
    sim_ = std::move(Simulator::Start(o).value());
    device_ = testing::RegisterTestDevice(*sim_);
    cat_ = sim_->Reg().IssueCAT();
  }
  void TearDown() override {
    if (expect_clean_) EXPECT_EQ(sim_->Violations(), std::vector<std::string>{});
  }
  ChatServer& chat() { return sim_->Chat(); }
  std::unique_ptr<ChatClient> login() {
    auto c = ChatClient::Dial(*sim_);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (!c.ok()) return nullptr;
    auto r = (*c)->Login(device_, cat_);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    EXPECT_TRUE(r.ok() && r->has_loginresult() && r->loginresult().has_success()) << (r.ok() ? r->DebugString() : "");
    return std::move(*c);
  }
  static void ack(ChatClient& c, const std::vector<uint64_t>& ids) {
    Body s;
    s.set_version(1);
    for (uint64_t id : ids) s.mutable_deliveryack()->add_queueids(id);
    ASSERT_FALSE(c.Send(s));
  }

  std::unique_ptr<Simulator> sim_;
  TestDevice device_;
  std::string cat_;
  bool expect_clean_ = true;
};

// Friends' messages wait in the device's queue while it is away, arrive in
// order after the login with the offline flag, then offlineComplete; an
// entry not acknowledged when the connection drops comes again, unchanged,
// on the next connection, and never twice on one; a live message follows.
TEST_F(ChatServerTest, OfflineQueueRedeliveryAndAcknowledgement) {
  for (const char* t : {"one", "two", "three"}) ASSERT_TRUE(chat().Send(kFriendID, 1, "", textApp(t)).ok());
  ASSERT_EQ(chat().Queued(device_.number), 3u);

  auto c = login();
  ASSERT_TRUE(c);
  std::vector<pbw::MessageDelivery> first;
  for (int i = 0; i < 3; ++i) {
    auto s = c->NextOf(Body::kMessageDelivery);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    first.push_back(s->messagedelivery());
    EXPECT_TRUE(s->messagedelivery().offline());
    EXPECT_EQ(s->messagedelivery().chat(), fmt::format("{}@msgr", kFriendID));
    EXPECT_EQ(s->messagedelivery().sender(), fmt::format("{}:1@msgr", kFriendID));
  }
  EXPECT_LT(first[0].queueid(), first[1].queueid());
  EXPECT_LT(first[0].servertimestampms(), first[1].servertimestampms());
  EXPECT_EQ(textOf(device_, first[0]), "one");
  EXPECT_EQ(textOf(device_, first[1]), "two");
  auto done = c->Next();
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(done->has_offlinecomplete()) << done->DebugString();
  EXPECT_EQ(done->offlinecomplete().count(), 3u);

  ack(*c, {first[0].queueid()});
  ASSERT_TRUE(sim_->Chat().WaitQueueEmpty(device_.number, std::chrono::milliseconds(1)) == false);
  c->Abort();
  c.reset();

  // Redelivery: the two unacknowledged entries, byte for byte.
  c = login();
  ASSERT_TRUE(c);
  for (int i = 1; i < 3; ++i) {
    auto s = c->NextOf(Body::kMessageDelivery);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(s->messagedelivery().SerializeAsString(), first[i].SerializeAsString());
  }
  done = c->Next();
  ASSERT_TRUE(done.ok() && done->has_offlinecomplete());
  EXPECT_EQ(done->offlinecomplete().count(), 2u);
  EXPECT_EQ(textOf(device_, first[2]), "three");
  ack(*c, {first[1].queueid(), first[2].queueid()});
  ASSERT_TRUE(chat().WaitQueueEmpty(device_.number));

  // Live: not offline, and decryptable in order.
  ASSERT_TRUE(chat().Send(kFriendID, 2, "", textApp("live")).ok());
  auto live = c->NextOf(Body::kMessageDelivery);
  ASSERT_TRUE(live.ok());
  EXPECT_FALSE(live->messagedelivery().offline());
  EXPECT_EQ(live->messagedelivery().sender(), fmt::format("{}:2@msgr", kFriendID));
  EXPECT_EQ(textOf(device_, live->messagedelivery()), "live");
}

// The login checks in their order, each answered with its code; the ones
// a correct client never causes are violations.
TEST_F(ChatServerTest, LoginChecksAnswerInOrder) {
  expect_clean_ = false;
  TestDevice unregistered{std::move(SimDevice::New(std::to_string(kAccountID), 9).value()), {}, 9};
  unregistered.noise_priv = device_.noise_priv;
  struct Case {
    const char* name;
    std::function<void(e2ee::pb::ClientPayload&, TestDevice*&, std::string& proof_context)> bend;
    uint32_t code;
    bool violation;
  };
  std::string other_cat = "metasim-cat-never-issued";
  const Case cases[] = {
      {"good", [](auto&, auto&, auto&) {}, 0, false},
      {"product", [](auto& p, auto&, auto&) { p.set_product(static_cast<e2ee::pb::ClientPayload::Product>(0)); }, 405,
       true},
      {"app version", [](auto& p, auto&, auto&) { p.mutable_useragent()->mutable_appversion()->set_tertiary(3); }, 405,
       true},
      {"os version set", [](auto& p, auto&, auto&) { p.mutable_useragent()->set_osversion("6.1"); }, 400, true},
      {"passive missing", [](auto& p, auto&, auto&) { p.clear_passive(); }, 400, true},
      {"CAT never issued", [&](auto& p, auto&, auto&) { p.set_fbcat(other_cat); }, 419, true},
      {"another account", [](auto& p, auto&, auto&) { p.set_username(kFriendID); }, 403, true},
      {"never registered", [&](auto& p, auto& d, auto&) { d = &unregistered; p.set_device(9); }, 415, false},
      {"proof over another text", [](auto&, auto&, auto& ctx) { ctx = "corvane-e2ee logon"; }, 418, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const size_t before = sim_->Violations().size();
    auto c = ChatClient::Dial(*sim_);
    ASSERT_TRUE(c.ok());
    TestDevice* d = &device_;
    e2ee::pb::ClientPayload p = testing::GoodPayload(device_, cat_);
    std::string ctx = "corvane-e2ee login";
    tc.bend(p, d, ctx);
    auto h = (*c)->Hello(d->noise_priv);
    ASSERT_TRUE(h.ok()) << h.error().Text();
    pbw::ClientFinish f;
    f.set_clientpayload(p.SerializeAsString());
    f.set_deviceproof(d->signal->Sign(ctx + '\0' + *h).value());
    auto r = (*c)->Finish(f);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_TRUE(r->has_loginresult());
    if (tc.code == 0) {
      EXPECT_TRUE(r->loginresult().has_success());
      EXPECT_EQ(r->loginresult().success().jid(), fmt::format("{}:{}@msgr", kAccountID, device_.number));
    } else {
      ASSERT_TRUE(r->loginresult().has_failure());
      EXPECT_EQ(r->loginresult().failure().code(), tc.code) << r->loginresult().failure().text();
      EXPECT_EQ((*c)->WaitClosed(), 1000);
    }
    EXPECT_EQ(sim_->Violations().size() > before, tc.violation);
  }

  // Expired CAT: 419, no fault of the client's. Removed device: 401. The
  // noise key is the first login's. A forced refusal.
  auto attempt = [&](const e2ee::Key32& noise) {
    auto c = ChatClient::Dial(*sim_).value();
    TestDevice d{nullptr, noise, device_.number};
    auto h = c->Hello(noise).value();
    pbw::ClientFinish f;
    f.set_clientpayload(testing::GoodPayload(d, cat_).SerializeAsString());
    f.set_deviceproof(device_.signal->Sign(std::string("corvane-e2ee login") + '\0' + h).value());
    auto r = c->Finish(f).value();
    return r.loginresult().has_success() ? 0u : r.loginresult().failure().code();
  };
  e2ee::Key32 other_noise = device_.noise_priv;
  other_noise[0] ^= 0x40;
  EXPECT_EQ(attempt(other_noise), 418u);
  chat().RefuseNextLogin(415);
  EXPECT_EQ(attempt(device_.noise_priv), 415u);
  const size_t before = sim_->Violations().size();
  sim_->Reg().ExpireCATs();
  EXPECT_EQ(attempt(device_.noise_priv), 419u);
  cat_ = sim_->Reg().IssueCAT();
  ASSERT_FALSE(chat().LogOut(device_.number));
  EXPECT_EQ(attempt(device_.noise_priv), 401u);
  EXPECT_EQ(sim_->Violations().size(), before);
}

// Each violation a client can commit after the login is caught, recorded
// and answered as the protocol says.
TEST_F(ChatServerTest, ViolationsAreCaughtAndAnswered) {
  expect_clean_ = false;
  struct Case {
    const char* name;
    std::function<void(ChatClient&)> act;
    std::string violation;  // a part of the recorded text
    std::optional<uint32_t> error_code;   // the request's error answer
    std::optional<uint32_t> stream_code;  // or the stream error ending it
  };
  auto upload = [](uint32_t n, uint32_t first_id) {
    Body s;
    for (uint32_t i = 0; i < n; ++i) {
      auto* k = s.mutable_prekeyupload()->add_prekeys();
      k->set_keyid(first_id + i);
      k->set_publickey(std::string(32, '\x09'));
    }
    return s;
  };
  const Case cases[] = {
      {"813 pre-keys in one upload", [&](ChatClient& c) { ASSERT_FALSE(c.Request(upload(813, 1))); },
       "813 pre-keys in one upload", 400, std::nullopt},
      {"pre-key id 0", [&](ChatClient& c) { ASSERT_FALSE(c.Request(upload(1, 0))); }, "pre-key id 0", 400,
       std::nullopt},
      {"acknowledging an unknown queueID",
       [&](ChatClient& c) {
         Body s;
         s.set_version(1);
         s.mutable_deliveryack()->add_queueids(777);
         ASSERT_FALSE(c.Send(s));
         ASSERT_FALSE(c.Request([] { Body p; p.mutable_ping(); return p; }()));
       },
       "queueID 777 is not awaiting acknowledgement", std::nullopt, std::nullopt},
      {"a skipped request id",
       [&](ChatClient& c) {
         Body s;
         s.set_version(1);
         s.set_id(5);
         s.mutable_ping();
         ASSERT_FALSE(c.Send(s));
       },
       "request id 5, want 1", std::nullopt, std::nullopt},
      {"stanza version 2",
       [&](ChatClient& c) {
         Body s;
         s.set_version(2);
         s.set_id(1);
         s.mutable_ping();
         ASSERT_FALSE(c.Send(s));
       },
       "unsupported stanza version 2", std::nullopt, 400},
      {"a server body", [&](ChatClient& c) { Body s; s.set_version(1); s.mutable_offlinecomplete(); ASSERT_FALSE(c.Send(s)); },
       "a body a client never sends", std::nullopt, 400},
      {"a bad chunk flag", [&](ChatClient& c) { ASSERT_FALSE(c.SendEncrypted(std::string("\x02\x08\x01", 3))); },
       "valid flag byte", std::nullopt, 413},
      {"a text message", [&](ChatClient& c) { ASSERT_FALSE(c.SendRaw("hello", false)); }, "a text message",
       std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const size_t before = sim_->Violations().size();
    auto c = login();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->NextOf(Body::kOfflineComplete).ok());
    tc.act(*c);
    if (tc.error_code) {
      auto r = c->Next();
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->error().code(), *tc.error_code) << r->DebugString();
      EXPECT_EQ(r->replyto(), c->LastRequestID());
    }
    if (tc.stream_code) {
      auto r = c->NextOf(Body::kStreamError);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->streamerror().code(), *tc.stream_code);
      EXPECT_EQ(c->WaitClosed(), 1000);
    }
    if (std::string(tc.name) == "a text message") EXPECT_EQ(c->WaitClosed(), 1003);
    for (int i = 0; i < 200 && sim_->Violations().size() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto v = sim_->Violations();
    ASSERT_GT(v.size(), before);
    EXPECT_NE(v[before].find(tc.violation), std::string::npos) << v[before];
  }

  // Before the handshake: a wrong prologue is closed with 1002.
  const size_t before = sim_->Violations().size();
  auto c = ChatClient::Dial(*sim_).value();
  EXPECT_FALSE(c->Hello(device_.noise_priv, std::string("corvane-e2ee\0\x02", 14)).ok());
  EXPECT_EQ(c->WaitClosed(), 1002);
  auto v = sim_->Violations();
  ASSERT_GT(v.size(), before);
  EXPECT_NE(v[before].find("prologue"), std::string::npos);
}

}  // namespace
}  // namespace corvane::metasim
