// The E2EE client over the production websocket transport: real TLS on
// loopback, the upgrade, and the in-test chat server behind it.
#include "corvane/e2eews/e2ee_ws.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2ee/client/client.h"
#include "e2ee/client/client_fixture.h"
#include "e2ee/client/server_cert.h"
#include "support/test_ca.h"

namespace corvane::e2eews {
namespace {

using e2ee::testing::EventRecorder;
using e2ee::testing::RecordingWALogger;
using e2ee::testing::TestChatServer;

// Accepts TLS websockets on 127.0.0.1 and hands each to the chat server.
class WsChatListener {
 public:
  explicit WsChatListener(TestChatServer* server) : server_(server), ssl_(testsupport::NewServerSslCtx({"http/1.1"})) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      std::abort();  // nothing can run without a loopback listener
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { loop(); });
  }
  ~WsChatListener() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : served_) t.join();
    ::close(fd_);
  }
  std::string URL() const { return "wss://localhost:" + std::to_string(port_) + "/ws/chat"; }
  std::vector<std::string> LastUpgrade() const {
    std::lock_guard lk(mu_);
    return upgrade_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      served_.emplace_back([this, fd] {
        auto ws = dgw::AcceptWebsocket(fd, ssl_.get(), std::chrono::seconds(5));
        if (!ws.ok()) return;
        {
          std::lock_guard lk(mu_);
          upgrade_ = {ws->request.target, ws->request.Get("Origin"), ws->request.Get("User-Agent"),
                      ws->request.Get("Sec-WebSocket-Protocol"), ws->request.Get("Cookie")};
        }
        server_->Serve(WrapWsConnection(ws->conn));
      });
    }
  }

  TestChatServer* server_;
  testsupport::SslCtxPtr ssl_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> served_;  // acceptor thread only, joined at the end
  mutable std::mutex mu_;
  std::vector<std::string> upgrade_;
};

class E2EEWebsocketTest : public ::testing::Test {
 protected:
  E2EEWebsocketTest() {
    store = e2ee::testing::RegisteredStore(self);
    server.RegisterDevice(self, store->LiveDeviceCopy().identity_key.pub);
    client = std::make_unique<e2ee::client::Client>(store.get(), log);
    client->SetDialer(std::make_shared<WebsocketDialer>([] {
      httpclient::WebsocketDialSettings s;
      s.root_ca_pem = testsupport::TestCA::Get().ca_cert_pem;
      return s;
    }));
    client->SetServerTrust(server.Trust());
    client->SetMessengerConfig({"agent/1.0", "https://www.example.test", listener.URL()});
    client->SetPayloadHook([] {
      e2ee::pb::ClientPayload p;
      p.set_username(100);
      p.set_device(1);
      return p;
    });
    client->SetEventHandler([this](const e2ee::client::Event& ev) { return events(ev); });
  }
  ~E2EEWebsocketTest() override { client.reset(); }

  const e2ee::JID self{"100", 0, 1, "msgr"};
  TestChatServer server{"localhost", core::SystemClock()};
  WsChatListener listener{&server};
  std::shared_ptr<RecordingWALogger> log = std::make_shared<RecordingWALogger>();
  EventRecorder events;
  std::unique_ptr<e2ee::DeviceStore> store;
  std::unique_ptr<e2ee::client::Client> client;
};

TEST_F(E2EEWebsocketTest, LogsInOverTlsWithTheUpgradeHeadersAndReconnects) {
  client->SetAutoReconnect(true);
  ASSERT_FALSE(client->Connect(core::Context::Background()));
  EXPECT_TRUE(client->IsConnected());
  ASSERT_TRUE(server.WaitLoggedIn(1, std::chrono::seconds(10)));
  EXPECT_EQ(listener.LastUpgrade(),
            (std::vector<std::string>{"/ws/chat", "https://www.example.test", "agent/1.0", "", ""}));

  // 515 over the real socket: reconnect at once.
  server.StreamError(515);
  ASSERT_TRUE(server.WaitLoggedIn(2, std::chrono::seconds(10)));
  ASSERT_TRUE(events.WaitCount("Connected", 2));

  // 409: replaced, the client stays away.
  server.StreamError(409);
  ASSERT_TRUE(events.WaitCount("Disconnected", 2));
  client->Disconnect();
  EXPECT_EQ(server.Logins(), 2);
}

TEST_F(E2EEWebsocketTest, TlsThatDoesNotVerifyEndsTheAttempt) {
  client->SetDialer(std::make_shared<WebsocketDialer>([] {
    httpclient::WebsocketDialSettings s;
    s.root_ca_pem = testsupport::TestCA::Foreign().ca_cert_pem;
    return s;
  }));
  core::Error err = client->Connect(core::Context::Background());
  EXPECT_NE(err.Text().find("tls:"), std::string::npos) << err.Text();
  EXPECT_EQ(server.Logins(), 0);
}

TEST(ServerTrustFromPEMTest, RootsAreTheCertificatesKeys) {
  const auto& ca = testsupport::TestCA::Get();
  auto trust = ServerTrustFromPEM(ca.ca_cert_pem + testsupport::TestCA::Foreign().ca_cert_pem);
  ASSERT_TRUE(trust.ok());
  ASSERT_EQ(trust->roots.size(), 2u);
  EXPECT_EQ(trust->roots[0][0], 0x30);  // a DER SEQUENCE
  EXPECT_NE(trust->roots[0], trust->roots[1]);
  EXPECT_EQ(ServerTrustFromPEM("not pem").error().Text(), "no E2EE server trust root configured");
}

}  // namespace
}  // namespace corvane::e2eews
