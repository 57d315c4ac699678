// Test doubles for the HTTP layer: an owner (the Client interface), a log
// sink that keeps lines, and the shared fake clock.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "corvane/httpclient/client.h"
#include "corvane/httpclient/transport.h"
#include "support/test_ca.h"
#include "support/fake_clock.h"

namespace corvane::httpclient::testing {

class CaptureSink : public core::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    // Nothing is put between writes: "ab" followed by "cd" reads back as "abcd" unless a line
    // brings its own newline.
    text_.append(line);
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    // The copy is made under the lock, so later writes from other threads cannot change what the
    // caller holds.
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
  // Points at this owner's own jar, so changes made through it show in `jar`, and it must not
  // outlive the owner.
  cookies::Cookies* GetCookies() const override { return const_cast<cookies::Cookies*>(&jar); }
  core::Result<std::string> GetEndpoint(std::string_view key) const override {
    auto it = endpoints.find(std::string(key));
    // The map starts empty, so a test has to fill `endpoints` before a lookup can succeed.
    if (it == endpoints.end()) return core::Error::Format("endpoint {} not found", key);
    return it->second;
  }
  core::Logger GetLogger() const override { return logger; }
  types::Platform GetPlatform() const override { return platform; }
  bool IsAuthenticated() const override { return authenticated; }

  // Reassigning this later changes GetPlatform() but does not rebuild `jar`, which took its
  // platform at construction.
  types::Platform platform;
  cookies::Cookies jar;
  // Must stay declared before `logger`, whose initializer reads it.
  std::shared_ptr<CaptureSink> sink;
  core::Logger logger;
  std::map<std::string, std::string> endpoints;
  bool authenticated = true;
};

using RecordingClock = testsupport::FakeClock;

// Transport settings that trust the test CA.
inline HTTPSettings TestHTTPSettings() {
  HTTPSettings s;
  s.root_ca_pem = testsupport::TestCA::Get().ca_cert_pem;
  return s;
}

}  // namespace corvane::httpclient::testing
