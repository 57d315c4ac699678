// A stand-in of the Meta web client for session tests: a page load that
// answers a fixed user, a connection loop that is only a flag, and an event
// handler the test can call as the channel's threads would.
#pragma once

#include <atomic>
#include <mutex>

#include "bridge/web_client.h"

namespace corvane::bridge::testing {

class FakeWebClient : public WebClient {
 public:
  struct Shared {
    std::mutex mu;
    WebEventHandler handler;         // guarded by mu
    core::Context connect_ctx;       // guarded by mu
    core::Error page_error;          // guarded by mu
    std::shared_ptr<table::LSTable> tables;  // guarded by mu
    std::atomic<bool> block_page{false};  // page loads wait for their context to end
    std::atomic<int> page_loads{0};
    std::atomic<bool> connected{false};
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::atomic<e2ee::Device*> device{nullptr};
    WebClientOptions options;  // as construction gave them

    // Delivers one event as the web client's threads do.
    void Deliver(const WebEvent& e) {
      WebEventHandler h;
      core::Context ctx;
      {
        std::lock_guard lk(mu);
        h = handler;
        ctx = connect_ctx;
      }
      if (h) h(ctx, e);
    }
  };

  explicit FakeWebClient(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  void SetDevice(e2ee::Device* device) override { s_->device = device; }
  void SetEventHandler(WebEventHandler handler) override {
    std::lock_guard lk(s_->mu);
    s_->handler = std::move(handler);
  }
  core::Result<PageLoad> LoadMessagesPage(const core::Context& ctx) override {
    ++s_->page_loads;
    if (s_->block_page) {
      ctx.Wait();
      return core::Error::Wrap(ctx.Err(), "failed to load inbox");
    }
    std::lock_guard lk(s_->mu);
    if (s_->page_error) return s_->page_error;
    PageLoad p;
    p.user = {100042, "Ada Lovelace", "ada"};
    p.tables = s_->tables;
    return p;
  }
  core::Error Connect(const core::Context& ctx) override {
    {
      std::lock_guard lk(s_->mu);
      s_->connect_ctx = ctx;
    }
    ++s_->connects;
    s_->connected = true;
    return core::Error();
  }
  void Disconnect() override {
    ++s_->disconnects;
    s_->connected = false;
  }
  bool IsSocketConnected() const override { return s_->connected; }
  core::Error WaitUntilCanSendMessages(const core::Context&, core::Duration) override { return core::Error(); }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace corvane::bridge::testing
