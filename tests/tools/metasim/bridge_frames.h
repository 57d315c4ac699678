// Driving the bridge binary against the simulator from tests: the
// newClient parameters of a host that keeps the device data, host requests,
// and frames read with a bound while every persistDeviceData is answered
// the way such a host answers (or as a test's hook decides).
//
// Thread-safety: one thread drives a BridgeDriver.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "host/pipe_io.h"
#include "metasim/simulator.h"

namespace corvane::metasim::testing {

// One line of the bridge's standard output, kept as written, and its parse.
struct Frame {
  std::string line;
  boost::json::object json;

  bool IsPersist() const { return json.contains("method") && json.at("method") == "persistDeviceData"; }
  bool IsResponse(int64_t id) const {
    return !json.contains("event") && !json.contains("method") && json.contains("id") && json.at("id") == id;
  }
  bool IsEvent(std::string_view type) const {
    if (!json.contains("event") || !json.at("event").is_object()) return false;
    const auto& e = json.at("event").as_object();
    return e.contains("type") && e.at("type").is_string() && e.at("type").as_string() == type;
  }
  const boost::json::value& Data() const { return json.at("event").at("data"); }
  int64_t Timestamp() const { return json.at("event").at("timestamp").to_number<int64_t>(); }
};

// A persistDeviceData request of the bridge.
struct PersistRequest {
  int64_t id = 0;
  std::string device_data;
  uint64_t seq = 0;
};

// newClient parameters for `sim` with the device data kept by the host:
// a fresh device persisted through the host when `device_data` is empty,
// else the host's stored data and its sequence number.
inline std::string HostKeptParams(const Simulator& sim, const std::string& device_data = "", uint64_t seq = 0) {
  std::string params = sim.NewClientParams();
  const std::string memory = R"("e2eeMemoryOnly":true)";
  const size_t at = params.find(memory);
  if (at == std::string::npos) return params;
  std::string kept = R"("deviceDataMode":true)";
  if (!device_data.empty()) {
    kept += R"(,"deviceData":)" + boost::json::serialize(boost::json::string(device_data)) +
            R"(,"deviceDataSeq":)" + std::to_string(seq);
  }
  params.replace(at, memory.size(), kept);
  return params;
}

// The bridge binary on pipes, driven as the host drives it.
class BridgeDriver {
 public:
  // Called for each persistDeviceData request instead of answering it at
  // once; the hook answers with Answer (now or later) or never.
  using PersistHook = std::function<void(const PersistRequest&)>;

  BridgeDriver() : child_(CORVANE_BUILD_DIR "/corvane-bridge") {}

  bool Started() const { return child_.Started(); }
  host::testing::ChildBridge& Child() { return child_; }
  void Send(const std::string& line) { child_.Send(line); }

  void OnPersist(PersistHook hook) { hook_ = std::move(hook); }
  // Answers reverse request `id`; an accepted answer (ok) makes its data the
  // data the host keeps.
  void Answer(const PersistRequest& r, bool ok) {
    if (ok) {
      child_.Send(R"({"id":)" + std::to_string(r.id) + R"(,"ok":true})");
      kept_ = r;
    } else {
      child_.Send(R"({"id":)" + std::to_string(r.id) + R"(,"ok":false,"error":"PERSISTENCE_UNAVAILABLE"})");
    }
  }
  // The data the host keeps: the last version it acknowledged.
  const std::optional<PersistRequest>& Kept() const { return kept_; }
  // Every persistDeviceData request seen, in order.
  const std::vector<PersistRequest>& Persisted() const { return persisted_; }
  // Every frame read so far, in order (persistDeviceData requests included).
  const std::vector<Frame>& Seen() const { return seen_; }

  // Reads frames until `want` accepts one (persistDeviceData requests are
  // offered too, after they were answered or given to the hook); gives up
  // after `bound` or at the end of the output.
  std::optional<Frame> Await(const std::function<bool(const Frame&)>& want,
                             std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = child_.Next(left);
      if (!line) return std::nullopt;
      boost::system::error_code ec;
      auto v = boost::json::parse(*line, ec);
      if (ec || !v.is_object()) continue;
      Frame f{std::move(*line), std::move(v.as_object())};
      seen_.push_back(f);
      if (f.IsPersist()) {
        const auto& p = f.json.at("params").as_object();
        PersistRequest r{f.json.at("id").to_number<int64_t>(), std::string(p.at("deviceData").as_string()),
                         p.at("seq").to_number<uint64_t>()};
        persisted_.push_back(r);
        if (hook_) {
          hook_(r);
        } else {
          Answer(r, true);
        }
      }
      if (want(f)) return f;
    }
  }
  // Reads (and answers) frames until `done` holds, checking it between
  // frames and at least every 20 ms; false after `bound`. The frames read
  // are only recorded (Seen).
  bool AwaitCondition(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Await([](const Frame&) { return true; }, std::chrono::milliseconds(20));
    }
    return true;
  }
  std::optional<Frame> AwaitEvent(std::string_view type, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return Await([type](const Frame& f) { return f.IsEvent(type); }, bound);
  }
  // Sends a request and waits for its response.
  std::optional<Frame> Call(int64_t id, std::string_view method, std::string_view params = "{}") {
    child_.Send(R"({"id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + R"(","params":)" +
                std::string(params) + "}");
    return Await([id](const Frame& f) { return f.IsResponse(id); });
  }
  // newClient with `params`, connect, connectE2EE (ids 1 to 3); true when
  // each answered ok and the E2EE channel reported itself connected.
  bool Start(const std::string& params) {
    for (auto [id, method, p] : {std::tuple<int64_t, std::string_view, std::string_view>{1, "newClient", params},
                                 {2, "connect", "{}"}}) {
      auto r = Call(id, method, p);
      if (!r || r->json.at("ok") != true) return false;
    }
    child_.Send(R"({"id":3,"method":"connectE2EE","params":{}})");
    bool connected = false, answered = false;
    auto done = Await([&](const Frame& f) {
      if (f.IsEvent("e2eeConnected")) connected = true;
      if (f.IsResponse(3)) {
        if (f.json.at("ok") != true) return true;
        answered = true;
      }
      return connected && answered;
    });
    return done && connected && answered;
  }

 private:
  host::testing::ChildBridge child_;
  PersistHook hook_;
  std::optional<PersistRequest> kept_;
  std::vector<PersistRequest> persisted_;
  std::vector<Frame> seen_;
};

}  // namespace corvane::metasim::testing
