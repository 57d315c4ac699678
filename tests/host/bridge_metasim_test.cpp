// The bridge binary end to end against the local Meta simulator: connect,
// send, receive, reconnect and disconnect as a host would drive them.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/pipe_io.h"
#include "metasim/simulator.h"

namespace corvane::host::testing {
namespace {

using std::chrono::seconds;

constexpr int64_t kFriendThread = 200000000000001;

std::string request(uint64_t id, const std::string& method, const std::string& params = "") {
  std::string out = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"";
  if (!params.empty()) out += ",\"params\":" + params;
  return out + "}";
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A bridge child aimed at a fresh simulator.
class BridgeOnMetasim : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = metasim::Simulator::Start();
    ASSERT_TRUE(sim.ok()) << sim.error().Text();
    sim_ = std::move(*sim);
    bridge_.emplace(CORVANE_BRIDGE_BINARY);
    ASSERT_TRUE(bridge_->Started());
  }

  // The next output line for which `match` holds, skipping others (raw
  // table events and the like); nullopt after `timeout`.
  std::optional<std::string> await(const std::function<bool(const std::string&)>& match,
                                   std::chrono::milliseconds timeout = seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = bridge_->Next(left);
      if (!line) return std::nullopt;
      if (match(*line)) return line;
      skipped_ += *line + "\n";
    }
  }
  std::string response(uint64_t id) {
    const std::string head = "{\"id\":" + std::to_string(id) + ",";
    auto line = await([&](const std::string& l) { return l.rfind(head, 0) == 0; });
    return line.value_or("<no response " + std::to_string(id) + ">");
  }
  std::string event(const std::string& type, const std::string& part = "") {
    const std::string head = "{\"event\":{\"type\":\"" + type + "\"";
    auto line = await([&](const std::string& l) { return l.rfind(head, 0) == 0 && contains(l, part); });
    return line.value_or("<no " + type + " event with " + part + ">\nskipped:\n" + skipped_);
  }

  void connect() {
    bridge_->Send(request(1, "newClient", sim_->NewClientParams()));
    ASSERT_EQ(response(1), R"({"id":1,"ok":true,"data":{"ready":true}})");
    bridge_->Send(request(2, "connect"));
    ASSERT_EQ(response(2),
              R"({"id":2,"ok":true,"data":{"user":{"id":100000000000001,"name":"Fiona Example","username":"Fiona"}}})");
    ASSERT_TRUE(contains(event("ready"), "\"ready\""));
    ASSERT_TRUE(sim_->WaitDatabaseStream(1));
  }

  std::unique_ptr<metasim::Simulator> sim_;
  std::optional<ChildBridge> bridge_;
  std::string skipped_;
};

TEST_F(BridgeOnMetasim, ConnectsSendsReceivesAndDisconnects) {
  connect();
  bridge_->Send(request(3, "isConnected"));
  EXPECT_EQ(response(3), R"({"id":3,"ok":true,"data":{"connected":true,"e2eeConnected":false}})");

  bridge_->Send(request(4, "sendMessage", R"({"threadId":200000000000001,"text":"hello from the host"})"));
  std::string sent = response(4);
  EXPECT_TRUE(contains(sent, R"("ok":true)") && contains(sent, R"("confirmed":true)")) << sent;
  bool in_world = false;
  for (const auto& t : sim_->Threads())
    for (const auto& m : t.messages) in_world |= m.text == "hello from the host" && m.sender == metasim::kAccountID;
  EXPECT_TRUE(in_world);

  auto injected = sim_->InjectMessage(kFriendThread, metasim::kFriendID, "hi back");
  ASSERT_TRUE(injected.ok()) << injected.error().Text();
  std::string got = event("message", injected->id);
  EXPECT_TRUE(contains(got, R"("threadId":200000000000001,"senderId":100000000000002,"text":"hi back")")) << got;

  bridge_->Send(request(5, "disconnect"));
  EXPECT_EQ(response(5), R"({"id":5,"ok":true,"data":{}})");
  bridge_->Send(request(6, "isConnected"));
  EXPECT_EQ(response(6), R"({"id":6,"ok":true,"data":{"connected":false,"e2eeConnected":false}})");
  EXPECT_EQ(bridge_->Finish(), 0);
  const std::string& err = bridge_->ErrText();
  EXPECT_FALSE(contains(err, "metasim-session")) << "the session cookie reached the log";
}

TEST_F(BridgeOnMetasim, ReconnectsAfterTheServerClosesTheSocketAndKeepsReceiving) {
  connect();
  sim_->CloseWebsocket(1011);
  EXPECT_TRUE(contains(event("reconnected"), "reconnected"));
  ASSERT_TRUE(sim_->WaitConnections(2));
  ASSERT_TRUE(sim_->WaitDatabaseStream(1));
  auto injected = sim_->InjectMessage(kFriendThread, metasim::kFriendID, "after the reconnect");
  ASSERT_TRUE(injected.ok()) << injected.error().Text();
  EXPECT_TRUE(contains(event("message", injected->id), "after the reconnect"));
  EXPECT_EQ(bridge_->Finish(), 0);
}

TEST_F(BridgeOnMetasim, ConnectAgainAfterDisconnect) {
  connect();
  bridge_->Send(request(3, "disconnect"));
  EXPECT_EQ(response(3), R"({"id":3,"ok":true,"data":{}})");
  bridge_->Send(request(4, "connect"));
  EXPECT_TRUE(contains(response(4), R"("ok":true)"));
  EXPECT_TRUE(contains(event("ready"), "ready"));
  ASSERT_TRUE(sim_->WaitConnections(2));
  ASSERT_TRUE(sim_->WaitDatabaseStream(1));
  auto injected = sim_->InjectMessage(kFriendThread, metasim::kFriendID, "second session");
  ASSERT_TRUE(injected.ok()) << injected.error().Text();
  EXPECT_TRUE(contains(event("message", injected->id), "second session"));
  EXPECT_EQ(bridge_->Finish(), 0);
}

