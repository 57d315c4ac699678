// Events per second from emitSessionEvent to bytes on the host channel's
// output pipe (pump, output admission, encoding, one write per frame), with
// the host reading as fast as it can, against the host channel's own rate
// of success responses carrying the same payload through the same writer
// and pipe, measured in the same run.
#include <chrono>
#include <cstdio>
#include <thread>

#include "bridge/client.h"
#include "bridge/fake_web_client.h"
#include "host/bridge.h"
#include "host/pipe_io.h"

using corvane::host::testing::LineSource;
using corvane::host::testing::Pipe;
using corvane::host::testing::WriteAll;
using Clock = std::chrono::steady_clock;
namespace bridge = corvane::bridge;
namespace core = corvane::core;

namespace {

// Shared by the writing loops and by drain, so each run must produce exactly this many lines after
// its clock starts.
constexpr int kEvents = 200'000;

// Both runs build their payload here, so they encode equal content for the same i: 7 gives an id
// ending in B7 and timestamp 1700000000007.
bridge::Message smallMessage(int i) {
  bridge::Message m;
  m.id = "mid.$cAAAAB" + std::to_string(i);
  m.threadId = 100000001;
  m.senderId = 100042;
  m.text = "hello there";
  m.timestampMs = 1700000000000 + i;
  return m;
}

// Reads `count` lines; returns the seconds from `start`.
double drain(LineSource& lines, int count, Clock::time_point start) {
  for (int i = 0; i < count; ++i) {
    // The 30-second limit applies to each line, not to the whole run; a stall returns -1 in place
    // of a time.
    if (!lines.Next(std::chrono::seconds(30))) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double responseRate() {
  Pipe out;
  corvane::host::Output output(out.write_fd, core::Logger());
  LineSource lines(out.read_fd);
  auto start = Clock::now();
  // Writing needs its own thread: a pipe holds a limited amount, so writing everything before
  // reading would block once it filled.
  std::thread writer([&] {
    for (int i = 0; i < kEvents; ++i) output.Ok(static_cast<uint64_t>(i + 1), smallMessage(i));
  });
  double secs = drain(lines, kEvents, start);
  writer.join();
  return kEvents / secs;
}

double eventRate() {
  Pipe in, out, err;
  auto web = std::make_shared<bridge::testing::FakeWebClient::Shared>();
  std::shared_ptr<bridge::Client> client;
  corvane::host::BridgeOptions o;
  o.in_fd = in.read_fd;
  o.out_fd = out.write_fd;
  o.err_fd = err.write_fd;
  o.factory = [&](const bridge::api::ClientConfig& cfg)
      -> core::Result<std::shared_ptr<bridge::api::AccountClient>> {
    bridge::ClientEnvironment env;
    // Nothing in this benchmark reads the err pipe, so what is logged must fit in its buffer.
    env.log_sink = core::NewFdLogSink(err.write_fd);
    env.web_client_factory = [&](bridge::WebClientOptions) -> core::Result<std::unique_ptr<bridge::WebClient>> {
      return std::unique_ptr<bridge::WebClient>(new bridge::testing::FakeWebClient(web));
    };
    auto c = bridge::Client::NewClient(cfg, std::move(env));
    if (!c.ok()) return c.error();
    // Kept outside the factory so that the emitter can call the client directly, bypassing the
    // request channel.
    client = *c;
    return std::shared_ptr<bridge::api::AccountClient>(*c);
  };
  corvane::host::Bridge host(std::move(o));
  std::thread runner([&] { host.Run(); });
  LineSource lines(out.read_fd);
  WriteAll(in.write_fd,
           R"({"id":1,"method":"newClient","params":{"cookies":{"xs":"x"},"platform":"messenger","e2eeMemoryOnly":true,"logLevel":"none"}})"
           "\n{\"id\":2,\"method\":\"connect\"}\n");
  // Two lines are taken for the two requests before client is used, since it stays null until the
  // factory has run. It also keeps them out of the timed count.
  lines.Next();
  lines.Next();
  auto session = client->activeSession();
  auto start = Clock::now();
  std::thread emitter([&] {
    for (int i = 0; i < kEvents; ++i) client->emitSessionEvent(session, bridge::event_type::kMessage, smallMessage(i));
  });
  double secs = drain(lines, kEvents, start);
  emitter.join();
  // Input must be closed before the join, which waits for Run to return on end of input.
  in.CloseWrite();
  runner.join();
  return kEvents / secs;
}

}  // namespace

int main() {
  double responses = responseRate();
  double events = eventRate();
  std::printf("host responses/s (same payload): %.0f\n", responses);
  std::printf("events/s emitSessionEvent -> stdout: %.0f\n", events);
  // For example, 150000 events/s against 250000 responses/s prints 0.60, which meets the target.
  std::printf("ratio events/responses: %.2f (target >= 0.5)\n", events / responses);
  return 0;
}
