// An in-process bridge on pipes with a scriptable account client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/sync.h"
#include "host/bridge.h"
#include "host/pipe_io.h"

namespace corvane::host::testing {

// An account client whose Connect blocks until released or closed, and whose
// events are queued by the test.
class FakeClient : public AccountClient {
 public:
  core::Result<UserInfo> Connect() override {
    std::unique_lock lk(mu_);
    ++connects_started_;
    cv_.notify_all();
    // The wait gives up mu_, so ReleaseConnect and BeginClose can set their flags meanwhile. If
    // both are set, closing wins and Connect fails.
    cv_.wait(lk, [&] { return release_connect_ || closing_; });
    if (closing_) return core::Error::New("client closed");
    return UserInfo{42, "Ada", "ada"};
  }
  void Disconnect() override { ++disconnects_; }
  bool IsConnected() override { return true; }
  bool IsE2EEConnected() override { return e2ee_connected_; }
  core::Error ConnectE2EE() override {
    // Counted before the error check, so failed attempts are included.
    ++e2ee_connects_;
    if (!e2ee_error_.empty()) return core::Error::New(e2ee_error_);
    e2ee_connected_ = true;
    return core::Error();
  }
  std::optional<Event> NextEvent() override { return events_.Pop(); }
  std::optional<Event> TryNextEvent() override { return events_.TryPop(); }
  std::optional<OutputAdmission> AcquireEventOutput(const Event& event) override {
    // An event of another generation gets no admission. Otherwise the admission's callback counts
    // in released_outputs_; it holds a bare this, so the client must outlive it.
    if (event.generation != current_generation_.load()) return std::nullopt;
    return OutputAdmission([this] { ++released_outputs_; });
  }
  core::Logger Logger() const override { return logger_; }
  void BeginClose() override {
    std::lock_guard lk(mu_);
    // Set under mu_, so a Connect that is just about to wait cannot miss the change.
    closing_ = true;
    cv_.notify_all();
  }
  void Close() override {
    // Set before the queue is closed, so whoever sees the events end already finds it true.
    closed_ = true;
    events_.Close();
  }

  void ReleaseConnect() {
    std::lock_guard lk(mu_);
    release_connect_ = true;
    cv_.notify_all();
  }
  void WaitConnectStarted() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return connects_started_ > 0; });
  }
  // The result of the push is dropped, so a test is not told if the queue, made for 100 events,
  // refuses one.
  void Emit(Event e) { (void)events_.TryPush(std::move(e)); }

  std::atomic<uint64_t> current_generation_{1};
  std::atomic<int> disconnects_{0};
  std::atomic<int> released_outputs_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> e2ee_connected_{false};
  std::atomic<int> e2ee_connects_{0};
  std::string e2ee_error_;  // set before use: ConnectE2EE fails with it
  core::Logger logger_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int connects_started_ = 0;
  bool release_connect_ = false;
  bool closing_ = false;
  core::BoundedQueue<Event> events_{100};
};

// A bridge running Run() on its own thread, fed and read through pipes.
class BridgeHarness {
 public:
  explicit BridgeHarness(std::chrono::milliseconds persist_timeout = std::chrono::seconds(5)) {
    BridgeOptions o;
    o.in_fd = in_.read_fd;
    o.out_fd = out_.write_fd;
    o.err_fd = err_.write_fd;
    o.persist_ack_timeout = persist_timeout;
    o.factory = [this](const ClientConfig& cfg) -> core::Result<std::shared_ptr<AccountClient>> {
      ++constructions_;
      config_ = cfg;
      auto c = std::make_shared<FakeClient>();
      // Holds only the client made last. It and config_ have no lock and are written on the thread
      // that runs the factory, so read them only once an answer shows that the client was made.
      client_ = c;
      return std::shared_ptr<AccountClient>(c);
    };
    bridge_ = std::make_unique<Bridge>(std::move(o));
    // Started after bridge_ is assigned, because the thread uses it at once.
    runner_ = std::thread([this] { exit_status_ = bridge_->Run(); });
    // Reads the error pipe all the time; left unread, it could fill up and block the bridge in a
    // write.
    err_drain_ = std::thread([this] { err_text_ = LineSource(err_.read_fd).Rest(); });
  }
  ~BridgeHarness() {
    // The order matters: Run() must have returned before its error pipe is closed, and only that
    // close gives the drain thread the end of input that lets its join return.
    Finish();
    err_.CloseWrite();
    err_drain_.join();
  }

  void Send(std::string_view line) { WriteAll(in_.write_fd, std::string(line) + "\n"); }
  std::optional<std::string> Next(std::chrono::milliseconds t = std::chrono::seconds(10)) { return lines_.Next(t); }
  bool Silent(std::chrono::milliseconds quiet) { return lines_.Silent(quiet); }
  void CloseInput() { in_.CloseWrite(); }
  // Closes input and waits for Run() to return.
  int Finish() {
    CloseInput();
    // The joinable check allows repeated calls, as the destructor calls Finish again after a test
    // did. The status is read after the join, so the runner no longer writes it.
    if (runner_.joinable()) runner_.join();
    return exit_status_;
  }

  Bridge& bridge() { return *bridge_; }
  std::shared_ptr<FakeClient> client() { return client_; }
  const ClientConfig& config() const { return config_; }
  int constructions() const { return constructions_; }

 private:
  Pipe in_, out_, err_;
  LineSource lines_{out_.read_fd};
  std::unique_ptr<Bridge> bridge_;
  std::thread runner_;
  std::thread err_drain_;
  std::string err_text_;
  int exit_status_ = -1;
  std::shared_ptr<FakeClient> client_;
  ClientConfig config_;
  std::atomic<int> constructions_{0};
};

inline const char* kNewClient =
    R"({"id":1,"method":"newClient","params":{"cookies":{"c_user":"1"},"platform":"messenger","devicePath":"","logLevel":"info"}})";

}  // namespace corvane::host::testing
