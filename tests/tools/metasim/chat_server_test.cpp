/*
 * Tests the simulator's chat server from outside, through a real websocket client, and from
 * inside, through the simulator's own calls and text commands. The fixture starts a simulator with
 * one friend of two devices and a second device of the account, then registers a test device whose
 * Signal sessions outlive its connections. A typical test logs in, reads up to offlineComplete,
 * acts, and compares the stanzas that come back with what the server recorded. After a test the
 * fixture also requires that the server noted no violation, unless the test has switched that off.
 * Tests read with Next where the order of stanzas matters and with NextOf where others may come
 * between.
 */
#include "metasim/chat_server.h"

#include <gtest/gtest.h>

#include "chat_client.h"
#include "e2ee/keys.h"
#include "e2ee/proto/consumer_application.pb.h"
#include "e2ee/proto/icdc.pb.h"
#include "e2ee/mediacrypto/media_crypto.h"
#include "e2ee/proto/armadillo.pb.h"
#include "e2ee/proto/message_application.pb.h"
#include "e2ee/proto/wa_media_transport.pb.h"
#include "metasim/chat_content.h"
#include "metasim/commands.h"

namespace corvane::metasim {
namespace {

namespace pbw = e2ee::pb::wire;
using testing::ChatClient;
using testing::TestDevice;
using Body = pbw::Stanza;

// The text is serialized twice: the ConsumerApplication becomes opaque bytes inside the
// MessageApplication, next to its own version number. consumerOf undoes the inner step.
e2ee::pb::MessageApplication textApp(const std::string& text) {
  e2ee::pb::ConsumerApplication ca;
  ca.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(text);
  e2ee::pb::MessageApplication app;
  app.mutable_payload()->mutable_consumerapplication()->set_payload(ca.SerializeAsString());
  app.mutable_payload()->mutable_consumerapplication()->set_version(1);
  return app;
}

// The application message a delivery carries, decrypted by the test device
// as the bridge would: pairwise Signal, padding, DevicePlaintext,
// MessageApplication (its DevicePlaintext in `plain`).
std::optional<e2ee::pb::MessageApplication> appOf(TestDevice& d, const pbw::MessageDelivery& m,
                                                  pbw::DevicePlaintext* plain_out = nullptr) {
  // A sender looks like "100:2@msgr": the part before the colon is the user, and stoul reads
  // "2@msgr" up to the first character that is no digit, giving device 2.
  const auto colon = m.sender().find(':');
  const std::string user = m.sender().substr(0, colon);
  const uint32_t device = static_cast<uint32_t>(std::stoul(m.sender().substr(colon + 1)));
  // The type must match, since a pre-key message also sets up the session. Decrypting moves the
  // session forward, so a given ciphertext can be opened only once.
  auto plain = d.signal->Decrypt(user, device,
                                 m.pairwise().type() == pbw::PKMSG ? SimCiphertextType::kPreKey : SimCiphertextType::kMessage,
                                 m.pairwise().ciphertext());
  if (!plain.ok()) {
    ADD_FAILURE() << "undecryptable: " << plain.error().Text();
    return std::nullopt;
  }
  // The last byte tells how many padding bytes to cut: a plaintext ending in 3, 3, 3 loses three.
  // A count outside 1 to 16 fails the condition below before anything is parsed.
  const uint8_t n = static_cast<uint8_t>(plain->back());
  pbw::DevicePlaintext dp;
  e2ee::pb::MessageApplication app;
  if (n < 1 || n > 16 || !dp.ParseFromString(plain->substr(0, plain->size() - n)) || dp.version() != 1 ||
      dp.application().version() != 1 || !app.ParseFromString(dp.application().payload())) {
    ADD_FAILURE() << "bad plaintext";
    return std::nullopt;
  }
  // Handed out only after every check has passed; on failure the caller's object stays as it was.
  if (plain_out) *plain_out = dp;
  return app;
}

e2ee::pb::ConsumerApplication consumerOf(const e2ee::pb::MessageApplication& app) {
  e2ee::pb::ConsumerApplication ca;
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot stand in a
  // function that returns one.
  EXPECT_EQ(app.payload().consumerapplication().version(), 1);
  EXPECT_TRUE(ca.ParseFromString(app.payload().consumerapplication().payload()));
  return ca;
}

std::string textOf(TestDevice& d, const pbw::MessageDelivery& m) {
  auto app = appOf(d, m);
  // A message that cannot be read gives an empty text on top of the failure appOf has recorded, so
  // the caller's comparison fails instead of crashing.
  return app ? consumerOf(*app).payload().content().messagetext().text() : "";
}

class ChatServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    // With the test device registered below, the account has two devices, and the friend has two
    // as well. The directory test counts on both numbers, and on OwnDevice() naming the account's
    // other device.
    o.own_second_device = true;
    o.e2ee_friends = {{kFriendID, 2}};
    sim_ = std::move(Simulator::Start(o).value());
    device_ = testing::RegisterTestDevice(*sim_);
    cat_ = sim_->Reg().IssueCAT();
  }
  void TearDown() override {
    // The list is compared with an empty one instead of testing its size, so that a failure prints
    // the recorded violations.
    if (expect_clean_) {
      EXPECT_EQ(sim_->Violations(), std::vector<std::string>{});
    }
  }
  ChatServer& chat() { return sim_->Chat(); }
  // Opens a new connection for the same device at each call; the keys and Signal sessions stay in
  // device_. The result is null only when dialling fails. After a refused login the client is
  // still returned, with the failure already recorded.
  std::unique_ptr<ChatClient> login() {
    auto c = ChatClient::Dial(*sim_);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (!c.ok()) return nullptr;
    auto r = (*c)->Login(device_, cat_);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    EXPECT_TRUE(r.ok() && r->has_loginresult() && r->loginresult().has_success()) << (r.ok() ? r->DebugString() : "");
    return std::move(*c);
  }
  // An acknowledgement is not a request: it carries a version but no id, gets no answer, and
  // leaves the request counter alone. The ASSERT leaves only this helper, not the calling test.
  static void ack(ChatClient& c, const std::vector<uint64_t>& ids) {
    Body s;
    s.set_version(1);
    for (uint64_t id : ids) s.mutable_deliveryack()->add_queueids(id);
    ASSERT_FALSE(c.Send(s));
  }

