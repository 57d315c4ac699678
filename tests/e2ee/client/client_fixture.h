// A client over a fresh registered device, connected to the in-test chat
// server in memory, with its events and log entries recorded.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2ee/client/client.h"
#include "e2ee/client/support/chat_server.h"
#include "e2ee/device_store.h"
#include "support/fake_clock.h"

namespace corvane::e2ee::testing {

// The format is stored unexpanded and apart from its arguments, so tests can match a message
// without knowing its values.
struct LogEntry {
  std::string level;
  std::string format;
  std::vector<std::string> args;
};

// Collects log entries under a mutex, since the client may log from other threads while a test
// reads.
class RecordingWALogger final : public client::WALogger {
 public:
  void Debug(std::string_view f, const std::vector<std::string>& a) override { add("debug", f, a); }
  void Info(std::string_view f, const std::vector<std::string>& a) override { add("info", f, a); }
  void Warn(std::string_view f, const std::vector<std::string>& a) override { add("warn", f, a); }
  void Error(std::string_view f, const std::vector<std::string>& a) override { add("error", f, a); }
  std::shared_ptr<client::WALogger> Sub(std::string_view) override { return nullptr; }
  // Returns a copy, so the caller can walk the entries without holding the lock.
  std::vector<LogEntry> Entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }
  // Compares the raw format exactly, placeholders such as %v included; the arguments play no part.
  bool Has(std::string_view level, std::string_view format) const {
    for (const auto& e : Entries())
      if (e.level == level && e.format == format) return true;
    return false;
  }

 private:
  void add(const char* level, std::string_view f, const std::vector<std::string>& a) {
    std::lock_guard lk(mu_);
    entries_.push_back({level, std::string(f), a});
  }
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
};

// Records events; `decide` answers the handler (default: ok, handed over).
class EventRecorder {
 public:
  // The decision function is copied under the lock but called without it, so it may use this
  // recorder or block without a deadlock. The event is stored only after it returns; once
  // WaitCount sees an event, its decision has been made.
  client::HandlerResult operator()(const client::Event& ev) {
    std::function<client::HandlerResult(const client::Event&)> d;
    {
      std::lock_guard lk(mu_);
      d = decide;
    }
    client::HandlerResult r = d ? d(ev) : client::HandlerResult{true, true};
    std::lock_guard lk(mu_);
    events_.push_back(ev);
    cv_.notify_all();
    return r;
  }
  std::vector<client::Event> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  int Count(std::string_view kind) const {
    int n = 0;
    for (const auto& e : Events()) n += client::EventKindName(e) == kind;
    return n;
  }
  // Waits for at least n events of the kind, counted since the recorder was created, and returns
  // false on timeout. It counts in events_ directly because Count would lock mu_ a second time.
  bool WaitCount(std::string_view kind, int n, core::Duration timeout = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      int c = 0;
      for (const auto& e : events_) c += client::EventKindName(e) == kind;
      return c >= n;
    });
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.emplace_back(client::EventKindName(e));
    return out;
  }
  // An event whose handler has already copied the old function is still answered by that one.
  void SetDecide(std::function<client::HandlerResult(const client::Event&)> d) {
    std::lock_guard lk(mu_);
    decide = std::move(d);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<client::Event> events_;
  std::function<client::HandlerResult(const client::Event&)> decide;
};

// Waits (bounded, about 10 s) until `pred` holds.
template <typename P>
bool eventually(P pred) {
  // 2000 rounds of 5 ms make up the 10 s; the check after the loop covers the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Gives the fresh device its address and commits it, so the store is in the state of a device that
// has registered. The server is not told; the caller does that where needed.
inline std::unique_ptr<DeviceStore> RegisteredStore(const JID& jid) {
  auto store = newFreshInMemoryDeviceStore(SystemRandom());
  EXPECT_TRUE(store.ok());
  (*store)->WithLiveDevice([&](Device& d) { d.id = jid; });
  EXPECT_FALSE((*store)->CommitLiveDevice(core::Context::Background()));
  return std::move(*store);
}

// Each test gets its own server, clock, recorder and client, wired together but not yet connected.
class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture() {
    store = RegisteredStore(self);
    // The server has to know the device and its public identity key before the first login, or it
    // refuses that login.
    server.RegisterDevice(self, store->LiveDeviceCopy().identity_key.pub);
    client = NewClient(store.get());
  }
  // The client goes first, while the store it points to and the recorder and counter its hooks use
  // still exist.
  ~ClientFixture() override {
    if (client) client->Disconnect();
    client.reset();
  }

  // The store may belong to another device, but the payload hook always logs in as self; a test
  // for another device must install its own hook afterwards.
  std::unique_ptr<client::Client> NewClient(DeviceStore* s) {
    auto c = std::make_unique<client::Client>(s, log);
    c->SetDialer(dialer);
    c->SetServerTrust(server.Trust());
    c->SetClock(clock);
    c->SetMessengerConfig({"test-agent", "https://base.test", "wss://chat.test/ws/chat"});
    c->SetPayloadHook([this] {
      pb::ClientPayload p;
      p.set_username(std::stoull(self.user));
      p.set_device(self.device);
      p.set_fbcat("cat");
      return p;
    });
    c->SetCATRefreshHook([this](const core::Context&) {
      ++cat_refreshes;
      return core::Error();
    });
    c->SetEventHandler([this](const client::Event& ev) { return events(ev); });
    return c;
  }

  // The order of these members matters: the server takes the clock, the dialer takes the server's
  // address, and the client comes last because it uses the others.
  const JID self{"100", 0, 1, "msgr"};
  std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
  TestChatServer server{"chat.test", clock};
  std::shared_ptr<PipeDialer> dialer = std::make_shared<PipeDialer>(&server);
  std::shared_ptr<RecordingWALogger> log = std::make_shared<RecordingWALogger>();
  EventRecorder events;
  std::atomic<int> cat_refreshes{0};
  std::unique_ptr<DeviceStore> store;
  std::unique_ptr<client::Client> client;
};

}  // namespace corvane::e2ee::testing
