// The E2EE channel of the account client: ConnectE2EE's steps and failures,
// the event handler's admission and answer, each library event to host
// events (raw first), the rejected registration, and the library's log
// adapter.
#include <gtest/gtest.h>

#include <future>

#include "bridge/client.h"
#include "bridge/capture_sink.h"
#include "bridge/fake_web_client.h"
#include "bridge/wa_logger.h"
#include "e2ee/client/events.h"
#include "e2ee/proto/subprotocol.h"
#include "e2ee/signal_log.h"
#include "e2ee/proto/wa_media_transport.pb.h"
#include "support/fake_clock.h"

namespace corvane::bridge::testing {
namespace {

namespace ec = e2ee::client;
namespace pb = e2ee::pb;

// The library client as ConnectE2EE drives it; raises events on demand.
class FakeE2EE : public E2EEClient {
 public:
  bool IsConnected() const override { return connected; }
  void Disconnect() override {
    ++disconnects;
    connected = false;
  }
  core::Error SetProxyAddress(const std::string& url) override {
    proxy = url;
    return proxy_error;
  }
  core::Error Connect(const core::Context&) override {
    ++connects;
    if (during_connect) during_connect();
    if (connect_error) {
      connected = connected_despite_error;
      return connect_error;
    }
    connected = true;
    return core::Error();
  }
  void SetEventHandler(ec::EventHandler h) override {
    std::lock_guard lk(mu);
    handler = std::move(h);
  }
  std::optional<ec::HandlerResult> Raise(const ec::Event& e) {
    ec::EventHandler h;
    {
      std::lock_guard lk(mu);
      h = handler;
    }
    if (!h) return std::nullopt;
    return h(e);
  }

  std::atomic<bool> connected{false};
  std::atomic<int> connects{0}, disconnects{0};
  std::string proxy;
  core::Error proxy_error, connect_error;
  bool connected_despite_error = false;
  std::function<void()> during_connect;
  std::mutex mu;
  ec::EventHandler handler;  // guarded by mu
};

// The web client with the E2EE preparation and registration. Each prepared
// library client takes the behaviour set in E2EEShared at that moment.
class E2EEWebClient : public FakeWebClient {
 public:
  struct E2EEShared {
    core::Error prepare_error, register_error;
    core::Error proxy_error, connect_error;
    bool connected_despite_error = false;
    std::function<void()> during_connect;
    std::vector<std::shared_ptr<FakeE2EE>> prepared;
    std::shared_ptr<SafeWALogger> walog;
    std::atomic<int> registrations{0};
  };
  E2EEWebClient(std::shared_ptr<Shared> s, std::shared_ptr<E2EEShared> e) : FakeWebClient(s), s_(s), e_(e) {}

  core::Result<std::shared_ptr<E2EEClient>> PrepareE2EEClient(std::shared_ptr<SafeWALogger> log) override {
    if (e_->prepare_error) return e_->prepare_error;
    e_->walog = std::move(log);
    auto c = std::make_shared<FakeE2EE>();
    c->proxy_error = e_->proxy_error;
    c->connect_error = e_->connect_error;
    c->connected_despite_error = e_->connected_despite_error;
    c->during_connect = e_->during_connect;
    e_->prepared.push_back(c);
    return std::shared_ptr<E2EEClient>(c);
  }
  core::Error RegisterE2EE(const core::Context&, int64_t fbid) override {
    ++e_->registrations;
    if (e_->register_error) return e_->register_error;
    s_->device.load()->WithLiveDevice([&](e2ee::Device& d) { d.id = e2ee::JID{std::to_string(fbid), 0, 7, "msgr"}; });
    return core::Error();
  }