TEST_F(BridgeOnMetasim, CloseCode4003EndsWithThePermanentError) {
  connect();
  sim_->CloseWebsocket(4003);
  std::string err = event("error", "\"code\":1");
  EXPECT_TRUE(contains(err, "\"code\":1")) << err;
  // The loop gave up: no new websocket is dialled.
  EXPECT_FALSE(sim_->WaitConnections(2, std::chrono::milliseconds(2500)));
  EXPECT_EQ(bridge_->Finish(), 0);
}

TEST_F(BridgeOnMetasim, EndOfInputDuringActivityAnswersEveryRequest) {
  connect();
  for (uint64_t id = 10; id < 20; ++id) {
    bridge_->Send(request(id, "sendMessage",
                          R"({"threadId":200000000000001,"text":"burst )" + std::to_string(id) + "\"}"));
  }
  bridge_->CloseInput();
  // Answers may come in any order; each exactly once.
  std::map<uint64_t, int> answered;
  while (auto l = bridge_->Next(seconds(15))) {
    for (uint64_t id = 10; id < 20; ++id) {
      if (l->rfind("{\"id\":" + std::to_string(id) + ",\"ok\":", 0) == 0) ++answered[id];
    }
  }
  for (uint64_t id = 10; id < 20; ++id) EXPECT_EQ(answered[id], 1) << id;
  EXPECT_EQ(bridge_->Wait(), 0);
}

// Peak resident memory of a live process in KiB, 0 when unknown.
long peakRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(BridgeOnMetasim, TenThousandPushesReachASlowHostOnceAndInOrder) {
  connect();
  const long idle_kib = peakRssKiB(bridge_->Pid());
  constexpr int kMessages = 10000;
  std::vector<std::string> ids;
  ids.reserve(kMessages);
  std::thread pusher([&] {
    for (int i = 0; i < kMessages; ++i) {
      auto m = sim_->InjectMessage(kFriendThread, metasim::kFriendID, "load " + std::to_string(i));
      if (!m.ok()) break;
      ids.push_back(m->id);
    }
  });
  // The host does not read for a while: the event queue fills and pushes back.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<std::string> seen;
  while (seen.size() < kMessages) {
    auto line = await([](const std::string& l) { return l.rfind(R"({"event":{"type":"message")", 0) == 0; },
                      seconds(30));
    if (!line) break;
    auto at = line->find(R"("id":")");
    seen.push_back(line->substr(at + 6, line->find('"', at + 6) - at - 6));
    skipped_.clear();  // raw events are not kept
  }
  pusher.join();
  ASSERT_EQ(ids.size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(seen, ids);
  const long loaded_kib = peakRssKiB(bridge_->Pid());
  // Back pressure holds the backlog in the server, not in the bridge.
  EXPECT_LT(loaded_kib, idle_kib + 64 * 1024) << "idle " << idle_kib << " KiB, loaded " << loaded_kib << " KiB";
  RecordProperty("idle_peak_rss_kib", std::to_string(idle_kib));
  RecordProperty("loaded_peak_rss_kib", std::to_string(loaded_kib));
  EXPECT_EQ(bridge_->Finish(), 0);
}

TEST_F(BridgeOnMetasim, GarbageFromTheServerIsSurvivedAndNothingAfterItIsLost) {
  connect();
  struct Fault {
    const char* name;
    std::function<void()> inject;
  };
  const Fault faults[] = {
      {"payload that is not LightSpeed", [&] { (void)sim_->Peer().PushRaw(1, "{\"step\":[1,[99,"); }},
      {"unknown frame type", [&] { (void)sim_->Peer().Current()->SendRaw({0xEE, 0x01, 0x02, 0x03}); }},
      {"truncated data frame", [&] { (void)sim_->Peer().Current()->SendRaw({0x0D, 0xFF, 0xFF, 0x00, 0x00, 0x01}); }},
      {"text message", [&] { (void)sim_->Peer().Current()->SendText("not a frame"); }},
      {"empty message", [&] { (void)sim_->Peer().Current()->SendRaw({}); }},
      {"connection cut", [&] { sim_->Peer().Current()->Abort(); }},
  };
  int pushed = 0;
  for (const Fault& f : faults) {
    const int before = sim_->Peer().Connections();
    f.inject();
    // Give the bridge a moment to drop the connection if it chooses to.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (sim_->Peer().Connections() == before && sim_->Peer().Current()->WaitClosed(std::chrono::milliseconds(1))) {
      ASSERT_TRUE(sim_->WaitConnections(before + 1)) << f.name;
    }
    ASSERT_TRUE(sim_->WaitDatabaseStream(1)) << f.name;
    auto m = sim_->InjectMessage(kFriendThread, metasim::kFriendID, std::string("after ") + f.name);
    ASSERT_TRUE(m.ok()) << f.name << ": " << m.error().Text();
    ++pushed;
    std::string got = event("message", m->id);
    EXPECT_TRUE(contains(got, m->id)) << f.name << "\n" << got;
  }
  EXPECT_EQ(pushed, 6);
  EXPECT_EQ(bridge_->Finish(), 0);
  const std::string& err = bridge_->ErrText();
  EXPECT_TRUE(contains(err, "Encountered unknown unsupported frame")) << err;
  EXPECT_TRUE(contains(err, "Unexpected non-binary DGW message")) << err;
}

}  // namespace
}  // namespace corvane::host::testing
