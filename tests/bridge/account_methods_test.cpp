// The host channel with the real account client behind it (and a stand-in
// web client): the event pump on the real queue, and shutdown closing the
// client in two steps.
#include <gtest/gtest.h>

#include "bridge/client.h"
#include "bridge/fake_web_client.h"
#include "host/bridge.h"
#include "host/pipe_io.h"

namespace corvane::bridge::testing {
namespace {

using namespace std::chrono_literals;
using host::testing::LineSource;
using host::testing::Pipe;
using host::testing::WriteAll;

class AccountMethodsTest : public ::testing::Test {
 protected:
  AccountMethodsTest() {
    host::BridgeOptions o;
    o.in_fd = in_.read_fd;
    o.out_fd = out_.write_fd;
    o.err_fd = err_.write_fd;
    o.factory = [this](const api::ClientConfig& cfg) -> core::Result<std::shared_ptr<api::AccountClient>> {
      ClientEnvironment env;
      env.log_sink = core::NewFdLogSink(err_.write_fd);
      env.web_client_factory = [this](WebClientOptions) -> core::Result<std::unique_ptr<WebClient>> {
        return std::unique_ptr<WebClient>(new FakeWebClient(web_));
      };
      auto c = Client::NewClient(cfg, std::move(env));
      if (!c.ok()) return c.error();
      client_ = *c;
      return std::shared_ptr<api::AccountClient>(*c);
    };
    bridge_ = std::make_unique<host::Bridge>(std::move(o));
    runner_ = std::thread([this] { status_ = bridge_->Run(); });
    err_drain_ = std::thread([this] { (void)LineSource(err_.read_fd).Rest(); });
  }
  ~AccountMethodsTest() override {
    Finish();
    err_.CloseWrite();
    err_drain_.join();
  }
  void Send(const std::string& line) { WriteAll(in_.write_fd, line + "\n"); }
  std::optional<std::string> Next() { return lines_.Next(); }
  int Finish() {
    in_.CloseWrite();
    if (runner_.joinable()) runner_.join();
    return status_;
  }

  static constexpr const char* kNewClient =
      R"({"id":1,"method":"newClient","params":{"cookies":{"xs":"x"},"platform":"messenger","e2eeMemoryOnly":true,"logLevel":"none"}})";

  std::shared_ptr<FakeWebClient::Shared> web_ = std::make_shared<FakeWebClient::Shared>();
  Pipe in_, out_, err_;
  LineSource lines_{out_.read_fd};
  std::unique_ptr<host::Bridge> bridge_;
  std::shared_ptr<Client> client_;
  std::thread runner_, err_drain_;
  int status_ = -1;
};

WebEvent connectedEvent() {
  WebEvent e;
  e.kind = WebEvent::Kind::kConnected;
  e.type_name = "ConnectedEvent";
  e.data = core::EmptyObject{};
  return e;
}

TEST_F(AccountMethodsTest, EventsOfTheLiveSessionReachTheHostAndOldOnesNever) {
  Send(kNewClient);
  EXPECT_EQ(Next(), R"({"id":1,"ok":true,"data":{"ready":true}})");
  Send(R"({"id":2,"method":"connect"})");
  EXPECT_EQ(Next(), R"({"id":2,"ok":true,"data":{"user":{"id":100042,"name":"Ada Lovelace","username":"ada"}}})");
  Send(R"({"id":3,"method":"isConnected"})");
  EXPECT_EQ(Next(), R"({"id":3,"ok":true,"data":{"connected":true,"e2eeConnected":false}})");

  web_->Deliver(connectedEvent());
  auto raw = Next();
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->starts_with(R"({"event":{"type":"raw","data":{"from":"lightspeed","type":"ConnectedEvent","data":{}},"timestamp":)"))
      << *raw;
  auto ready = Next();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->starts_with(R"({"event":{"type":"ready","data":{},"timestamp":)")) << *ready;

  // Events of generation 1 still queued when it ends are never written.
  auto s1 = client_->activeSession();
  Send(R"({"id":4,"method":"disconnect"})");
  EXPECT_EQ(Next(), R"({"id":4,"ok":true,"data":{}})");
  client_->emitSessionEvent(s1, event_type::kTyping, TypingEvent{1, 2, true});
  Send(R"({"id":5,"method":"connect"})");
  EXPECT_EQ(Next(), R"({"id":5,"ok":true,"data":{"user":{"id":100042,"name":"Ada Lovelace","username":"ada"}}})");
  client_->emitSessionEvent(client_->activeSession(), event_type::kReconnected, core::JsonAny());
  auto next = Next();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->starts_with(R"({"event":{"type":"reconnected","data":null,"timestamp":)")) << *next;
  EXPECT_EQ(Finish(), 0);
  EXPECT_FALSE(client_->NextEvent());  // closed by the shutdown
}

TEST_F(AccountMethodsTest, EndOfInputDuringAConnectReleasesItAndCloses) {
  web_->block_page = true;
  Send(kNewClient);
  EXPECT_EQ(Next(), R"({"id":1,"ok":true,"data":{"ready":true}})");
  Send(R"({"id":2,"method":"connect"})");
  Send(R"({"id":3,"method":"isConnected"})");
  for (int i = 0; i < 1000 && web_->page_loads.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(web_->page_loads.load(), 1);
  EXPECT_EQ(Finish(), 0);  // BeginClose cancels the session: the page load ends
  EXPECT_EQ(Next(), R"({"id":2,"ok":false,"error":"PERSISTENCE_UNAVAILABLE"})");
  EXPECT_EQ(Next(), R"({"id":3,"ok":true,"data":{"connected":false,"e2eeConnected":false}})");
  EXPECT_EQ(client_->Connect().error().Text(), "client closed");
}

}  // namespace
}  // namespace corvane::bridge::testing