 private:
  std::shared_ptr<Shared> s_;
  std::shared_ptr<E2EEShared> e_;
};

class E2EEChannelTest : public ::testing::Test {
 public:
  std::shared_ptr<Client> build(const std::function<void(api::ClientConfig&)>& change = {}) {
    api::ClientConfig cfg;
    cfg.cookies = {{"c_user", "100042"}, {"xs", "x"}};
    cfg.platform = "messenger";
    cfg.deviceDataMode = true;
    cfg.logLevel = "debug";
    cfg.persistDeviceData = [this](const core::Context&, const std::string& data, uint64_t) -> core::Error {
      if (on_persist) on_persist();
      if (persist_error) return persist_error;
      std::lock_guard lk(persisted_mu);
      persisted.push_back(data);
      return core::Error();
    };
    if (change) change(cfg);
    ClientEnvironment env;
    env.log_sink = log_;
    env.clock = clock_;
    env.web_client_factory = [this](WebClientOptions o) -> core::Result<std::unique_ptr<WebClient>> {
      web_->options = o;
      return std::unique_ptr<WebClient>(new E2EEWebClient(web_, e2ee_));
    };
    auto c = Client::NewClient(cfg, std::move(env));
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }
  // A client connected on both channels, its events drained.
  std::shared_ptr<Client> connected() {
    auto c = build();
    EXPECT_TRUE(c->Connect().ok());
    EXPECT_FALSE(c->ConnectE2EE());
    drain(*c);
    return c;
  }
  std::shared_ptr<FakeE2EE> last() { return e2ee_->prepared.empty() ? nullptr : e2ee_->prepared.back(); }
  std::string lastPersisted() {
    std::lock_guard lk(persisted_mu);
    return persisted.empty() ? std::string() : persisted.back();
  }
  size_t persistedCount() {
    std::lock_guard lk(persisted_mu);
    return persisted.size();
  }
  // The queued events as "type data" lines.
  static std::vector<std::string> drain(Client& c) {
    std::vector<std::string> out;
    while (auto e = c.TryNextEvent()) out.push_back(e->type + " " + core::ToJson(e->data));
    return out;
  }
  static std::string rawLine(const ec::Event& e) {
    return R"(raw {"from":"e2ee","type":")" + std::string(e2ee::client::EventKindName(e)) + R"(","data":)" + e2ee::client::EventJSON(e) + "}";
  }

  std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  std::shared_ptr<FakeWebClient::Shared> web_ = std::make_shared<FakeWebClient::Shared>();
  std::shared_ptr<E2EEWebClient::E2EEShared> e2ee_ = std::make_shared<E2EEWebClient::E2EEShared>();
  std::function<void()> on_persist;
  core::Error persist_error;
  std::mutex persisted_mu;
  std::vector<std::string> persisted;  // guarded by persisted_mu
};

TEST_F(E2EEChannelTest, ConnectRegistersCommitsConnectsAndPublishes) {
  auto c = build([](api::ClientConfig& cfg) { cfg.proxy = api::ProxyConfig{"socks5://u:p@127.0.0.1:1080"}; });
  ASSERT_TRUE(c->Connect().ok());
  ASSERT_FALSE(c->ConnectE2EE());
  auto e = last();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->proxy, "socks5://u:p@127.0.0.1:1080");
  EXPECT_TRUE(e->handler) << "the event handler is attached before connecting";
  EXPECT_EQ(e2ee_->registrations.load(), 1);
  EXPECT_NE(lastPersisted().find(R"("jid_user": "100042")"), std::string::npos) << lastPersisted();
  EXPECT_TRUE(c->IsE2EEConnected());
  EXPECT_NE(log_->TextWithoutTime().find("ConnectE2EE: succeeded"), std::string::npos);
  ASSERT_TRUE(e2ee_->walog);

  // Connected: a no-op.
  const size_t commits = persistedCount();
  EXPECT_FALSE(c->ConnectE2EE());
  EXPECT_EQ(e2ee_->prepared.size(), 1u);
  EXPECT_EQ(persistedCount(), commits);
  EXPECT_NE(log_->TextWithoutTime().find("ConnectE2EE: already connected \u2014 no-op"), std::string::npos);

  // A dropped E2EE connection connects again with the registered device:
  // committed once more, not registered again.
  e->connected = false;
  EXPECT_FALSE(c->IsE2EEConnected());
  EXPECT_FALSE(c->ConnectE2EE());
  EXPECT_EQ(e2ee_->prepared.size(), 2u);
  EXPECT_EQ(e2ee_->registrations.load(), 1);
  EXPECT_EQ(persistedCount(), commits + 1);
  EXPECT_TRUE(c->IsE2EEConnected());

