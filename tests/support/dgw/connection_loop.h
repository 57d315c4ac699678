// Serves each connection a FakeDgwServer accepts on a thread of its own,
// with per-connection state, for the peers built on the fake server.
//
//   ConnectionLoop<MyState> loop(server, [&](int index, auto& entry) {
//     while (!loop.Stopping()) { ... entry.conn->NextFrame() ... }
//   });
//
// Connections are numbered from 1. Ended connections other than the newest
// are let go when the next one arrives, so a long-running peer keeps only
// live ones.
//
// Thread-safety: all methods are safe from any thread; the state of an
// entry is its user's to guard.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "support/dgw/fake_dgw_server.h"

namespace corvane::testsupport {

template <typename State>
class ConnectionLoop {
 public:
  struct Entry {
    std::shared_ptr<FakeDgwConn> conn;
    State state;
  };
  // Runs on the connection's own thread until it returns.
  using Serve = std::function<void(int index, Entry& entry)>;

  // With `path`, serves the connections the server routes to that path
  // (FakeDgwServer::ServeSeparately) instead of the main ones.
  ConnectionLoop(FakeDgwServer& server, Serve serve, std::string path = "")
      : server_(server), serve_(std::move(serve)), path_(std::move(path)) {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ConnectionLoop() { Stop(); }
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Ends the connections and joins every thread; `serve` runs no more once
  // it returns. Idempotent.
  void Stop() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::shared_ptr<Served>> served;
    {
      std::lock_guard lk(mu_);
      for (auto& [index, s] : served_) served.push_back(s);
    }
    for (auto& s : served) s->entry->conn->Abort();
    for (auto& s : served) {
      if (s->thread.joinable()) s->thread.join();
    }
  }
  bool Stopping() const { return stop_; }

  int Connections() const { return connections_; }
  bool WaitConnections(int n, core::Duration timeout) const {
    auto deadline = core::SteadyClock::now() + timeout;
    while (connections_ < n) {
      if (core::SteadyClock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Connection `index`, null once let go.
  std::shared_ptr<Entry> Get(int index) const {
    std::lock_guard lk(mu_);
    auto it = served_.find(index);
    return it == served_.end() ? nullptr : it->second->entry;
  }
  // The newest connection, null before the first.
  std::shared_ptr<Entry> Newest() const {
    std::lock_guard lk(mu_);
    return served_.empty() ? nullptr : served_.rbegin()->second->entry;
  }

 private:
  struct Served {
    std::shared_ptr<Entry> entry;
    std::thread thread;
    std::atomic<bool> done{false};  // its serving thread has returned
  };

  void acceptLoop() {
    while (!stop_) {
      auto conn = path_.empty() ? server_.Accept(std::chrono::milliseconds(50))
                                : server_.AcceptAt(path_, std::chrono::milliseconds(50));
      if (!conn) continue;
      auto s = std::make_shared<Served>();
      s->entry = std::make_shared<Entry>();
      s->entry->conn = conn;
      const int index = connections_ + 1;
      std::vector<std::shared_ptr<Served>> ended;
      {
        std::lock_guard lk(mu_);
        std::erase_if(served_, [&](auto& e) {
          if (!e.second->done) return false;
          ended.push_back(std::move(e.second));
          return true;
        });
        served_[index] = s;
      }
      for (auto& e : ended) e->thread.join();  // already returned
      // Counted first, so that what the connection's first request finds
      // is that it is the newest.
      connections_ = index;
      s->thread = std::thread([this, index, s] {
        serve_(index, *s->entry);
        s->done = true;
      });
    }
  }

  FakeDgwServer& server_;
  Serve serve_;
  const std::string path_;
  mutable std::mutex mu_;
  std::map<int, std::shared_ptr<Served>> served_;  // guarded by mu_
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

}  // namespace corvane::testsupport
