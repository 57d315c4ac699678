// Confirmed E2EE sends through the whole library: device lists (cached),
// one store transaction encrypting to every device, the messageSend
// stanza over the Noise connection and the in-test server's answer. The
// device store is in host-persisted mode (its callback takes the device
// data, as the bridge's persistence round trip would), so each send is
// one round trip whatever the number of devices; the figures show the
// cost growing with the devices' crypto only.
//
// BM_SendOverPing puts each send beside a confirmed plaintext request
// (ping) on the same connection, alternating, so that the load of a shared
// machine weighs on both alike: `ratio` is the figure to watch.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "e2ee/client/client.h"
#include "e2ee/client/support/chat_server.h"
#include "e2ee/client/support/send_world.h"
#include "e2ee/device_store.h"

namespace corvane::e2ee::testing {
namespace {

const core::Context kBg = core::Context::Background();

struct Rig {
  explicit Rig(int devices) {
    store = std::move(newFreshInMemoryDeviceStore(SystemRandom()).value());
    store->WithLiveDevice([&](Device& d) { d.id = self; });
    if (store->CommitLiveDevice(kBg)) std::abort();
    const Key32 pub = store->LiveDeviceCopy().identity_key.pub;
    server.RegisterDevice(self, pub);
    world = std::make_unique<SendWorld>(server, self, pub);
    world->SetDecrypt(false);  // the sender's cost alone
    for (int i = 1; i <= devices; ++i) {
      parties.push_back(std::make_unique<Party>(JID{"200", 0, static_cast<uint16_t>(i), "msgr"}));
      world->Add(parties.back().get());
    }
    store->SetDataChangedCallback([this](const core::Context&, std::string data, uint64_t) {
      ++round_trips;
      bytes += data.size();
      return core::Error();
    });
    client = std::make_unique<client::Client>(store.get(), client::NoopWALogger());
    client->SetDialer(dialer);
    client->SetServerTrust(server.Trust());
    client->SetMessengerConfig({"bench", "https://base.test", "wss://chat.test/ws/chat"});
    client->SetPayloadHook([this] {
      pb::ClientPayload p;
      p.set_username(std::stoull(self.user));
      p.set_device(self.device);
      p.set_fbcat("cat");
      return p;
    });
    if (client->Connect(kBg)) std::abort();
    text.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("a text of some ordinary length, forty");
    // Sessions first: the bundles and pre-key messages are not the steady state.
    if (!Send().ok()) std::abort();
  }
  ~Rig() { client->Disconnect(); }

  core::Result<client::SendResponse> Send() {
    return client->SendFBMessage(kBg, JID{"200", 0, 0, "msgr"}, text, nullptr, {std::to_string(++next_id), ""});
  }
  core::Error Ping() {
    pb::wire::Stanza st;
    st.mutable_ping();
    auto r = client->Request(kBg, std::move(st), "ping");
    return r.ok() ? core::Error() : r.error();
  }

  const JID self{"100", 0, 1, "msgr"};
  TestChatServer server{"chat.test", core::SystemClock()};
  std::shared_ptr<PipeDialer> dialer = std::make_shared<PipeDialer>(&server);
  std::unique_ptr<DeviceStore> store;
  std::unique_ptr<SendWorld> world;
  std::vector<std::unique_ptr<Party>> parties;
  std::unique_ptr<client::Client> client;
  pb::ConsumerApplication text;
  std::atomic<int64_t> round_trips{0};
  std::atomic<int64_t> bytes{0};
  int64_t next_id = 1'700'000'000'000'000'000;
};

void BM_ConfirmedSend(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  const int64_t rt0 = rig.round_trips;
  for (auto _ : state) {
    if (!rig.Send().ok()) state.SkipWithError("send failed");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sends_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["round_trips_per_send"] = static_cast<double>(rig.round_trips - rt0) / n;
  state.counters["devices"] = static_cast<double>(state.range(0));
}

void BM_SendOverPing(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  using Clock = std::chrono::steady_clock;
  double send_us = 0, ping_us = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (rig.Ping()) state.SkipWithError("ping failed");
    const auto t1 = Clock::now();
    if (!rig.Send().ok()) state.SkipWithError("send failed");
    const auto t2 = Clock::now();
    ping_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    send_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ping_us"] = ping_us / n;
  state.counters["send_us"] = send_us / n;
  state.counters["ratio"] = send_us / ping_us;
}

BENCHMARK(BM_ConfirmedSend)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SendOverPing)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace corvane::e2ee::testing

BENCHMARK_MAIN();
