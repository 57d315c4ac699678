// A websocket whose peer has stopped reading: every write is taken as
// under way at once and finishes only when the connection is aborted, and
// reads wait for the abort too. It shows whether stopping a connection ends
// a write in progress or waits for its time-out.
//
//   auto stalled = std::make_shared<testsupport::StalledConn>();
//   opts.Dial = stalled->Dialer();
//   ... ASSERT_TRUE(stalled->WaitWriting());
//
// Thread-safety: all operations are safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/context.h"
#include "core/sync.h"
#include "corvane/dgw/socket.h"
#include "corvane/dgw/ws_conn.h"

namespace corvane::testsupport {

class StalledConn final : public dgw::WsConnection, public std::enable_shared_from_this<StalledConn> {
 public:
  core::Result<dgw::WsMessage> Read() override {
    (void)aborted_.Wait(core::Context::Background());
    return core::Error::New("websocket: connection closed");
  }

  void WriteAsync(dgw::WsMessage, const core::Context&, core::TimePoint, WriteDone done) override {
    {
      std::lock_guard lk(mu_);
      if (!aborted_.IsSet()) {
        pending_.push_back(std::move(done));
        writing_.Set();
        return;
      }
    }
    if (done) done(core::Error::New("websocket: connection closed"));
  }

  void Close(uint16_t, std::string) override {}

  void Abort(std::function<void(core::Error)> = nullptr) override {
    std::vector<WriteDone> pending;
    {
      std::lock_guard lk(mu_);
      aborted_.Set();
      pending.swap(pending_);
    }
    for (auto& d : pending) {
      if (d) d(core::Error::New("websocket: connection closed"));
    }
  }

  // Waits (up to 10 s) until a write is under way.
  bool WaitWriting() {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    core::Error e = writing_.Wait(ctx);
    cancel();
    return !e;
  }
  bool Aborted() const { return aborted_.IsSet(); }

  // A dialer that hands out this connection.
  dgw::Dialer Dialer() {
    std::shared_ptr<StalledConn> self = shared_from_this();
    return [self](const core::Context&, const std::string&, const dgw::Headers&,
                  const httpclient::WebsocketDialSettings&) -> core::Result<std::shared_ptr<dgw::WsConnection>> {
      return std::shared_ptr<dgw::WsConnection>(self);
    };
  }

 private:
  std::mutex mu_;
  std::vector<WriteDone> pending_;  // guarded by mu_
  core::Event writing_;
  core::Event aborted_;
};

}  // namespace corvane::testsupport
