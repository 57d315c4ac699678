// corvane-inbound-bench: inbound messages per second through the bridge
// binary against the local Meta simulator, from the simulator's push to the
// event line on the bridge's standard output: E2EE texts (device data kept
// by the host, which answers every persistDeviceData at once) to
// "e2eeMessage" lines, beside regular texts on the DGW socket to "message"
// lines, in the same run.
//
//   corvane-inbound-bench [MESSAGES] [BRIDGE_BINARY]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/pipe_io.h"
#include "metasim/commands.h"
#include "metasim/simulator.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

int fail(const std::string& what) {
  std::fprintf(stderr, "corvane-inbound-bench: %s\n", what.c_str());
  return 1;
}

// The bridge as a host drives it: answers persistDeviceData at once and
// counts the lines that begin with `head`, until `want` of them arrived.
class Host {
 public:
  explicit Host(const char* binary) : bridge_(binary) {}
  bool Started() const { return bridge_.Started(); }
  host::testing::ChildBridge& Bridge() { return bridge_; }

  // Reads until the response to `id`; false on a failure or silence.
  bool Call(uint64_t id, const std::string& method, const std::string& params) {
    bridge_.Send("{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params + "}");
    const std::string head = "{\"id\":" + std::to_string(id) + ",";
    bool ok = false;
    return Read([&](const std::string& l) {
             if (l.rfind(head, 0) != 0) return false;
             ok = l.find("\"ok\":true") != std::string::npos;
             return true;
           }) &&
           ok;
  }
  // Reads until `want` of the lines begin with `head`.
  bool Count(const std::string& head, int want) {
    int seen = 0;
    return Read([&](const std::string& l) { return l.rfind(head, 0) == 0 && ++seen == want; });
  }
  template <typename F>
  bool Read(F&& done) {
    while (auto l = bridge_.Next(seconds(60))) {
      if (l->rfind("{\"id\":", 0) == 0 && l->find("\"method\":\"persistDeviceData\"") != std::string::npos) {
        const std::string id = l->substr(6, l->find(',') - 6);
        bridge_.Send("{\"id\":" + id + ",\"ok\":true}");
        continue;
      }
      if (done(*l)) return true;
    }
    return false;
  }

 private:
  host::testing::ChildBridge bridge_;
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  const char* binary = argc > 2 ? argv[2] : CORVANE_BRIDGE_BINARY;
  if (n < 1 || n > 5000) return fail("MESSAGES is 1 to 5000");
  auto sim = metasim::Simulator::Start();
  if (!sim.ok()) return fail(sim.error().Text());
  std::string params = (*sim)->NewClientParams();
  const std::string memory = R"("e2eeMemoryOnly":true)";
  params.replace(params.find(memory), memory.size(), R"("deviceDataMode":true)");

  Host host(binary);
  if (!host.Started()) return fail("cannot start the bridge");
  if (!host.Call(1, "newClient", params) || !host.Call(2, "connect", "{}")) return fail("connect failed");
  if (!host.Count(R"({"event":{"type":"ready")", 1)) return fail("no ready event");
  if (!host.Call(3, "connectE2EE", "{}")) return fail("connectE2EE failed");
  // One message first: the login's pre-key upload and the session's first
  // (pre-key) message are not what is measured.
  if (metasim::RunCommand(**sim, "e2ee text warm up")[0].rfind("queued ", 0) != 0) return fail("e2ee push failed");
  if (!host.Count(R"({"event":{"type":"e2eeMessage")", 1)) return fail("no e2eeMessage");
  if (metasim::RunCommand(**sim, "message 5 warm up")[0].rfind("pushed ", 0) != 0) return fail("regular push failed");
  if (!host.Count(R"({"event":{"type":"message")", 1)) return fail("no message event");

  // Pushes `n` messages by `command` (each answered with a line that
  // begins with `answer`), then reads until `n` lines begin with `head`:
  // messages per second, and how long the simulator took to push them.
  auto measure = [&](const std::string& command, const std::string& answer, const std::string& head, double& rate,
                     double& push) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto out = metasim::RunCommand(**sim, command + std::to_string(i));
      if (out.empty() || out[0].rfind(answer, 0) != 0) return fail("push failed: " + command);
    }
    push = std::chrono::duration<double>(Clock::now() - start).count();
    if (!host.Count(head, n)) return fail("event lines missing: " + head);
    rate = n / std::chrono::duration<double>(Clock::now() - start).count();
    return 0;
  };
  double e2ee_rate = 0, e2ee_push = 0, regular_rate = 0, regular_push = 0;
  if (measure("e2ee text bench message ", "queued ", R"({"event":{"type":"e2eeMessage")", e2ee_rate, e2ee_push) ||
      measure("message 5 bench message ", "pushed ", R"({"event":{"type":"message")", regular_rate, regular_push))
    return 1;
  host.Bridge().Finish();

  std::printf("inbound: %.1f e2eeMessage/s (push to stdout, %d messages, host-kept device data; the simulator's "
              "pushes took %.3f s), %.1f message/s on the regular channel (pushes %.3f s); ratio %.3f\n",
              e2ee_rate, n, e2ee_push, regular_rate, regular_push, e2ee_rate / regular_rate);
  return 0;
}
