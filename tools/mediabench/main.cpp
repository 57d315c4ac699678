// corvane-media-bench: downloadMediaBounded of a 10 MiB picture through the
// bridge binary against the local Meta simulator, beside the same bytes
// fetched by the HTTPS transport alone in this process, and the bridge's
// peak memory while it downloads.
//
//   corvane-media-bench [BRIDGE_BINARY]
#include <chrono>
#include <cstdio>
#include <string>

#include "corvane/httpclient/transport.h"
#include "host/pipe_io.h"
#include "metasim/simulator.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Equals 10485760, the number written out in digits in the request's maxBytes and in the answer
// the loop looks for, so a change here needs both of those changed too.
constexpr int64_t k10MiB = 10 * 1024 * 1024;
constexpr int kRounds = 20;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int fail(const char* what) {
  std::fprintf(stderr, "corvane-media-bench: %s\n", what);
  return 1;
}

// Sends one request and reads on until the line that answers it, dropping the lines in between.
// The 60 second wait is given to each line, not to the call as a whole. True only means that an
// answer came, so callers look for the ok member in `out` themselves.
bool call(host::testing::ChildBridge& b, uint64_t id, const std::string& method, const std::string& params,
          std::string* out) {
  b.Send("{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params + "}");
  // The comma ends the number, so waiting for id 1 does not stop at the answer to id 10.
  const std::string head = "{\"id\":" + std::to_string(id) + ",";
  while (auto l = b.Next(seconds(60))) {
    if (l->rfind(head, 0) == 0) {
      *out = std::move(*l);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* binary = argc > 1 ? argv[1] : CORVANE_BRIDGE_BINARY;
  auto sim = metasim::Simulator::Start();
  if (!sim.ok()) return fail(sim.error().Text().c_str());
  std::string body = std::string("\x89PNG\r\n\x1A\n", 8);
  // Pads the 8 signature bytes with 'p' to 10485760 bytes in all, exactly the maxBytes requested
  // below.
  body.resize(k10MiB, 'p');
  const std::string url = (*sim)->Media().Put("bench.png", {body, "image/png"});

  host::testing::ChildBridge bridge(binary);
  if (!bridge.Started()) return fail("cannot start the bridge");
  std::string out;
  if (!call(bridge, 1, "newClient", (*sim)->NewClientParams(), &out) || out.find("\"ok\":true") == std::string::npos)
    return fail("newClient failed");
  // A peak never goes down, so this has to be read before the first download to serve as the
  // figure to compare with.
  const long idle_kib = host::testing::PeakRssKiB(bridge.Pid());
  const std::string params =
      R"({"maxBytes":10485760,"pointer":{"kind":"REGULAR","url":")" + url + "\"}}";
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // Ids run from 10 to 29 and so stay clear of the newClient call's id 1.
    if (!call(bridge, 10 + i, "downloadMediaBounded", params, &out) ||
        out.find(R"("ok":true,"declaredBytes":10485760)") == std::string::npos)
      return fail("download through the bridge failed");
  }
  const double bridge_rate = kRounds / secondsSince(start);
  const long peak_kib = host::testing::PeakRssKiB(bridge.Pid());
  bridge.Finish();

  httpclient::HTTPSettings s;
  s.root_ca_pem = (*sim)->CaPem();
  httpclient::Transport t(s);
  const std::string direct = "https://" + (*sim)->Host() + "/metasim-media/bench.png";
  start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    httpclient::Request req;
    req.url = direct;
    req.body_limit = k10MiB;
    auto r = t.RoundTrip(core::Context::Background(), req, core::SteadyClock::now() + seconds(60));
    // The length is compared too, so a body cut short does not count as a finished round.
    if (!r.ok() || r->body.size() != body.size()) return fail("direct fetch failed");
  }
  const double transport_rate = kRounds / secondsSince(start);

  std::printf("download: %.2f downloadMediaBounded/s of 10 MiB through the bridge, %.2f fetches/s by the transport "
              "alone (ratio %.3f, target >= 0.7)\n",
              bridge_rate, transport_rate, bridge_rate / transport_rate);
  std::printf("memory:   peak RSS of the bridge %ld KiB before, %ld KiB after %d downloads\n", idle_kib, peak_kib,
              kRounds);
  return 0;
}
