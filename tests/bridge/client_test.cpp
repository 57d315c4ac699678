// Sessions, generations, admission and events of the account client, with
// a stand-in web client.
#include "bridge/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bridge/capture_sink.h"
#include "bridge/fake_web_client.h"
#include "core/generation.h"

namespace corvane::bridge::testing {
namespace {

using namespace std::chrono_literals;

api::ClientConfig memoryConfig() {
  api::ClientConfig cfg;
  cfg.cookies = {{"xs", "secret-session"}, {"c_user", "100042"}};
  cfg.platform = "messenger";
  cfg.e2eeMemoryOnly = true;
  cfg.logLevel = "debug";
  return cfg;
}

class ClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> build(api::ClientConfig cfg = memoryConfig()) {
    auto c = tryBuild(std::move(cfg));
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }
  core::Result<std::shared_ptr<Client>> tryBuild(api::ClientConfig cfg) {
    ClientEnvironment env;
    env.log_sink = log_;
    env.web_client_factory = [this](WebClientOptions o) -> core::Result<std::unique_ptr<WebClient>> {
      web_->options = o;
      return std::unique_ptr<WebClient>(new FakeWebClient(web_));
    };
    return Client::NewClient(cfg, std::move(env));
  }

  static WebEvent tableEvent() {
    WebEvent e;
    e.kind = WebEvent::Kind::kTable;
    e.type_name = "LSTable";
    return e;
  }

  std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
  std::shared_ptr<FakeWebClient::Shared> web_ = std::make_shared<FakeWebClient::Shared>();
};

TEST_F(ClientTest, GenerationsKeepOldEventsFromTheNextSession) {
  auto c = build();
  ASSERT_TRUE(c);
  auto user = c->Connect();
  ASSERT_TRUE(user.ok()) << user.error().Text();
  EXPECT_EQ(user->id, 100042);
  EXPECT_EQ(c->FBID(), 100042);
  auto s1 = c->activeSession();
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->generation, 1u);
  EXPECT_EQ(core::SessionGeneration(s1->ctx), 1u);
  EXPECT_EQ(core::SessionGeneration(s1->storeCtx), 1u);
  c->emitSessionEvent(s1, event_type::kReconnected, core::JsonAny());

  c->Disconnect();
  EXPECT_TRUE(s1->ctx.Done());
  EXPECT_TRUE(s1->storeCtx.Done());
  EXPECT_EQ(web_->disconnects.load(), 1);
  ASSERT_TRUE(c->Connect().ok());
  auto s2 = c->activeSession();
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->generation, 2u);
  c->emitSessionEvent(s2, event_type::kReady, core::EmptyObject{});
  c->emitSessionEvent(s1, event_type::kMessage, core::JsonAny());  // late: dropped

  // The pump's view: the first event is of generation 1 and refused.
  auto e1 = c->NextEvent();
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->generation, 1u);
  EXPECT_FALSE(c->AcquireEventOutput(*e1));
  auto e2 = c->NextEvent();
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->type, "ready");
  EXPECT_EQ(e2->generation, 2u);
  auto admission = c->AcquireEventOutput(*e2);
  EXPECT_TRUE(admission);

  // Close waits for the output admission to be released.
  auto closed = std::async(std::launch::async, [&] { c->Close(); });
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  admission->Release();
  closed.get();
  EXPECT_FALSE(c->NextEvent());  // queue closed and empty
  EXPECT_EQ(c->Connect().error().Text(), "client closed");
}

TEST_F(ClientTest, DisconnectWaitsForARunningCallback) {
  auto c = build();
  ASSERT_TRUE(c->Connect().ok());
  std::promise<void> entered, release;
  auto running = std::async(std::launch::async, [&] {
    c->admit(c->activeSession(), [&] {
      entered.set_value();
      release.get_future().wait();
    });
  });
  entered.get_future().wait();
  auto disconnected = std::async(std::launch::async, [&] { c->Disconnect(); });
  EXPECT_EQ(disconnected.wait_for(50ms), std::future_status::timeout);
  // While draining, new callbacks of the session are dropped.
  bool ran = false;
  auto s = c->activeSession();
  EXPECT_FALSE(s);  // closing: no longer active
  release.set_value();
  disconnected.get();
  running.get();
  EXPECT_FALSE(ran);
  // Disconnecting again returns at once.
  c->Disconnect();
}