  // A disconnect disconnects the published client; the reference stays.
  c->Disconnect();
  EXPECT_FALSE(last()->connected.load());
  EXPECT_FALSE(c->IsE2EEConnected());
  c->Close();
}

TEST_F(E2EEChannelTest, FailuresReportTheirErrorAndLogLine) {
  struct Row {
    std::string name;
    std::function<void(E2EEChannelTest&, Client&)> setup;
    std::string want_error;
    std::string want_log;  // a part of the row's own log line; "" for none
    bool connects = false;     // the library client's connect was attempted
    bool connected_first = true;
  };
  const Row rows[] = {
      {"no session", [](E2EEChannelTest&, Client&) {}, "client not connected", "", false, false},
      {"preparation fails",
       [](E2EEChannelTest& t, Client&) { t.e2ee_->prepare_error = core::Error::New("no device"); }, "no device",
       R"("error":"no device","message":"ConnectE2EE: PrepareE2EEClient failed")"},
      {"proxy refused",
       [](E2EEChannelTest& t, Client&) { t.e2ee_->proxy_error = core::Error::New("bad proxy hunter2"); },
       "E2EE proxy: bad proxy hunter2", R"({"level":"error","message":"ConnectE2EE: profile proxy rejected"})"},
      {"registration fails",
       [](E2EEChannelTest& t, Client&) { t.e2ee_->register_error = core::Error::New("registration refused"); },
       "registration refused", R"("error":"registration refused","message":"ConnectE2EE: RegisterE2EE failed")"},
      {"device commit fails", [](E2EEChannelTest& t, Client&) { t.persist_error = core::Error::New("host refused"); },
       "host refused", ""},
      {"session ends before connecting",
       [](E2EEChannelTest& t, Client& c) { t.on_persist = [&c] { c.BeginClose(); }; },
       "E2EE session closed before connect", ""},
      {"socket connect fails",
       [](E2EEChannelTest& t, Client&) { t.e2ee_->connect_error = core::Error::New("dial refused"); },
       "dial refused", R"("error":"dial refused","message":"ConnectE2EE: socket connect failed")", true},
      {"socket connect fails but reports connected",
       [](E2EEChannelTest& t, Client&) {
         t.e2ee_->connect_error = core::Error::New("half open");
         t.e2ee_->connected_despite_error = true;
       },
       "half open", R"("error":"half open","message":"ConnectE2EE: socket connect failed")", true},
      {"session ends while connecting",
       [](E2EEChannelTest& t, Client& c) { t.e2ee_->during_connect = [&c] { c.Disconnect(); }; },
       "E2EE session closed during connect", "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    log_ = std::make_shared<CaptureSink>();
    e2ee_ = std::make_shared<E2EEWebClient::E2EEShared>();
    persist_error = core::Error();
    on_persist = nullptr;
    auto c = build([&](api::ClientConfig& cfg) {
      if (r.name == "proxy refused") cfg.proxy = api::ProxyConfig{"http://alice:hunter2@proxy.example:3128"};
    });
    if (r.connected_first) {
      ASSERT_TRUE(c->Connect().ok());
    }
    r.setup(*this, *c);
    const size_t commits = persistedCount();
    core::Error err = c->ConnectE2EE();
    EXPECT_EQ(err.Text(), r.want_error);
    const std::string log = log_->TextWithoutTime();
    if (!r.want_log.empty()) {
      EXPECT_NE(log.find(r.want_log), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("ConnectE2EE: succeeded"), std::string::npos);
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    if (r.want_log.empty()) {
      EXPECT_EQ(log.find(R"("level":"error")"), std::string::npos) << log;
    }
    EXPECT_FALSE(c->IsE2EEConnected());
    if (auto e = last()) {
      EXPECT_EQ(e->connects.load(), r.connects ? 1 : 0);
      EXPECT_FALSE(e->connected.load()) << "a client of a failed attempt is not left connected";
      if (r.connects) {
        EXPECT_GE(e->disconnects.load(), 1);
      }
    }
    if (r.name == "device commit fails") {
      EXPECT_EQ(persistedCount(), commits);
    }
    // The attempt mark is cleared on every way out.
    if (c->activeSession()) {
      EXPECT_TRUE(c->beginE2EEConnectionAttempt().ok());
    }
    c->Close();
  }
}

TEST_F(E2EEChannelTest, SecondAttemptWhileOneRunsIsRefused) {
  auto c = build();
  ASSERT_TRUE(c->Connect().ok());
  std::promise<core::Error> inner;
  e2ee_->during_connect = [&] { inner.set_value(c->ConnectE2EE()); };
  EXPECT_FALSE(c->ConnectE2EE());
  EXPECT_EQ(inner.get_future().get().Text(), "E2EE connection already in progress");
  c->Close();
}

TEST_F(E2EEChannelTest, RegisteredDeviceIsCommittedButNotRegisteredAgain) {
  auto c = build();
  ASSERT_TRUE(c->Connect().ok());
  web_->device.load()->WithLiveDevice([](e2ee::Device& d) { d.id = e2ee::JID{"100042", 0, 3, "msgr"}; });
  const size_t commits = persistedCount();
  EXPECT_FALSE(c->ConnectE2EE());
  EXPECT_EQ(e2ee_->registrations.load(), 0);
  EXPECT_EQ(persistedCount(), commits + 1);
  EXPECT_NE(lastPersisted().find(R"("jid_device": 3)"), std::string::npos) << lastPersisted();
  c->Close();
}

// ---- events -------------------------------------------------------------------

pb::WACommon::SubProtocol sub(const google::protobuf::MessageLite& m, int32_t version = 1) {
  auto sp = e2ee::proto::EncodeSubProtocol(m, version);
  return sp.ok() ? *sp : pb::WACommon::SubProtocol();
}

ec::MessengerMessage messenger(const std::function<void(pb::ConsumerApplication&)>& fill) {
  ec::MessengerMessage m;
  m.info.chat = e2ee::JID{"456", 0, 0, "msgr"};
  m.info.sender = e2ee::JID{"123", 0, 0, "msgr"};
  m.info.senderDevice = e2ee::JID{"123", 0, 1, "msgr"};
  m.info.id = "mid.9";
  m.info.timestampMs = 1700000000500;
  pb::ConsumerApplication ca;
  fill(ca);
  m.application = ca;
  return m;
}

TEST_F(E2EEChannelTest, EveryLibraryEventIsRawFirstThenWhatItMeans) {
  const std::string kHead =
      R"({"id":"mid.9","threadId":456,"chatJid":"456@msgr","senderJid":"123@msgr","senderId":123,)";
  struct Row {
    std::string name;
    ec::Event event;
    std::vector<std::string> then;  // the events after the raw one
  };
  ec::Receipt receipt;
  receipt.chat = e2ee::JID{"456", 0, 0, "msgr"};
  receipt.sender = e2ee::JID{"123", 0, 2, "msgr"};
  receipt.messageIDs = {"mid.1", "mid.2"};
  receipt.type = "read";
  ec::Receipt delivery = receipt;
  delivery.type = "";
  delivery.messageIDs = {};

  pb::WAMediaTransport::ImageTransport image;
  auto* in = image.mutable_integral()->mutable_transport();
  in->mutable_integral()->set_directpath("/d");
  in->mutable_integral()->set_mediakey(std::string("\x01\x02", 2));
  in->mutable_integral()->set_filesha256("s");
  in->mutable_integral()->set_fileencsha256("e");
  in->mutable_ancillary()->set_mimetype("image/png");
  in->mutable_ancillary()->set_filelength(10);
  image.mutable_ancillary()->set_width(3);
  image.mutable_ancillary()->set_height(4);

  const Row rows[] = {
      {"connected", ec::Connected{}, {"e2eeConnected null"}},
      {"disconnected", ec::Disconnected{"connection lost"}, {R"(disconnected {"isE2EE":true})"}},
      {"logged out, another code", ec::LoggedOut{403}, {}},
      {"connect failure, another code", ec::ConnectFailure{405, "x"}, {}},
      {"offline sync", ec::OfflineSyncCompleted{3, 0}, {}},
      {"undecryptable", ec::UndecryptableMessage{e2ee::JID{"1", 0, 1, "msgr"}, "mid", "no session"}, {}},
      {"presence", ec::ChatPresence{receipt.chat, receipt.sender, "composing", ""}, {}},
      {"identity", ec::IdentityChanged{receipt.sender}, {}},
      {"device list", ec::DeviceListChanged{receipt.chat}, {}},
      {"read receipt", receipt,
       {R"(e2eeReceipt {"chat":"456@msgr","messageIds":["mid.1","mid.2"],"sender":"123:2@msgr","type":"read"})"}},
      {"delivery receipt", delivery, {R"(e2eeReceipt {"chat":"456@msgr","messageIds":[],"sender":"123:2@msgr","type":""})"}},
      {"text", messenger([](auto& ca) { ca.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("hi"); }),
       {"e2eeMessage " + kHead + R"("text":"hi","timestampMs":1700000000500})"}},
      {"image with caption", messenger([&](auto& ca) {
         auto* im = ca.mutable_payload()->mutable_content()->mutable_imagemessage();
         *im->mutable_image() = sub(image);
         im->mutable_caption()->set_text("look");
       }),
       {"e2eeMessage " + kHead +
        R"("text":"look","timestampMs":1700000000500,"attachments":[{"type":"image","mimeType":"image/png","fileSize":10,"width":3,"height":4,"mediaKey":"AQI=","mediaSha256":"cw==","mediaEncSha256":"ZQ==","directPath":"/d"}]})"}},
      {"image of another version", messenger([&](auto& ca) {
         *ca.mutable_payload()->mutable_content()->mutable_imagemessage()->mutable_image() = sub(image, 2);
       }),
       {"e2eeMessage " + kHead + R"("text":"","timestampMs":1700000000500,"attachments":[{"type":"image"}]})"}},
      {"reaction", messenger([](auto& ca) {
         auto* r = ca.mutable_payload()->mutable_content()->mutable_reactionmessage();
         r->mutable_key()->set_id("mid.1");
         r->set_text("\xe2\x9d\xa4");
       }),
       {"e2eeReaction "
        R"({"chatJid":"456@msgr","messageId":"mid.1","reaction":")" "\xe2\x9d\xa4" R"(","senderId":123,"senderJid":"123@msgr"})"}},
      {"reaction without text", messenger([](auto& ca) {
         ca.mutable_payload()->mutable_content()->mutable_reactionmessage()->mutable_key()->set_id("mid.1");
       }),
       {R"(e2eeReaction {"chatJid":"456@msgr","messageId":"mid.1","reaction":"","senderId":123,"senderJid":"123@msgr"})"}},
      {"edit", messenger([](auto& ca) {
         auto* e = ca.mutable_payload()->mutable_content()->mutable_editmessage();
         e->mutable_key()->set_id("mid.1");
         e->mutable_message()->set_text("fixed <b>");
       }),
       {R"(messageEdit {"messageId":"mid.1","threadId":0,"newText":"fixed \u003cb\u003e","editCount":1,"timestampMs":1700000000500})"}},
      {"edit without key", messenger([](auto& ca) { ca.mutable_payload()->mutable_content()->mutable_editmessage(); }),
       {R"(messageEdit {"messageId":"","threadId":0,"newText":"","editCount":1,"timestampMs":1700000000500})"}},
      {"revoke", messenger([](auto& ca) {
         ca.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key()->set_id("mid.1");
       }),
       {R"(messageUnsend {"isE2EE":true,"messageId":"mid.1","threadId":"456@msgr"})"}},
      {"revoke without id",
       messenger([](auto& ca) { ca.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key(); }), {}},
      {"live location", [] {
         ec::MessengerMessage m = messenger([](auto&) {});
         pb::Armadillo a;
         a.mutable_payload()->mutable_content()->mutable_extendedcontentmessage()->set_targettype(
             pb::WAArmadilloXMA::ExtendedContentMessage::MSG_LOCATION_SHARING_V2);
         m.application = a;
         return ec::Event(m);
       }(),
       {}},
      {"other application", [] {
         ec::MessengerMessage m = messenger([](auto&) {});
         m.application = ec::OtherApplication{"Transport"};
         return ec::Event(m);
       }(),
       {"e2eeMessage " + kHead + R"("text":"","timestampMs":1700000000500})"}},
  };
  auto c = connected();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto result = last()->Raise(r.event);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    EXPECT_TRUE(result->handedOver);
    std::vector<std::string> want{rawLine(r.event)};
    want.insert(want.end(), r.then.begin(), r.then.end());
    EXPECT_EQ(drain(*c), want);
  }
  c->Close();
}

TEST_F(E2EEChannelTest, NoEventGivesANilRawEvent) {
  auto c = connected();
  auto s = c->activeSession();
  EXPECT_TRUE(c->handleE2EEEvent(s, nullptr));
  EXPECT_EQ(drain(*c), std::vector<std::string>{R"(raw {"from":"e2ee","type":"nil","data":null})"});
  c->Close();
}

TEST_F(E2EEChannelTest, RejectedRegistrationIsForgotten) {
  struct Row {
    ec::Event event;
    bool forgets;
  } rows[] = {
      {ec::ConnectFailure{415, ""}, true}, {ec::ConnectFailure{418, ""}, true}, {ec::LoggedOut{401}, true},
      {ec::ConnectFailure{401, ""}, false}, {ec::LoggedOut{415}, false},    {ec::ConnectFailure{403, ""}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(e2ee::client::EventKindName(r.event)) + " " + core::ToJson(r.forgets));
    log_ = std::make_shared<CaptureSink>();
    auto c = connected();
    ASSERT_NE(lastPersisted().find(R"("jid_user":)"), std::string::npos);
    auto result = last()->Raise(r.event);
    ASSERT_TRUE(result && result->ok);
    EXPECT_EQ(drain(*c), std::vector<std::string>{rawLine(r.event)});
    const std::string log = log_->TextWithoutTime();
    if (r.forgets) {
      EXPECT_EQ(lastPersisted().find(R"("jid_user":)"), std::string::npos) << lastPersisted();
      EXPECT_NE(log.find(R"({"level":"warn","err_class":"E2EE_REGISTRATION_REJECTED","message":"e2ee device registration rejected; it will register again on the next start")"),
                std::string::npos)
          << log;
      // The running process keeps its registration.
      EXPECT_TRUE(web_->device.load()->WithLiveDevice([](e2ee::Device& d) { return d.id.has_value(); }));
    } else {
      EXPECT_NE(lastPersisted().find(R"("jid_user":)"), std::string::npos);
      EXPECT_EQ(log.find("E2EE_REGISTRATION"), std::string::npos) << log;
    }
    c->Close();
  }
}

TEST_F(E2EEChannelTest, RegistrationThatCannotBeForgottenIsLogged) {
  auto c = connected();
  persist_error = core::Error::New("host gone");
  last()->Raise(ec::ConnectFailure{415, ""});
  EXPECT_NE(log_->TextWithoutTime().find(R"("err_class":"E2EE_REGISTRATION_FORGET_FAILED","message":"e2ee registration was rejected but could not be forgotten")"),
            std::string::npos)
      << log_->TextWithoutTime();
  c->Close();
}

TEST_F(E2EEChannelTest, EventsOfAnEndedSessionAreSkippedButSucceed) {
  auto c = connected();
  auto e = last();
  c->Disconnect();
  auto result = e->Raise(ec::Connected{});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_FALSE(result->handedOver);
  ASSERT_TRUE(c->Connect().ok());
  result = e->Raise(ec::Connected{});  // the old session's client
  EXPECT_TRUE(result->ok);
  EXPECT_FALSE(result->handedOver);
  EXPECT_TRUE(drain(*c).empty());
  c->Close();
}

TEST_F(E2EEChannelTest, DisconnectWaitsForARunningHandler) {
  auto c = connected();
  // Fill the queue so the next event's emission blocks in the handler.
  for (size_t i = 0; i < kEventQueueCapacity; ++i) last()->Raise(ec::OfflineSyncCompleted{});
  ASSERT_EQ(drain(*c).size(), kEventQueueCapacity);
  for (size_t i = 0; i < kEventQueueCapacity; ++i) last()->Raise(ec::OfflineSyncCompleted{});
  auto blocked = std::async(std::launch::async, [&] { return last()->Raise(ec::Connected{}); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  c->Disconnect();  // releases the blocked emitter and waits for it
  auto result = blocked.get();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_FALSE(result->handedOver) << "its events were never queued";
  c->Close();
}

// ---- the library's log ----------------------------------------------------------

TEST_F(E2EEChannelTest, ConstructionRoutesTheSignalLibraryLogIntoTheClientLog) {
  auto c = build();
  // A level the library does not name is written as debug.
  const std::string text = "session record missing";
  e2ee::SignalLogFunction(99, text.data(), text.size(), nullptr);
  EXPECT_NE(log_->TextWithoutTime().find(
                R"({"level":"debug","caller":"libsignal-protocol-c","message":"session record missing"})"),
            std::string::npos)
      << log_->TextWithoutTime();
  c->Close();
}

TEST(SafeWALoggerTest, WarningsAndErrorsAreClassifiedByTheirFormatText) {
  struct Row {
    std::string_view format;
    bool error;
    std::string_view want;
  } rows[] = {
      {"Node handling took %s for %s", false, "WA_NODE_HANDLER_SLOW"},
      {"Node handling is taking long for %s (started %s ago)", false, "WA_NODE_HANDLER_SLOW"},
      {"Failed to decompress frame: %v", false, "WA_DECODE_FAILED"},
      {"Failed to decode node in frame: %v", false, "WA_DECODE_FAILED"},
      {"Closing handler queue loop in the middle of handling %s", false, "WA_NODE_HANDLER_INTERRUPTED"},
      {"Continuing handling of %s in background as it's taking too long", false, "WA_NODE_HANDLER_BACKGROUND"},
      {"Handler queue is full, message ordering is no longer guaranteed", false, "WA_NODE_QUEUE_FULL"},
      {"Node handling took %s for %s ", false, "WA_WARNING_UNCLASSIFIED"},
      {"Failed to reconnect after 515 code: %v", false, "WA_WARNING_UNCLASSIFIED"},
      {"", false, "WA_WARNING_UNCLASSIFIED"},
      {"Failed to reconnect after 515 code: %v", true, "WA_SOCKET_FAILED"},
      {"Error reconnecting after autoreconnect sleep: %v", true, "WA_SOCKET_FAILED"},
      {"Initial connection failed but reconnecting in background (%v)", true, "WA_SOCKET_FAILED"},
      {"Event handler panicked while handling a %T: %v\n%s", true, "WA_EVENT_HANDLER_PANIC"},
      {"Event handler panicked while handling a %T: %v", true, "WA_ERROR_UNCLASSIFIED"},
      {"Failed to decode node in frame: %v", true, "WA_ERROR_UNCLASSIFIED"},
      {"failed to reconnect after 515 code: %v", true, "WA_ERROR_UNCLASSIFIED"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.error ? ClassifyWAError(r.format) : ClassifyWAWarning(r.format), r.want) << r.format;
  }
}

TEST(SafeWALoggerTest, EntriesCarryNeitherFormatNorArguments) {
  auto sink = std::make_shared<CaptureSink>();
  core::Logger client(sink, core::LogLevel::kDebug);
  auto log = newSafeWALogger(client);
  auto sub = log->Sub("Socket");
  sub->Debug("Sending %s to %s", {"<iq secret>", "123@msgr"});
  sub->Info("Connected to %s", {"wss://secret.example"});
  log->Warn("Weird thing %v happened with %s", {"SECRET-WARN", "123@msgr"});
  log->Warn("Failed to decode node in frame: %v", {"SECRET-DECODE"});
  log->Error("Failed to reconnect after 515 code: %v", {"SECRET-ERR"});
  log->Error("Something else: %v", {"SECRET-OTHER"});
  EXPECT_EQ(sink->Text(),
            R"({"level":"debug","component":"corvane-e2ee","message":"corvane-e2ee debug"})"
            "\n"
            R"({"level":"info","component":"corvane-e2ee","message":"corvane-e2ee info"})"
            "\n"
            R"({"level":"warn","component":"corvane-e2ee","err_class":"WA_WARNING_UNCLASSIFIED","message":"corvane-e2ee warning"})"
            "\n"
            R"({"level":"warn","component":"corvane-e2ee","err_class":"WA_DECODE_FAILED","message":"corvane-e2ee warning"})"
            "\n"
            R"({"level":"error","component":"corvane-e2ee","err_class":"WA_SOCKET_FAILED","message":"corvane-e2ee error"})"
            "\n"
            R"({"level":"error","component":"corvane-e2ee","err_class":"WA_ERROR_UNCLASSIFIED","message":"corvane-e2ee error"})"
            "\n");
  // The client logger's level decides.
  auto quiet_sink = std::make_shared<CaptureSink>();
  auto quiet = newSafeWALogger(core::Logger(quiet_sink, core::LogLevel::kWarn));
  quiet->Debug("x", {});
  quiet->Info("x", {});
  EXPECT_EQ(quiet_sink->Text(), "");
}

}  // namespace
}  // namespace corvane::bridge::testing
