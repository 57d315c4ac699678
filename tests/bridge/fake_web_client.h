// A stand-in of the Meta web client for session tests: a page load that
// answers a fixed user, a connection loop that is only a flag, and an event
// handler the test can call as the channel's threads would.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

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
    std::atomic<e2ee::DeviceStore*> device{nullptr};
    WebClientOptions options;  // as construction gave them

    // Tasks as the web client would encode them.
    struct SentTask {
      std::string label;
      std::string queue;
      std::string payload;  // JSON
      bool stateless = false;
    };
    std::vector<SentTask> sent;  // guarded by mu
    // Answers each batch; an empty table when unset.
    std::function<core::Result<std::shared_ptr<table::LSTable>>(const core::Context&, const std::vector<SentTask>&)>
        answer;  // set before use
    core::Error stateless_error;
    // Answers Mercury uploads; "client is nil" when unset.
    std::function<core::Result<httpclient::MercuryUploadResponse>(int64_t, const httpclient::MercuryUploadMedia&)>
        upload;
    std::string cursor;  // last applied cursor of database 1
    // WaitUntilCanSendMessages: ready, or wait the whole limit and fail.
    std::atomic<bool> can_send{true};
    std::atomic<int64_t> wait_limit_ms{0};

    std::vector<SentTask> Sent() {
      std::lock_guard lk(mu);
      return sent;
    }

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

  void SetDevice(e2ee::DeviceStore* store) override { s_->device = store; }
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
  core::Error WaitUntilCanSendMessages(const core::Context& ctx, core::Duration limit) override {
    s_->wait_limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (s_->can_send) return core::Error();
    auto [wctx, cancel] = core::Context::WithTimeout(ctx, limit);
    wctx.Wait();
    cancel();
    return core::Error::New("timed out waiting for the socket");
  }
  core::Result<std::shared_ptr<table::LSTable>> ExecuteTasks(const core::Context& ctx,
                                                             const std::vector<socket::Task*>& tasks) override {
    std::vector<Shared::SentTask> batch;
    for (socket::Task* t : tasks) batch.push_back(encode(*t, false));
    {
      std::lock_guard lk(s_->mu);
      s_->sent.insert(s_->sent.end(), batch.begin(), batch.end());
    }
    if (s_->answer) return s_->answer(ctx, batch);
    return std::make_shared<table::LSTable>();
  }
  core::Error ExecuteStatelessTask(const core::Context&, socket::Task& task) override {
    auto sent = encode(task, true);
    std::lock_guard lk(s_->mu);
    s_->sent.push_back(std::move(sent));
    return s_->stateless_error;
  }
  core::Result<httpclient::MercuryUploadResponse> UploadMercuryMedia(
      const core::Context&, int64_t thread_id, const httpclient::MercuryUploadMedia& media) override {
    if (!s_->upload) return core::Error::New("client is nil");
    return s_->upload(thread_id, media);
  }
  std::string LastAppliedCursor(int64_t database_id) const override {
    std::lock_guard lk(s_->mu);
    return database_id == 1 ? s_->cursor : std::string();
  }

 private:
  static Shared::SentTask encode(socket::Task& t, bool stateless) {
    auto created = t.Create();
    auto payload = socket::MarshalTaskPayload(created.Payload);
    return {t.GetLabel(), created.QueueName, payload.ok() ? *payload : std::string(), stateless};
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace corvane::bridge::testing