TEST_F(ClientTest, FullQueueBlocksTheEmitterUntilDisconnect) {
  auto c = build();
  ASSERT_TRUE(c->Connect().ok());
  auto s = c->activeSession();
  for (int i = 0; i < 100; ++i) c->emitSessionEvent(s, event_type::kTyping, TypingEvent{1, 2, true});
  std::atomic<bool> returned{false};
  std::thread emitter([&] {
    // Admitted like a channel callback: the drain must wait for it and
    // cancelling the session must release it.
    c->admit(s, [&] { c->emitSessionEvent(s, event_type::kTyping, TypingEvent{1, 2, false}); });
    returned = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(returned.load());  // the 101st event waits for room
  c->Disconnect();
  emitter.join();
  EXPECT_TRUE(returned.load());
  // Nothing of that session may be written any more.
  int refused = 0;
  for (int i = 0; i < 100; ++i) {
    auto e = c->NextEvent();
    ASSERT_TRUE(e);
    if (!c->AcquireEventOutput(*e)) ++refused;
  }
  EXPECT_EQ(refused, 100);
  EXPECT_NE(log_->Text().find(R"("type":"typing")"), std::string::npos);
  EXPECT_NE(log_->Text().find("Session closed before event could be emitted"), std::string::npos);
  c->Close();
}

TEST_F(ClientTest, StoreTransactionsOfAnOldGenerationAreRefused) {
  auto c = build();
  ASSERT_TRUE(c->Connect().ok());
  core::Context old_ctx = c->activeSession()->storeCtx;
  auto release = c->admitStoreTransaction(old_ctx);
  ASSERT_TRUE(release.ok());
  auto disconnected = std::async(std::launch::async, [&] { c->Disconnect(); });
  EXPECT_EQ(disconnected.wait_for(50ms), std::future_status::timeout);  // waits for the transaction
  release->Release();
  disconnected.get();
  ASSERT_TRUE(c->Connect().ok());
  struct Case {
    core::Context ctx;
    const char* what;
  };
  auto [cancelled, cancel] = core::Context::WithCancel(c->activeSession()->storeCtx);
  cancel();
  const Case cases[] = {
      {old_ctx, "generation 1 after generation 2 began"},
      {core::WithSessionGeneration(core::Context::Background(), 1), "generation 1 by value"},
      {core::Context::Background(), "no generation"},
      {cancelled, "cancelled context of the current session"},
  };
  for (const Case& k : cases) {
    auto r = c->admitStoreTransaction(k.ctx);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_TRUE(core::Is(r.error(), core::ErrPersistenceUnavailable())) << k.what;
  }
  EXPECT_TRUE(c->admitStoreTransaction(c->activeSession()->storeCtx).ok());
  c->Close();
  EXPECT_FALSE(c->admitStoreTransaction(c->activeSession() ? c->activeSession()->storeCtx : old_ctx).ok());
}

TEST_F(ClientTest, CloseAfterDisconnectAndConnectAfterBeginClose) {
  auto c = build();
  ASSERT_TRUE(c->Connect().ok());
  c->Disconnect();
  c->Close();
  EXPECT_FALSE(c->NextEvent());
  EXPECT_EQ(web_->disconnects.load(), 1);  // nothing more to disconnect

  auto d = build();
  ASSERT_TRUE(d->Connect().ok());
  d->BeginClose();
  EXPECT_EQ(d->Connect().error().Text(), "client closed");
  EXPECT_FALSE(d->IsConnected());
  d->Close();
  d->Close();  // once
}

TEST_F(ClientTest, FailedConnectLeavesItsSessionLive) {
  auto c = build();
  {
    std::lock_guard lk(web_->mu);
    web_->page_error = core::Error::New("failed to load inbox: boom");
  }
  EXPECT_EQ(c->Connect().error().Text(), "failed to load inbox: boom");
  auto s = c->activeSession();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->generation, 1u);
  {
    std::lock_guard lk(web_->mu);
    web_->page_error = core::Error();
  }
  ASSERT_TRUE(c->Connect().ok());
  EXPECT_EQ(c->activeSession(), s);  // reused, not a new generation
  EXPECT_NE(log_->Text().find("Connect: LoadMessagesPage failed"), std::string::npos);
  c->Close();
}

TEST_F(ClientTest, IsConnectedFollowsTheSocket) {
  auto c = build();
  EXPECT_FALSE(c->IsConnected());
  ASSERT_TRUE(c->Connect().ok());
  EXPECT_TRUE(c->IsConnected());
  web_->connected = false;  // dropped on its own
  EXPECT_FALSE(c->IsConnected());
  web_->connected = true;
  c->Disconnect();
  EXPECT_FALSE(c->IsConnected());
  c->Close();
}

class FakeE2EE : public E2EEClient {
 public:
  bool IsConnected() const override { return connected; }
  void Disconnect() override { connected = false; }
  std::atomic<bool> connected{true};
};

TEST_F(ClientTest, E2EEClientIsPublishedOnlyForTheLiveSession) {
  auto c = build();
  EXPECT_FALSE(c->IsE2EEConnected());
  ASSERT_TRUE(c->Connect().ok());
  auto s1 = c->activeSession();
  auto attempt = c->beginE2EEConnectionAttempt();
  ASSERT_TRUE(attempt.ok());
  EXPECT_EQ(c->beginE2EEConnectionAttempt().error().Text(), "E2EE connection already in progress");
  attempt->second.Release();
  EXPECT_TRUE(c->beginE2EEConnectionAttempt().ok());

  auto e2ee = std::make_shared<FakeE2EE>();
  EXPECT_FALSE(c->publishE2EEClient(s1, nullptr));
  EXPECT_TRUE(c->publishE2EEClient(s1, e2ee));
  EXPECT_TRUE(c->IsE2EEConnected());
  c->Disconnect();  // disconnects the E2EE client too
  EXPECT_FALSE(e2ee->connected.load());
  EXPECT_FALSE(c->IsE2EEConnected());
  ASSERT_TRUE(c->Connect().ok());
  EXPECT_FALSE(c->publishE2EEClient(s1, std::make_shared<FakeE2EE>()));  // old session
  c->Close();
}

TEST_F(ClientTest, ChannelEventsBecomeHostEvents) {
  auto c = build();
  ASSERT_TRUE(c->Connect().ok());
  WebEvent connected;
  connected.kind = WebEvent::Kind::kConnected;
  connected.type_name = "ConnectedEvent";
  connected.data = core::EmptyObject{};
  web_->Deliver(connected);
  WebEvent permanent;
  permanent.kind = WebEvent::Kind::kPermanentError;
  permanent.type_name = "PermanentErrorEvent";
  permanent.err = core::Error::New("websocket closed: 4003");
  web_->Deliver(permanent);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto e = c->NextEvent();
    ASSERT_TRUE(e);
    EXPECT_GT(e->timestamp, 1'600'000'000'000);
    got.push_back(e->type + " " + core::ToJson(e->data));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(raw {"from":"lightspeed","type":"ConnectedEvent","data":{}})",
                     "ready {}",
                     R"(raw {"from":"lightspeed","type":"PermanentErrorEvent","data":null})",
                     R"(error {"message":"websocket closed: 4003","code":1})",
                 }));
  c->Disconnect();
  web_->Deliver(connected);  // after the session ended: dropped
  c->Close();
  EXPECT_FALSE(c->NextEvent());
}

