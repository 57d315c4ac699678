// The web client against the simulator over real TLS on one loopback port,
// and the simulator's program driven through pipes.
#include "metasim/simulator.h"

#include <condition_variable>
#include <mutex>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "corvane/client/client.h"
#include "corvane/socket/tasks.h"
#include "host/pipe_io.h"

namespace corvane::metasim {
namespace {

using namespace std::chrono_literals;

// Records the client's events and lets the test wait for them.
class Events {
 public:
  void Add(const client::Event& e) {
    std::lock_guard lk(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Waits until some event satisfies `pred`.
  template <typename Pred>
  bool WaitFor(Pred pred, core::Duration timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (const auto& e : events_) {
        if (pred(e)) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<client::Event> events_;
};

bool hasMessage(const client::Event& e, const std::string& text) {
  auto* t = std::get_if<client::TableEvent>(&e);
  if (!t || !*t) return false;
  for (const auto& m : (*t)->LSInsertMessage) {
    if (m && m->Text == text) return true;
  }
  return false;
}

// Every Facebook host pointed at the simulator, as newClient's endpoint
// override does.
endpoints::HostSettings simulatorHosts(const std::string& host) {
  endpoints::HostSettings s;
  s.facebook.web_host = host;
  s.facebook.dgw_host = host;
  return s;
}

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Simulator::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    sim_ = std::move(*s);
    client::ClientSettings settings;
    settings.Hosts = simulatorHosts(sim_->Host());
    settings.HTTP.root_ca_pem = sim_->CaPem();
    settings.HTTP.timeout = 10s;
    settings.Timings.disconnect_wait = 5s;
    settings.Timings.sync_timeout = 5s;
    auto jar = std::make_shared<cookies::Cookies>(types::Platform::Facebook);
    jar->UpdateValues({{"c_user", std::to_string(kAccountID)}, {"xs", "metasim-session"}});
    auto c = client::NewClient(jar, settings, core::Logger());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = std::move(*c);
    client_->SetEventHandler([this](const core::Context&, const client::Event& e) { events_.Add(e); });
  }
  void TearDown() override {
    if (client_) client_->Disconnect();
  }

  void connect() {
    auto page = client_->LoadMessagesPage(core::Context::Background());
    ASSERT_TRUE(page.ok()) << page.error().Text();
    EXPECT_EQ(page.value().User->GetFBID(), kAccountID);
    ASSERT_FALSE(client_->Connect(core::Context::Background()));
    ASSERT_TRUE(events_.WaitFor([](const client::Event& e) { return std::holds_alternative<client::ConnectedEvent>(e); }));
    ASSERT_TRUE(sim_->WaitDatabaseStream(1));
  }

  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<client::Client> client_;
  Events events_;
};

TEST_F(SimulatorTest, PageAndSocketOnOnePortThenAnInjectedMessageArrivesAsATable) {
  connect();
  auto m = sim_->InjectMessage(5, kFriendID, "ping from a friend");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_TRUE(events_.WaitFor([](const client::Event& e) { return hasMessage(e, "ping from a friend"); }));
  auto threads = sim_->Threads();
  ASSERT_FALSE(threads.empty());
  EXPECT_EQ(threads[0].key, 5);
  EXPECT_EQ(threads[0].messages.back().text, "ping from a friend");
}

TEST_F(SimulatorTest, SentMessageGetsItsReplacementRowAndJoinsTheWorld) {
  connect();
  socket::SendMessageTask send;
  send.thread_id = 6;
  send.otid = {7123};
  send.text = "hi group";
  auto result = client_->ExecuteTasks(core::Context::Background(), {&send});
  ASSERT_TRUE(result.ok()) << result.error().Text();
  ASSERT_EQ((*result)->LSReplaceOptimsiticMessage.size(), 1u);
  const auto& row = *(*result)->LSReplaceOptimsiticMessage[0];
  EXPECT_EQ(row.OfflineThreadingId, "7123");
  ASSERT_EQ((*result)->LSInsertMessage.size(), 1u);
  EXPECT_EQ((*result)->LSInsertMessage[0]->MessageId, row.MessageId);
  EXPECT_EQ((*result)->LSInsertMessage[0]->SenderId, kAccountID);
  for (const auto& t : sim_->Threads()) {
    if (t.key != 6) continue;
    ASSERT_EQ(t.messages.size(), 1u);
    EXPECT_EQ(t.messages[0].id, row.MessageId);
    EXPECT_EQ(t.messages[0].text, "hi group");
  }
}

TEST_F(SimulatorTest, CloseWithAPermanentCodeEndsTheLoop) {
  connect();
  sim_->CloseWebsocket(4003);
  EXPECT_TRUE(events_.WaitFor([](const client::Event& e) { return std::holds_alternative<client::PermanentErrorEvent>(e); }));
}

TEST_F(SimulatorTest, InjectingWithoutAClientFails) {
  auto m = sim_->InjectMessage(5, kFriendID, "nobody listens");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "metasim: no client connected");
}

TEST(SimulatorStartTest, RefusesUnknownPlatformsAndMissingPages) {
  Options bad;
  bad.platform = "instagram";
  EXPECT_EQ(Simulator::Start(bad).error().Text(), "metasim: platform must be facebook or messenger");
  Options missing;
  missing.page_dir = "/nonexistent";
  EXPECT_EQ(Simulator::Start(missing).error().Text(), "metasim: cannot read /nonexistent/facebook_messages.html");
}

TEST(SimulatorGraphQLTest, DatabaseOfAFormBody) {
  struct Case {
    std::string body;
    int64_t db;
  } cases[] = {
      {"variables=%7B%22request%22%3A%22%7B%5C%22database%5C%22%3A95%7D%22%7D", 95},
      {R"(variables={"database":2})", 2},
      {"doc_id=1", 0},
      {"variables=%7B%22database%22%3A", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(GraphQLDatabase(c.body), c.db) << c.body;
}

TEST(MetasimProgramTest, PrintsNewClientParamsAndTakesCommands) {
  host::testing::ChildBridge p(CORVANE_METASIM_BINARY);
  ASSERT_TRUE(p.Started());
  auto params = p.Next();
  ASSERT_TRUE(params.has_value());
  boost::system::error_code ec;
  auto v = boost::json::parse(*params, ec);
  ASSERT_FALSE(ec) << *params;
  const auto& over = v.at("endpointOverride").as_object();
  EXPECT_TRUE(std::string(over.at("host").as_string()).starts_with("127.0.0.1:"));
  EXPECT_TRUE(std::string(over.at("caPem").as_string()).starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(v.at("platform").as_string(), "facebook");

  p.Send("message 5 hello");
  EXPECT_EQ(p.Next(), "error: metasim: no client connected");
  p.Send("close 99");
  EXPECT_EQ(p.Next(), "error: close CODE (1000-4999)");
  p.Send("threads");
  EXPECT_EQ(p.Next(), "thread 5 Friend: 1 messages");
  EXPECT_EQ(p.Next(), "thread 6 Group: 0 messages");
  p.Send("quit");
  EXPECT_EQ(p.Finish(), 0);
}

}  // namespace
}  // namespace corvane::metasim
