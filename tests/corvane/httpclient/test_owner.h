// Test doubles for the HTTP layer: an owner (the Client interface), a clock
// that records sleeps instead of sleeping, and a log sink that keeps lines.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "corvane/httpclient/client.h"

namespace corvane::httpclient::testing {

class CaptureSink : public core::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_.append(line);
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class FakeOwner : public Client {
 public:
  explicit FakeOwner(types::Platform p = types::Platform::Facebook)
      : platform(p), jar(p), sink(std::make_shared<CaptureSink>()), logger(sink, core::LogLevel::kTrace) {}
  cookies::Cookies* GetCookies() const override { return const_cast<cookies::Cookies*>(&jar); }
  core::Result<std::string> GetEndpoint(std::string_view key) const override {
    auto it = endpoints.find(std::string(key));
    if (it == endpoints.end()) return core::Error::Format("endpoint {} not found", key);
    return it->second;
  }
  core::Logger GetLogger() const override { return logger; }
  types::Platform GetPlatform() const override { return platform; }
  bool IsAuthenticated() const override { return authenticated; }

  types::Platform platform;
  cookies::Cookies jar;
  std::shared_ptr<CaptureSink> sink;
  core::Logger logger;
  std::map<std::string, std::string> endpoints;
  bool authenticated = true;
};

// Records each requested sleep and returns at once (or with the context's
// error when it has ended).
class RecordingClock : public core::Clock {
 public:
  int64_t UnixNanos() const override { return 1'700'000'000'000'000'000; }
  core::Error Sleep(const core::Context& ctx, core::Duration d) const override {
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
    }
    if (on_sleep_) on_sleep_();
    return ctx.Err();
  }
  std::vector<core::Duration> Sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  std::function<void()> on_sleep_;

 private:
  mutable std::mutex mu_;
  mutable std::vector<core::Duration> sleeps_;
};

}  // namespace corvane::httpclient::testing