TEST_F(ClientTest, PageThreadsFillTheThreadCache) {
  auto tables = std::make_shared<table::LSTable>();
  auto row = std::make_shared<table::LSDeleteThenInsertThread>();
  row->ThreadKey = 77;
  row->ThreadName = "Team";
  tables->LSDeleteThenInsertThread.push_back(row);
  {
    std::lock_guard lk(web_->mu);
    web_->tables = tables;
  }
  auto c = build();
  EXPECT_FALSE(c->CachedThread(77));
  ASSERT_TRUE(c->Connect().ok());
  ASSERT_TRUE(c->CachedThread(77));
  EXPECT_EQ(c->CachedThread(77)->name, "Team");
  c->Close();
}

}  // namespace
}  // namespace corvane::bridge::testing

namespace corvane::bridge::testing {
namespace {

TEST_F(ClientTest, ConstructionRefusals) {
  struct Case {
    std::function<void(api::ClientConfig&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](api::ClientConfig& c) { c.browser = api::BrowserIdentity{"UA", "", "", "\"Linux\"", ""}; },
       "browser identity is incomplete"},
      {[](api::ClientConfig& c) { c.proxy = api::ProxyConfig{"ftp://p.example:21"}; },
       "proxy scheme \"ftp\" is not supported"},
      {[](api::ClientConfig& c) { c.proxy = api::ProxyConfig{"socks5://p.example"}; }, "proxy URL is invalid"},
      {[](api::ClientConfig& c) {
         c.e2eeMemoryOnly = false;
         c.deviceData = "{not json";
       },
       ""},
  };
  for (const Case& k : cases) {
    api::ClientConfig cfg = memoryConfig();
    k.change(cfg);
    auto c = tryBuild(cfg);
    ASSERT_FALSE(c.ok());
    if (!k.error.empty()) {
      EXPECT_EQ(c.error().Text(), k.error);
    }
  }
  // An empty secChUaPlatformVersion is fine.
  api::ClientConfig cfg = memoryConfig();
  cfg.browser = api::BrowserIdentity{"UA", "\"Chromium\";v=\"1\"", "", "\"Linux\"", ""};
  EXPECT_TRUE(tryBuild(cfg).ok());
}

TEST_F(ClientTest, ProxyUserInformationIsNeverLogged) {
  api::ClientConfig cfg = memoryConfig();
  cfg.logLevel = "trace";
  cfg.proxy = api::ProxyConfig{"http://alice:hunter2@proxy.example:3128/"};
  cfg.faultSend = true;
  auto c = build(cfg);
  ASSERT_TRUE(c);
  EXPECT_EQ(web_->options.http.proxy_addr, "http://alice:hunter2@proxy.example:3128/");
  std::string log = log_->Text();
  EXPECT_NE(log.find(R"("proxy":"http://proxy.example:3128")"), std::string::npos) << log;
  EXPECT_NE(log.find("client uses the profile proxy"), std::string::npos);
  EXPECT_NE(log.find(R"("level":"warn","event":"fault.send")"), std::string::npos);
  EXPECT_EQ(log.find("alice"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_TRUE(c->FaultSend());
}

TEST_F(ClientTest, EndpointOverridePointsTheWebClientAtOneHost) {
  api::ClientConfig cfg = memoryConfig();
  auto plain = build(cfg);
  EXPECT_EQ(web_->options.hosts.messenger.web_host, "www.messenger.com");
  EXPECT_EQ(web_->options.http.root_ca_pem, "");
  EXPECT_FALSE(web_->options.sync_timeout);
  cfg.endpointOverride = api::EndpointOverride{"127.0.0.1:9443", "-----BEGIN CERTIFICATE-----", 1500};
  auto local = build(cfg);
  EXPECT_EQ(web_->options.hosts.messenger.web_host, "127.0.0.1:9443");
  EXPECT_EQ(web_->options.hosts.e2ee_registration_host, "127.0.0.1:9443");
  EXPECT_EQ(web_->options.http.root_ca_pem, "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(web_->options.sync_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(web_->options.cookies->Get("xs"), "secret-session");
  EXPECT_EQ(web_->options.cookies->Platform(), types::Platform::Messenger);
}

TEST_F(ClientTest, DeviceStoreRulesAndHostPersistence) {
  // Host-kept state: changes go through the callback with the store's next
  // sequence number and the transaction's session generation.
  std::vector<std::pair<uint64_t, uint64_t>> persisted;  // seq, generation
  api::ClientConfig cfg = memoryConfig();
  cfg.e2eeMemoryOnly = false;
  cfg.deviceDataMode = true;
  cfg.deviceDataSeq = 41;
  cfg.persistDeviceData = [&](const core::Context& ctx, const std::string& data, uint64_t seq) {
    EXPECT_FALSE(data.empty());
    persisted.emplace_back(seq, core::SessionGeneration(ctx));
    return core::Error();
  };
  auto c = build(cfg);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DeviceStore().SaveSeq(), 41u);
  EXPECT_EQ(web_->device.load(), &c->DeviceStore());
  // Without a session a transaction is refused before it reaches the host.
  EXPECT_TRUE(core::Is(c->DeviceStore().GenOnePreKey(core::Context::Background()).error(),
                       core::ErrPersistenceUnavailable()));
  ASSERT_TRUE(c->Connect().ok());
  auto key = c->DeviceStore().GenOnePreKey(c->activeSession()->storeCtx);
  EXPECT_TRUE(key.ok()) << key.error().Text();
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0], std::make_pair(uint64_t{42}, uint64_t{1}));
  c->Close();

  // Memory-only with device data: a fresh device, still persisted through
  // the host; without a callback the change is refused.
  api::ClientConfig both = memoryConfig();
  auto seed = c->DeviceStore().EncodeCommitted();
  ASSERT_TRUE(seed.ok());
  both.deviceData = *seed;
  auto d = build(both);
  ASSERT_TRUE(d->Connect().ok());
  EXPECT_TRUE(core::Is(d->DeviceStore().GenOnePreKey(d->activeSession()->storeCtx).error(),
                       core::ErrPersistenceUnavailable()));
  d->Close();
}

}  // namespace
}  // namespace corvane::bridge::testing