  std::unique_ptr<Simulator> sim_;
  TestDevice device_;
  std::string cat_;
  // Cleared by tests that commit violations on purpose; they check the recorded list themselves.
  bool expect_clean_ = true;
  // The id of the latest message a friend command sent, for later commands that quote, edit or
  // react to it.
  std::string last_id_;
};

// Friends' messages wait in the device's queue while it is away, arrive in
// order after the login with the offline flag, then offlineComplete; an
// entry not acknowledged when the connection drops comes again, unchanged,
// on the next connection, and never twice on one; a live message follows.
TEST_F(ChatServerTest, OfflineQueueRedeliveryAndAcknowledgement) {
  for (const char* t : {"one", "two", "three"}) ASSERT_TRUE(chat().Send(kFriendID, 1, "", textApp(t)).ok());
  // No connection exists yet, so the three messages can only be waiting in the queue.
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
  // Strictly rising, so two entries share neither a queueID nor a timestamp even though they were
  // sent in quick succession.
  EXPECT_LT(first[0].queueid(), first[1].queueid());
  EXPECT_LT(first[0].servertimestampms(), first[1].servertimestampms());
  EXPECT_EQ(textOf(device_, first[0]), "one");
  EXPECT_EQ(textOf(device_, first[1]), "two");
  // Next and not NextOf: offlineComplete must follow the third delivery directly, with nothing
  // between them.
  auto done = c->Next();
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(done->has_offlinecomplete()) << done->DebugString();
  EXPECT_EQ(done->offlinecomplete().count(), 3u);

  ack(*c, {first[0].queueid()});
  // One of three entries was acknowledged, so the queue cannot be empty. Whether the
  // acknowledgement took effect shows only after the next login, where two entries must come and
  // not three.
  ASSERT_TRUE(sim_->Chat().WaitQueueEmpty(device_.number, std::chrono::milliseconds(1)) == false);
  // Drops the connection with two entries open. The reset then joins the reader thread before a
  // new client is made.
  c->Abort();
  c.reset();

  // Redelivery: the two unacknowledged entries, byte for byte.
  c = login();
  ASSERT_TRUE(c);
  for (int i = 1; i < 3; ++i) {
    auto s = c->NextOf(Body::kMessageDelivery);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    // Comparing the serialized stanzas covers the queueID, timestamp, offline flag and ciphertext
    // at once. The entry must therefore not have been encrypted again.
    EXPECT_EQ(s->messagedelivery().SerializeAsString(), first[i].SerializeAsString());
  }
  done = c->Next();
  ASSERT_TRUE(done.ok() && done->has_offlinecomplete());
  EXPECT_EQ(done->offlinecomplete().count(), 2u);
  // Decrypted only now, and from the first copy. As the second copy has the same bytes this stands
  // for both, and the session would refuse to open the message twice.
  EXPECT_EQ(textOf(device_, first[2]), "three");
  ack(*c, {first[1].queueid(), first[2].queueid()});
  ASSERT_TRUE(chat().WaitQueueEmpty(device_.number));

  // Live: not offline, and decryptable in order.
  ASSERT_TRUE(chat().Send(kFriendID, 2, "", textApp("live")).ok());
  // Sent by the friend's device 2, whose session with the test device is separate from the one
  // device 1 used above.
  auto live = c->NextOf(Body::kMessageDelivery);
  ASSERT_TRUE(live.ok());
  EXPECT_FALSE(live->messagedelivery().offline());
  EXPECT_EQ(live->messagedelivery().sender(), fmt::format("{}:2@msgr", kFriendID));
  EXPECT_EQ(textOf(device_, live->messagedelivery()), "live");
}

// At most 256 deliveries wait for acknowledgement on a connection; each
// acknowledgement lets one more go, and offlineComplete follows the last
// entry that was queued before the login.
TEST_F(ChatServerTest, TheWindowOfUnacknowledgedDeliveries) {
  // 300 is 256 plus 44: the window fills once, and 44 entries stay behind it.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(chat().Send(kFriendID, 1, "", textApp(std::to_string(i))).ok());
  auto c = login();
  ASSERT_TRUE(c);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 256; ++i) {
    auto s = c->Next();
    // An offlineComplete sent when the window fills, and not after the last entry, would fail
    // here.
    ASSERT_TRUE(s.ok() && s->has_messagedelivery()) << i;
    ids.push_back(s->messagedelivery().queueid());
  }
  // Anything sent beyond the window would come before the answer.
  Body ping;
  ping.mutable_ping();
  ASSERT_FALSE(c->Request(ping));
  auto pong = c->Next();
  ASSERT_TRUE(pong.ok());
  EXPECT_TRUE(pong->has_pong()) << pong->DebugString();
  // Acknowledging 44 entries opens 44 places, just enough for entries 257 to 300. The other 212 of
  // the first batch stay open.
  ack(*c, std::vector<uint64_t>(ids.begin(), ids.begin() + 44));
  for (int i = 0; i < 44; ++i) {
    auto s = c->Next();
    ASSERT_TRUE(s.ok() && s->has_messagedelivery()) << i;
    ids.push_back(s->messagedelivery().queueid());
  }
  auto done = c->Next();
  ASSERT_TRUE(done.ok() && done->has_offlinecomplete()) << done->DebugString();
  // The count covers all 300 entries although they went out in two batches. The set below has 300
  // members only if no queueID came twice.
  EXPECT_EQ(done->offlinecomplete().count(), 300u);
  EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), 300u);
  // The remaining 256 ids, from index 44 to 299, so that each entry is acknowledged exactly once.
  ack(*c, std::vector<uint64_t>(ids.begin() + 44, ids.begin() + 300));
  ASSERT_TRUE(chat().WaitQueueEmpty(device_.number));
}

