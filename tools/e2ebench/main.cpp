// corvane-e2e-bench: the regular channel through the bridge binary against
// the local Meta simulator, each figure beside a baseline taken in the same
// run.
//
//   corvane-e2e-bench [BRIDGE_BINARY]
//
//   inbound   messages per second from a simulator push to the message
//             event line on the bridge's output, against decoding the same
//             LightSpeed payloads in this process; p50 and p99 latency of
//             one push to its event line
//   outbound  confirmed sendMessage round trips per second, against
//             isConnected round trips
//   memory    peak RSS of the connected bridge, idle and after the pushes
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "corvane/lightspeed/decoder.h"
#include "corvane/table/table.h"
#include "host/pipe_io.h"
#include "metasim/simulator.h"
#include "support/lightspeed_payload.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr int64_t kThread = 200000000000001;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}


class Driver {
 public:
  Driver(host::testing::ChildBridge& b) : b_(b) {}
  // The next line starting with `head`; others are skipped.
  bool awaitPrefix(const std::string& head, std::string* out = nullptr) {
    while (auto l = b_.Next(seconds(30))) {
      if (l->rfind(head, 0) == 0) {
        if (out) *out = *l;
        return true;
      }
    }
    return false;
  }
  bool call(uint64_t id, const std::string& method, const std::string& params, std::string* out = nullptr) {
    std::string line = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"";
    if (!params.empty()) line += ",\"params\":" + params;
    b_.Send(line + "}");
    return awaitPrefix("{\"id\":" + std::to_string(id) + ",", out);
  }

 private:
  host::testing::ChildBridge& b_;
};

const char kMessageEvent[] = R"({"event":{"type":"message")";

int fail(const char* what) {
  std::fprintf(stderr, "corvane-e2e-bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* binary = argc > 1 ? argv[1] : CORVANE_BRIDGE_BINARY;
  auto sim = metasim::Simulator::Start();
  if (!sim.ok()) return fail(sim.error().Text().c_str());
  host::testing::ChildBridge bridge(binary);
  if (!bridge.Started()) return fail("cannot start the bridge");
  Driver d(bridge);
  std::string out;
  if (!d.call(1, "newClient", (*sim)->NewClientParams(), &out) || out.find("\"ok\":true") == std::string::npos)
    return fail("newClient failed");
  if (!d.call(2, "connect", "", &out) || out.find("\"ok\":true") == std::string::npos) return fail("connect failed");
  if (!(*sim)->WaitDatabaseStream(1)) return fail("no sync stream");
  const long idle_kib = host::testing::PeakRssKiB(bridge.Pid());
  uint64_t id = 10;

  // Outbound against the host channel's own round trip.
  constexpr int kSends = 300, kPings = 3000;
  auto start = Clock::now();
  for (int i = 0; i < kPings; ++i) {
    if (!d.call(id++, "isConnected", "")) return fail("isConnected lost");
  }
  const double ping_rate = kPings / secondsSince(start);
  start = Clock::now();
  for (int i = 0; i < kSends; ++i) {
    if (!d.call(id++, "sendMessage", R"({"threadId":200000000000001,"text":"bench )" + std::to_string(i) + "\"}", &out) ||
        out.find("\"confirmed\":true") == std::string::npos)
      return fail("send not confirmed");
  }
  const double send_rate = kSends / secondsSince(start);

  // Inbound latency: one push at a time.
  constexpr int kSingles = 500;
  std::vector<double> latency_ms;
  for (int i = 0; i < kSingles; ++i) {
    auto t0 = Clock::now();
    auto m = (*sim)->InjectMessage(kThread, metasim::kFriendID, "single " + std::to_string(i));
    if (!m.ok() || !d.awaitPrefix(kMessageEvent)) return fail("push lost");
    latency_ms.push_back(secondsSince(t0) * 1000);
  }
  std::sort(latency_ms.begin(), latency_ms.end());

  // Inbound throughput: a burst.
  constexpr int kBurst = 10000;
  start = Clock::now();
  std::thread pusher([&] {
    for (int i = 0; i < kBurst; ++i) {
      if (!(*sim)->InjectMessage(kThread, metasim::kFriendID, "burst " + std::to_string(i)).ok()) return;
    }
  });
  int got = 0;
  while (got < kBurst && d.awaitPrefix(kMessageEvent)) ++got;
  const double push_rate = got / secondsSince(start);
  pusher.join();
  if (got != kBurst) return fail("burst lost messages");
  const long loaded_kib = host::testing::PeakRssKiB(bridge.Pid());

  // The same payload decoded here.
  // (the simulator's push of one inserted message)
  auto payload = testing::BuildLSPayload({{"insertMessage",
                                           {{"MessageId", R"("mid.$bench")"},
                                            {"OfflineThreadingId", R"("7000000000000000001")"},
                                            {"ThreadKey", std::to_string(kThread)},
                                            {"SenderId", std::to_string(metasim::kFriendID)},
                                            {"TimestampMs", "1700000000000"},
                                            {"PrimarySortKey", "1700000000000"},
                                            {"Text", R"("burst 1")"}}}});
  if (!payload.ok()) return fail("payload");
  const auto deps = table::SPToDepMap(payload->procedures, core::Logger());
  constexpr int kDecodes = 20000;
  start = Clock::now();
  for (int i = 0; i < kDecodes; ++i) {
    auto t = lightspeed::DecodePayload(payload->envelope, deps, core::Logger());
    if (!t.ok()) return fail("decode");
  }
  const double decode_rate = kDecodes / secondsSince(start);

  bridge.Finish();
  std::printf("outbound: %.0f confirmed sends/s, %.0f isConnected/s (ratio %.3f)\n", send_rate, ping_rate,
              send_rate / ping_rate);
  std::printf("inbound:  %.0f messages/s push to event line, %.0f decodes/s in process (ratio %.4f)\n", push_rate,
              decode_rate, push_rate / decode_rate);
  std::printf("latency:  p50 %.2f ms, p99 %.2f ms (one push to its event line, %d samples)\n",
              latency_ms[latency_ms.size() / 2], latency_ms[latency_ms.size() * 99 / 100], kSingles);
  std::printf("memory:   peak RSS idle connected %ld KiB, after %d pushes and %d sends %ld KiB\n", idle_kib, kBurst,
              kSends, loaded_kib);
  return 0;
}