// The login checks in their order, each answered with its code; the ones
// a correct client never causes are violations.
TEST_F(ChatServerTest, LoginChecksAnswerInOrder) {
  expect_clean_ = false;
  // Has a Signal identity of its own and number 9, but is never given to the registry. Sharing the
  // noise key of device_ leaves the missing registration as the reason for the refusal.
  TestDevice unregistered{std::move(SimDevice::New(std::to_string(kAccountID), 9).value()), {}, 9};
  unregistered.noise_priv = device_.noise_priv;
  struct Case {
    const char* name;
    // The device is passed as a reference to a pointer, so that a case can replace the whole
    // signing device and not just alter it.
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
    // The list grows through the whole test, so each case looks only at whether its own attempt
    // added to it.
    const size_t before = sim_->Violations().size();
    auto c = ChatClient::Dial(*sim_);
    ASSERT_TRUE(c.ok());
    // Payload, device and label are built afresh for each case, so one case's change cannot leak
    // into the next.
    TestDevice* d = &device_;
    e2ee::pb::ClientPayload p = testing::GoodPayload(device_, cat_);
    std::string ctx = "corvane-e2ee login";
    tc.bend(p, d, ctx);
    // Runs after the change because the replaced device also supplies the noise key. The handshake
    // itself succeeds in each case; the refusal comes only as the answer to message 3.
    auto h = (*c)->Hello(d->noise_priv);
    ASSERT_TRUE(h.ok()) << h.error().Text();
    pbw::ClientFinish f;
    f.set_clientpayload(p.SerializeAsString());
    // The same layout as in ChatClient::Login, put together by hand so that the label can be
    // changed. The case named good shows that the two agree.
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
      // A refusal is a full answer followed by a normal websocket closure, 1000, and not a dropped
      // connection.
      EXPECT_EQ((*c)->WaitClosed(), 1000);
    }
    // Compares both ways: a case marked true must add a violation, and one marked false must add
    // none.
    EXPECT_EQ(sim_->Violations().size() > before, tc.violation);
  }

  // Expired CAT: 419, no fault of the client's. Removed device: 401. The
  // noise key is the first login's. A forced refusal.
  auto attempt = [&](const e2ee::Key32& noise) {
    auto c = ChatClient::Dial(*sim_).value();
    // The null Signal party is enough here because GoodPayload reads only the number. The proof
    // below is signed with device_, so the attempts differ only in the noise key and in the
    // server's state.
    TestDevice d{nullptr, noise, device_.number};
    auto h = c->Hello(noise).value();
    pbw::ClientFinish f;
    f.set_clientpayload(testing::GoodPayload(d, cat_).SerializeAsString());
    f.set_deviceproof(device_.signal->Sign(std::string("corvane-e2ee login") + '\0' + h).value());
    auto r = c->Finish(f).value();
    // 0 stands for success, so one number can be compared for either outcome.
    return r.loginresult().has_success() ? 0u : r.loginresult().failure().code();
  };
  e2ee::Key32 other_noise = device_.noise_priv;
  // Flips bit 6 of the first byte. X25519 clears the lowest three bits of that byte, so flipping
  // one of those would give the same key and the login would pass.
  other_noise[0] ^= 0x40;
  EXPECT_EQ(attempt(other_noise), 418u);
  // Holds for one login only: the next attempt gets 419 for its expired CAT and not 415 again.
  chat().RefuseNextLogin(415);
  EXPECT_EQ(attempt(device_.noise_priv), 415u);
  // Counted after the attempt with the wrong noise key, so only the expired CAT and the removed
  // device are held to adding no violation.
  const size_t before = sim_->Violations().size();
  sim_->Reg().ExpireCATs();
  EXPECT_EQ(attempt(device_.noise_priv), 419u);
  // A new CAT is needed before the logout check, or the answer could still be 419 for the expired
  // one.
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
  // Builds n pre-keys with consecutive ids and identical 32-byte keys. upload(813, 1) has ids 1 to
  // 813, so its size is the point; upload(1, 0) has the single id 0.
  auto upload = [](uint32_t n, uint32_t first_id) {
    Body s;
    for (uint32_t i = 0; i < n; ++i) {
      auto* k = s.mutable_prekeyupload()->add_prekeys();
      k->set_keyid(first_id + i);
      k->set_publickey(std::string(32, '\x09'));
    }
    return s;
  };
  // The cases go as far down the client's layers as their violation needs. Request would correct
  // the version and id, so wrong ones go through Send. Send would write a correct chunk flag, so
  // flag 2 goes through SendEncrypted. The text message goes through SendRaw, unencrypted.
  const Case cases[] = {
      {"813 pre-keys in one upload", [&](ChatClient& c) { ASSERT_FALSE(c.Request(upload(813, 1))); },
       "813 pre-keys in one upload", 400, std::nullopt},
      {"pre-key id 0", [&](ChatClient& c) { ASSERT_FALSE(c.Request(upload(1, 0))); }, "pre-key id 0", 400,
       std::nullopt},
      {"acknowledging an unknown queueID",
       [&](ChatClient& c) {
         // An acknowledgement has no id that an error could refer to, so no code is expected and
         // only the record is checked. The ping after it must still go out on the open connection.
         Body s;
         s.set_version(1);
         s.mutable_deliveryack()->add_queueids(777);
         ASSERT_FALSE(c.Send(s));
         ASSERT_FALSE(c.Request([] { Body p; p.mutable_ping(); return p; }()));
       },
       "queueID 777 is not awaiting acknowledgement", std::nullopt, std::nullopt},
      {"a skipped request id",
       [&](ChatClient& c) {
         // Login uses no request ids, so the first request of a connection has to be 1. The
         // client's own counter is bypassed here and stays where it was.
         Body s;
         s.set_version(1);
         s.set_id(5);
         s.mutable_ping();
         ASSERT_FALSE(c.Send(s));
       },
       "request id 5, want 1", std::nullopt, std::nullopt},
      {"stanza version 2",
       [&](ChatClient& c) {
         // The id is the correct one, so the version is the only thing wrong.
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
    // A new connection for each case, because several of them end it and the request ids must
    // start again at 1.
    auto c = login();
    ASSERT_TRUE(c);
    // Reads past the login's own stanzas, so that the next one can only come from the case.
    ASSERT_TRUE(c->NextOf(Body::kOfflineComplete).ok());
    tc.act(*c);
    if (tc.error_code) {
      auto r = c->Next();
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->error().code(), *tc.error_code) << r->DebugString();
      // The error must name the request it answers, not merely arrive after it.
      EXPECT_EQ(r->replyto(), c->LastRequestID());
    }
    // A stream error concerns the whole connection, so the server sends it and then closes with
    // 1000.
    if (tc.stream_code) {
      auto r = c->NextOf(Body::kStreamError);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->streamerror().code(), *tc.stream_code);
      EXPECT_EQ(c->WaitClosed(), 1000);
    }
    // Told apart by name because it is the one case that ends in a close status without a stream
    // error. 1003 is the websocket code for data of a type that is not accepted.
    if (std::string(tc.name) == "a text message") {
      EXPECT_EQ(c->WaitClosed(), 1003);
    }
    // The server records from its own side of the connection, and some cases give no answer to
    // wait for. So the list is polled, up to 200 times 10 ms, or 2 seconds.
    for (int i = 0; i < 200 && sim_->Violations().size() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto v = sim_->Violations();
    ASSERT_GT(v.size(), before);
    // The old size is the index of the first new entry, so this looks at what the case itself
    // caused.
    EXPECT_NE(v[before].find(tc.violation), std::string::npos) << v[before];
  }

  // Before the handshake: a wrong prologue is closed with 1002.
  const size_t before = sim_->Violations().size();
  auto c = ChatClient::Dial(*sim_).value();
  // The length 14 is given because the text holds a zero byte: 12 letters and signs, the zero,
  // then a 2. Hello fails since no message 2 comes, and 1002 is the websocket code for a protocol
  // error.
  EXPECT_FALSE(c->Hello(device_.noise_priv, std::string("corvane-e2ee\0\x02", 14)).ok());
  EXPECT_EQ(c->WaitClosed(), 1002);
  auto v = sim_->Violations();
  ASSERT_GT(v.size(), before);
  EXPECT_NE(v[before].find("prologue"), std::string::npos);
}

// Every kind a friend can send through the command language arrives as a
// Signal message the device decrypts, with the members the bridge reads;
// media carry keys and hashes under which the served object decrypts
// (checked with the E2EE layer's own media decryption).
TEST_F(ChatServerTest, FriendCommandsSendEveryKind) {
  auto c = login();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->NextOf(Body::kOfflineComplete).ok());
  // Runs one command and follows its message to the device: the output must begin with the 7
  // characters "queued ", then the delivery is read, acknowledged and decrypted. On failure it
  // returns an empty application, so the checks after it fail without a crash.
  auto run = [&](const std::string& line) {
    auto out = RunCommand(*sim_, line);
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.empty() ? "" : out[0].substr(0, 7), "queued ") << line << ": " << (out.empty() ? "" : out[0]);
    auto s = c->NextOf(Body::kMessageDelivery);
    EXPECT_TRUE(s.ok()) << line;
    if (!s.ok()) return e2ee::pb::MessageApplication();
    // Acknowledged at once, so the many deliveries of this test do not pile up in the window.
    ack(*c, {s->messagedelivery().queueid()});
    last_id_ = s->messagedelivery().messageid();
    return appOf(device_, s->messagedelivery()).value_or(e2ee::pb::MessageApplication());
  };
  // The transport argument is an empty message that only selects the type to parse, as each kind
  // of media has its own. It is taken by value and filled here.
  auto media = [&](const e2ee::pb::WACommon::SubProtocol& sub, auto transport, e2ee::mediacrypto::MediaType type) {
    EXPECT_EQ(sub.version(), 1);
    EXPECT_TRUE(transport.ParseFromString(sub.payload()));
    const auto& in = transport.integral().transport().integral();
    // The path is an 8-character prefix and a 32-character object id. The part from index 8 is the
    // key to the stored object and must also equal the objectID in the ancillary data.
    ASSERT_EQ(in.directpath().size(), 40u);
    auto file = sim_->Chat().Media(in.directpath().substr(8));
    ASSERT_TRUE(file);
    EXPECT_EQ(transport.integral().transport().ancillary().objectid(), in.directpath().substr(8));
    // Two hashes, one of the decrypted file and one of the encrypted object. DecryptMedia gets
    // both, so a wrong hash shows as an error and not as wrong bytes.
    e2ee::mediacrypto::Hash32 plain{}, enc{};
    std::copy_n(in.filesha256().begin(), 32, plain.begin());
    std::copy_n(in.fileencsha256().begin(), 32, enc.begin());
    auto out = e2ee::mediacrypto::DecryptMedia(
        {reinterpret_cast<const uint8_t*>(file->data()), file->size()},
        {reinterpret_cast<const uint8_t*>(in.mediakey().data()), in.mediakey().size()}, type, plain, enc, 1 << 20);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    // The announced length is that of the decrypted file, not of the stored object, which is
    // longer through encryption.
    EXPECT_EQ(out->size(), transport.integral().transport().ancillary().filelength());
  };
  namespace mt = e2ee::pb::WAMediaTransport;
  using e2ee::mediacrypto::MediaType;

  auto text = consumerOf(run("e2ee text hello there")).payload().content().messagetext();
  EXPECT_EQ(text.text(), "hello there");
  // Copied, because the next run overwrites last_id_ while the commands below all refer to this
  // first message.
  const std::string first = last_id_;
  auto reply = run("e2ee reply " + first + " quoting");
  EXPECT_EQ(reply.metadata().quotedmessage().stanzaid(), first);
  EXPECT_EQ(reply.metadata().quotedmessage().participant(), fmt::format("{}@msgr", kFriendID));
  auto mention = consumerOf(run("e2ee mention 100000000000001 hi @Fiona")).payload().content().messagetext();
  EXPECT_EQ(mention.mentionedjid(0), "100000000000001@msgr");
  auto react = consumerOf(run("e2ee react " + first + " 👍")).payload().content().reactionmessage();
  EXPECT_EQ(react.text(), "👍");
  EXPECT_EQ(react.key().id(), first);
  // The key is written from the sender's view: the friend reacts to a message the friend sent, so
  // it is true although the test device received it.
  EXPECT_TRUE(react.key().fromme());
  auto edit = consumerOf(run("e2ee edit " + first + " changed")).payload().content().editmessage();
  EXPECT_EQ(edit.message().text(), "changed");
  EXPECT_EQ(edit.key().id(), first);
  auto revoke = consumerOf(run("e2ee unsend " + first)).payload().applicationdata().revoke();
  EXPECT_EQ(revoke.key().id(), first);
  // Called directly and not through run, which would expect "queued " and wait for a delivery. The
  // friend has sent no message with id 123.
  EXPECT_EQ(RunCommand(*sim_, "e2ee edit 123 nope")[0].substr(0, 6), "error:");

  auto image = consumerOf(run("e2ee image 3000 a caption")).payload().content().imagemessage();
  EXPECT_EQ(image.caption().text(), "a caption");
  media(image.image(), mt::ImageTransport(), MediaType::kImage);
  media(consumerOf(run("e2ee video")).payload().content().videomessage().video(), mt::VideoTransport(), MediaType::kVideo);
  auto voice = consumerOf(run("e2ee voice 500")).payload().content().audiomessage();
  EXPECT_TRUE(voice.ptt());
  media(voice.audio(), mt::AudioTransport(), MediaType::kAudio);
  auto doc = consumerOf(run("e2ee document 700 report.pdf")).payload().content().documentmessage();
  EXPECT_EQ(doc.filename(), "report.pdf");
  media(doc.document(), mt::DocumentTransport(), MediaType::kDocument);
  // Stickers have a transport type of their own but are decrypted with the image media type.
  media(consumerOf(run("e2ee sticker")).payload().content().stickermessage().sticker(), mt::StickerTransport(),
        MediaType::kImage);
  auto loc = consumerOf(run("e2ee location 48.5 -3.25 The harbour")).payload().content().locationmessage();
  // 48.5 has an exact binary form, so comparing for equality is sound here.
  EXPECT_EQ(loc.location().degreeslatitude(), 48.5);
  EXPECT_EQ(loc.location().name(), "The harbour");
  EXPECT_EQ(loc.address(), "The harbour");
  auto link = consumerOf(run("e2ee link https://example.org/a Example")).payload().content().extendedtextmessage();
  EXPECT_EQ(link.matchedtext(), "https://example.org/a");
  EXPECT_EQ(link.title(), "Example");

  // The counterpart of consumerOf for the other branch of the payload: the Armadillo bytes are
  // versioned and parsed separately, and the extended content is returned.
  auto armadillo = [&](const std::string& line) {
    auto app = run(line);
    e2ee::pb::Armadillo a;
    EXPECT_EQ(app.payload().armadillo().version(), 1);
    EXPECT_TRUE(a.ParseFromString(app.payload().armadillo().payload()));
    return a.payload().content().extendedcontentmessage();
  };
  EXPECT_EQ(armadillo("e2ee live-location Sharing").targettype(), 2003);
  // The target is percent-encoded inside the redirect link: "://" becomes %3A%2F%2F and "?y=1"
  // becomes %3Fy%3D1. Without that, its own query could be mistaken for parameters of the
  // redirect, such as the h that follows.
  auto cta = armadillo("e2ee cta https://example.org/x?y=1 A link");
  EXPECT_EQ(cta.ctas(0).actionurl(), "https://l.facebook.com/l.php?u=https%3A%2F%2Fexample.org%2Fx%3Fy%3D1&h=AT0metasim");

  // A group: the first message carries the sender key distribution.
  EXPECT_EQ(RunCommand(*sim_, "e2ee group 77@g.msgr 100000000000002")[0], "group 77@g.msgr with 1 friends");
  for (const char* t : {"to the group", "again"}) {
    ASSERT_EQ(RunCommand(*sim_, std::string("e2ee group-text 77@g.msgr ") + t)[0].substr(0, 7), "queued ");
    auto s = c->NextOf(Body::kMessageDelivery);
    ASSERT_TRUE(s.ok());
    const auto& m = s->messagedelivery();
    EXPECT_EQ(m.chat(), "77@g.msgr");
    const std::string sender = fmt::format("{}", kFriendID);
    // A group delivery can have two parts: a pairwise one that brings the sender key to this
    // device, and the group ciphertext. The pairwise part must be processed first, because
    // GroupDecrypt needs that key.
    if (m.has_pairwise()) {
      pbw::DevicePlaintext dist;
      auto plain = device_.signal->Decrypt(sender, 1, m.pairwise().type() == pbw::PKMSG ? SimCiphertextType::kPreKey
                                                                                        : SimCiphertextType::kMessage,
                                           m.pairwise().ciphertext());
      ASSERT_TRUE(plain.ok());
      ASSERT_TRUE(dist.ParseFromString(plain->substr(0, plain->size() - static_cast<uint8_t>(plain->back()))));
      // The pairwise part carries the key alone; the text travels only in the group ciphertext.
      ASSERT_FALSE(dist.has_application());
      ASSERT_FALSE(device_.signal->ProcessSenderKeyDistribution("77@g.msgr", sender, 1, dist.senderkeydistribution()));
    } else {
      // Fails if the first message comes without a distribution, since the loop's text is then
      // still "to the group".
      EXPECT_STREQ(t, "again");  // only the first carries the distribution
    }
    auto g = device_.signal->GroupDecrypt("77@g.msgr", sender, 1, m.groupciphertext());
    ASSERT_TRUE(g.ok()) << g.error().Text();
    pbw::DevicePlaintext gp;
    // Group plaintext is padded like the pairwise kind, with the length in its last byte.
    ASSERT_TRUE(gp.ParseFromString(g->substr(0, g->size() - static_cast<uint8_t>(g->back()))));
    e2ee::pb::MessageApplication app;
    ASSERT_TRUE(app.ParseFromString(gp.application().payload()));
    EXPECT_EQ(consumerOf(app).payload().content().messagetext().text(), t);
    ack(*c, {m.queueid()});
  }
}

// The directory and the client's own sends: signed device lists, bundles
// consuming one-time pre-keys, pre-key upload, count and the low notice;
// a send must name exactly the devices concerned (else 409 with the
// lists), reaches the simulated devices decrypted, and is idempotent;
// receipts and presence travel both ways.
TEST_F(ChatServerTest, DirectorySendsReceiptsAndPresence) {
  auto c = login();
  ASSERT_TRUE(c);
  auto first = c->NextOf(Body::kOfflineComplete);
  ASSERT_TRUE(first.ok());
  // Sends a request and returns its answer, passing over stanzas without a replyTo. Whatever it
  // passes over is gone, so a push that a test wants must be read before the next call. A failed
  // read gives an empty body.
  auto request = [&](Body s) {
    EXPECT_FALSE(c->Request(std::move(s)));
    // Pushes may come first.
    auto r = c->Next();
    while (r.ok() && !r->has_replyto()) r = c->Next();
    EXPECT_TRUE(r.ok()) << r.error().Text();
    EXPECT_TRUE(!r.ok() || r->replyto() == c->LastRequestID());
    return r.ok() ? *r : Body();
  };

  // Pre-keys: 100 uploaded; a bundle for a new sender takes one, and the
  // count under 100 is pushed.
  Body up;
  std::vector<SimBundle> unused;
  for (uint32_t i = 1; i <= 100; ++i) {
    auto* k = up.mutable_prekeyupload()->add_prekeys();
    // The keys are filed under ids 1 to 100 regardless of the bundle's own pre-key id. That is
    // enough here because the server only counts and hands them out; the message encrypted with
    // one is never decrypted.
    k->set_keyid(i);
    k->set_publickey(device_.signal->OwnBundle(true).pre_key->second);
  }
  EXPECT_EQ(request(up).prekeycount().count(), 100u);
  ASSERT_TRUE(chat().Send(kFriendID, 1, "", textApp("uses a one-time key")).ok());
  // NextOf, because the delivery of the message just sent can come before the notice. One of 100
  // keys was used, hence 99, and the query below must agree with the pushed number.
  auto low = c->NextOf(Body::kPreKeyLow);
  ASSERT_TRUE(low.ok());
  EXPECT_EQ(low->prekeylow().count(), 99u);
  Body count;
  count.mutable_prekeycountquery();
  EXPECT_EQ(request(count).prekeycount().count(), 99u);

  // Device lists: the friend's two devices and the account's, each list
  // signed by one of its devices.
  Body lists;
  lists.mutable_devicelistquery()->add_users(fmt::format("{}@msgr", kFriendID));
  lists.mutable_devicelistquery()->add_users(fmt::format("{}@msgr", kAccountID));
  // A user the server does not know. It is left out of the answer without an error, so three
  // queries give two lists.
  lists.mutable_devicelistquery()->add_users("5@msgr");
  auto got = request(lists);
  ASSERT_EQ(got.devicelists().users_size(), 2);
  for (const auto& u : got.devicelists().users()) {
    SCOPED_TRACE(u.user());
    // The friend's two devices in one list, and in the other the test device with the account's
    // second one.
    EXPECT_EQ(u.devices_size(), 2);
    e2ee::pb::SignedICDCIdentityList sl;
    e2ee::pb::ICDCIdentityList l;
    ASSERT_TRUE(sl.ParseFromString(u.signedlist()) && l.ParseFromString(sl.details()));
    // The list names its signer by index, and that device's identity key checks the signature. The
    // signature covers the details bytes as received, so they are passed on untouched.
    const std::string& signer = l.devices(l.signingdeviceindex());
    e2ee::Key32 k{};
    e2ee::Signature64 sig{};
    std::copy_n(signer.begin(), 32, k.begin());
    std::copy_n(sl.signature().begin(), 64, sig.begin());
    EXPECT_TRUE(e2ee::VerifyXEdDSA(k, {reinterpret_cast<const uint8_t*>(sl.details().data()), sl.details().size()}, sig));
    for (const auto& d : u.devices()) {
      // The plain device entries are not signed themselves, so each identity key must also be
      // found in the signed list.
      EXPECT_NE(std::find(l.devices().begin(), l.devices().end(), d.identitykey()), l.devices().end());
    }
  }

  // Bundles, then a send to the friend's devices and the own second one.
  const std::vector<std::string> targets = {fmt::format("{}:1@msgr", kFriendID), fmt::format("{}:2@msgr", kFriendID),
                                            fmt::format("{}:{}@msgr", kAccountID, chat().OwnDevice())};
  Body bq;
  for (const auto& t : targets) bq.mutable_bundlequery()->add_devices(t);
  auto bundles = request(bq);
  ASSERT_EQ(bundles.bundles().bundles_size(), 3);
  // Each bundle is turned into the form SimDevice takes and starts a session. Encrypt in sendOf
  // needs these sessions, so this has to come before the first send.
  for (const auto& b : bundles.bundles().bundles()) {
    EXPECT_TRUE(b.has_prekey()) << b.device();
    SimBundle sb;
    sb.registration_id = b.registrationid();
    sb.identity = b.identitykey();
    sb.signed_pre_key_id = b.signedprekey().keyid();
    sb.signed_pre_key = b.signedprekey().publickey();
    sb.signed_pre_key_signature = b.signedprekey().signature();
    sb.pre_key = std::make_pair(b.prekey().keyid(), b.prekey().publickey());
    const auto colon = b.device().find(':');
    const uint32_t n = static_cast<uint32_t>(std::stoul(b.device().substr(colon + 1)));
    ASSERT_FALSE(device_.signal->BuildSession(b.device().substr(0, colon), n, sb)) << b.device();
  }
  // Addresses the first count targets: 2 leaves out the account's own second device, 3 is
  // complete. Each call encrypts afresh, so two sends with the same id have different ciphertexts,
  // and only the id can mark the second as a repeat.
  auto sendOf = [&](const std::string& id, size_t count) {
    Body s;
    auto* m = s.mutable_messagesend();
    m->set_messageid(id);
    m->set_chat(fmt::format("{}@msgr", kFriendID));
    for (size_t i = 0; i < count; ++i) {
      const auto colon = targets[i].find(':');
      const uint32_t n = static_cast<uint32_t>(std::stoul(targets[i].substr(colon + 1)));
      pbw::DevicePlaintext dp;
      dp.set_version(1);
      dp.mutable_application()->set_payload(textApp("from the bridge").SerializeAsString());
      dp.mutable_application()->set_version(1);
      // Index 2 is the account's own device. It gets the message as a copy and cannot tell from
      // the sender which chat it belongs to, so the destination says so.
      if (i == 2) dp.set_destination(m->chat());
      // Three padding bytes of value 3, the form appOf strips on the receiving side.
      auto ct = device_.signal->Encrypt(targets[i].substr(0, colon), n, dp.SerializeAsString() + std::string(3, '\3'));
      EXPECT_TRUE(ct.ok());
      auto* p = m->add_participants();
      p->set_device(targets[i]);
      p->set_type(ct->first == SimCiphertextType::kPreKey ? pbw::PKMSG : pbw::MSG);
      p->set_ciphertext(ct->second);
    }
    return s;
  };
  auto stale = request(sendOf("41", 2));
  EXPECT_EQ(stale.error().code(), 409u);
  // One list for the friend and one for the account, so the client can correct its targets from
  // the answer. The empty SendsSeen below shows that a refused send reaches none of the devices it
  // did name.
  EXPECT_EQ(stale.error().devicelists_size(), 2);
  EXPECT_TRUE(chat().SendsSeen().empty());
  auto ok = request(sendOf("42", 3));
  ASSERT_TRUE(ok.has_messagesendresult()) << ok.DebugString();
  auto seen = chat().SendsSeen();
  // One entry for each recipient device, not one for each message.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.message_id, "42");
    EXPECT_EQ(s.server_timestamp_ms, ok.messagesendresult().servertimestampms());
    EXPECT_EQ(s.destination, s.recipient == targets[2] ? fmt::format("{}@msgr", kFriendID) : "");
    e2ee::pb::MessageApplication app;
    ASSERT_TRUE(app.ParseFromString(s.application));
    EXPECT_EQ(consumerOf(app).payload().content().messagetext().text(), "from the bridge");
  }
  // The repeat gets the first send's timestamp and adds no entry to the three already seen, so it
  // was not delivered again.
  auto again = request(sendOf("42", 3));
  EXPECT_EQ(again.messagesendresult().servertimestampms(), ok.messagesendresult().servertimestampms());
  EXPECT_EQ(chat().SendsSeen().size(), 3u);

  // Stalled: the send is delivered but never answered; what follows is.
  EXPECT_EQ(RunCommand(*sim_, "e2ee stall on")[0], "stalling message sends on");
  // Sent without the request helper, which would wait for an answer that does not come.
  ASSERT_FALSE(c->Request(sendOf("43", 3)));
  const uint64_t stalled = c->LastRequestID();
  Body probe;
  probe.mutable_ping();
  auto answer = request(probe);
  EXPECT_TRUE(answer.has_pong()) << answer.DebugString();
  EXPECT_NE(answer.replyto(), stalled);
  // Three entries from message 42 and three from 43: the stalled send was delivered even though
  // its answer is held back.
  EXPECT_EQ(chat().SendsSeen().size(), 6u);
  RunCommand(*sim_, "e2ee stall off");

  // Receipts both ways.
  ASSERT_FALSE(chat().Receipt(kFriendID, {"42"}, "read"));
  auto receipt = c->NextOf(Body::kReceiptDelivery);
  ASSERT_TRUE(receipt.ok());
  EXPECT_EQ(receipt->receiptdelivery().type(), "read");
  EXPECT_EQ(receipt->receiptdelivery().messageids(0), "42");
  EXPECT_EQ(receipt->receiptdelivery().senderdevice(), fmt::format("{}:1@msgr", kFriendID));
  // Receipts have a queueID like messages and are acknowledged in the same way.
  ack(*c, {receipt->receiptdelivery().queueid()});
  Body rs;
  rs.mutable_receiptsend()->set_chat(fmt::format("{}@msgr", kFriendID));
  rs.mutable_receiptsend()->add_messageids("7000000000000000001");
  rs.mutable_receiptsend()->set_type("delivery");
  // A receipt from the client is a request and gets an ok, unlike the presence below, which is
  // sent without an id.
  EXPECT_TRUE(request(rs).has_ok());
  ASSERT_EQ(chat().ReceiptsSeen().size(), 1u);
  EXPECT_EQ(chat().ReceiptsSeen()[0].type, "delivery");

  // Presence both ways.
  ASSERT_FALSE(chat().Presence(kFriendID, "composing", "audio"));
  auto typing = c->NextOf(Body::kChatPresenceDelivery);
  ASSERT_TRUE(typing.ok());
  EXPECT_EQ(typing->chatpresencedelivery().media(), "audio");
  Body cp;
  cp.set_version(1);
  cp.mutable_chatpresence()->set_chat(fmt::format("{}@msgr", kFriendID));
  cp.mutable_chatpresence()->set_state("paused");
  cp.mutable_chatpresence()->set_media("");
  // Presence gets no answer, so nothing shows when the server has handled it. The ping that
  // follows serves as the mark: once its pong is here, the stanza before it has been processed.
  ASSERT_FALSE(c->Send(cp));
  Body ping;
  ping.mutable_ping();
  EXPECT_TRUE(request(ping).has_pong());
  EXPECT_EQ(chat().PresenceSeen(), std::vector<std::string>{fmt::format("{}@msgr paused ", kFriendID)});
}

// One requesting account gets at most 64 one-time pre-keys of a device a
// day; later bundles come without one, so a hostile account cannot drain
// them.
TEST_F(ChatServerTest, OneTimePreKeysAreRationedPerAccount) {
  auto c = login();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->NextOf(Body::kOfflineComplete).ok());
  std::set<uint32_t> ids;
  // 65 requests, one more than the ration: those with i from 0 to 63 must bring a pre-key, and the
  // last, with i at 64, must still bring a bundle but without one.
  for (int i = 0; i < 65; ++i) {
    Body q;
    q.mutable_bundlequery()->add_devices(fmt::format("{}:1@msgr", kFriendID));
    ASSERT_FALSE(c->Request(q));
    auto r = c->Next();
    ASSERT_TRUE(r.ok() && r->bundles().bundles_size() == 1) << i;
    const auto& b = r->bundles().bundles(0);
    EXPECT_EQ(b.has_prekey(), i < 64) << i;
    if (b.has_prekey()) {
      // The insertion reports false when the id is already in the set, so a pre-key given to two
      // bundles is caught.
      EXPECT_TRUE(ids.insert(b.prekey().keyid()).second) << "handed out twice: " << b.prekey().keyid();
    }
  }
}

// A retry receipt makes the simulated sender send the message again on a
// fresh session (a pre-key message the device can decrypt without the
// first copy), at most twice per message and device.
TEST_F(ChatServerTest, ARetryReceiptBringsAFreshCopy) {
  auto c = login();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->NextOf(Body::kOfflineComplete).ok());
  // Kept for its id and timestamp, which the retry receipts name and the new copies must repeat.
  auto sent = chat().Send(kFriendID, 1, "", textApp("say again"));
  ASSERT_TRUE(sent.ok());
  auto lost = c->NextOf(Body::kMessageDelivery);  // not decrypted: as if it failed
  ASSERT_TRUE(lost.ok());
  ack(*c, {lost->messagedelivery().queueid()});
  // Asks one sending device for the message again. The receipt names that device, the message, the
  // number of the attempt and the registration id of the device asking.
  auto retry = [&](uint32_t count) {
    Body r;
    auto* rs = r.mutable_receiptsend();
    rs->set_chat(fmt::format("{}@msgr", kFriendID));
    rs->add_messageids(sent->message_id);
    rs->set_type("retry");
    rs->set_to(fmt::format("{}:1@msgr", kFriendID));
    rs->set_retrycount(count);
    rs->set_registrationid(device_.signal->RegistrationID());
    ASSERT_FALSE(c->Request(r));
  };
  for (uint32_t n = 1; n <= 2; ++n) {
    retry(n);
    // The copy has to come before the ok. If the ok came first, NextOf would drop it and the Next
    // further down would find no answer.
    auto again = c->NextOf(Body::kMessageDelivery);
    ASSERT_TRUE(again.ok());
    const auto& m = again->messagedelivery();
    EXPECT_EQ(m.messageid(), sent->message_id);
    // Id and timestamp are those of the first sending, so a client can recognize the same message;
    // only the encryption is new.
    EXPECT_EQ(m.servertimestampms(), sent->server_timestamp_ms);
    EXPECT_EQ(m.pairwise().type(), pbw::PKMSG);
    if (n == 1) {
      // The lost first delivery is never decrypted in this test, so this succeeds only if the copy
      // stands on its own session.
      EXPECT_EQ(textOf(device_, m), "say again");
    }
    ack(*c, {m.queueid()});
    auto answered = c->Next();
    ASSERT_TRUE(answered.ok());
    EXPECT_TRUE(answered->has_ok()) << answered->DebugString();
  }
  // The third receipt for this message. It is answered with ok like the others, but no copy may go
  // out for it.
  retry(2);
  auto ok = c->Next();
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->has_ok()) << ok->DebugString();
  // The ping gives a fixed point to read up to: a third copy sent for the receipt would arrive
  // before the pong.
  Body ping;
  ping.mutable_ping();
  ASSERT_FALSE(c->Request(ping));
  auto next = c->Next();
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->has_pong()) << "a third copy came: " << next->DebugString();
}

// The faults commands order: a newer connection replaces the older one
// (409), a stream error (515) ends every connection, a logout is 401.
TEST_F(ChatServerTest, StreamFaults) {
  auto a = login();
  ASSERT_TRUE(a);
  // Logs in with the same device while the first connection is still open, which is what makes the
  // server replace it.
  auto b = login();
  ASSERT_TRUE(b);
  auto replaced = a->NextOf(Body::kStreamError);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->streamerror().code(), 409u);
  EXPECT_EQ(a->WaitClosed(), 1000);
  // The count of 1 also shows that the replaced connection has left the server's list.
  EXPECT_EQ(RunCommand(*sim_, "e2ee stream-error 515")[0], "stream error 515 on 1 connections");
  auto restart = b->NextOf(Body::kStreamError);
  ASSERT_TRUE(restart.ok());
  EXPECT_EQ(restart->streamerror().code(), 515u);
  // A stream error ends connections but leaves the registration alone, so the device can log in
  // again. After the logout below it could not.
  auto c = login();
  ASSERT_TRUE(c);
  EXPECT_EQ(RunCommand(*sim_, fmt::format("e2ee logout {}", device_.number))[0],
            fmt::format("device {} logged out", device_.number));
  auto out = c->NextOf(Body::kStreamError);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->streamerror().code(), 401u);
  const auto status = RunCommand(*sim_, "e2ee status");
  // The removed device keeps its line in the status, with an empty queue and no pre-keys; this
  // test uploads none and sends it no messages.
  EXPECT_NE(std::find(status.begin(), status.end(),
                      fmt::format("device {}:{}@msgr: 0 queued, 0 pre-keys, removed", kAccountID, device_.number)),
            status.end())
      << fmt::format("{}", fmt::join(status, "\n"));
}

}  // namespace
}  // namespace corvane::metasim
