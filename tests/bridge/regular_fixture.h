// A connected account client over the stand-in web client, for tests of
// the regular channel's operations, and LightSpeed tables built from short
// call lists.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "bridge/client.h"
#include "bridge/fake_web_client.h"
#include "corvane/table/capture_log.h"
#include "support/fake_clock.h"
#include "support/lightspeed_payload.h"

namespace corvane::bridge::testing {

// A table from calls given as JSON: [["insertMessage", {...}], ...].
inline std::shared_ptr<table::LSTable> TableOf(std::string_view calls_json) {
  // The calls are encoded into a payload and decoded again, so the table has gone through the
  // decoder rather than being filled by hand. If a step fails the result is null.
  auto calls = corvane::testing::ParseLSCalls(calls_json);
  EXPECT_TRUE(calls.ok()) << calls.error().Text();
  if (!calls.ok()) return nullptr;
  auto payload = corvane::testing::BuildLSPayload(*calls);
  EXPECT_TRUE(payload.ok()) << payload.error().Text();
  if (!payload.ok()) return nullptr;
  auto t = corvane::testing::DecodeLSPayload(*payload);
  return t.ok() ? *t : nullptr;
}

class RegularClientTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(); }

  // SetUp calls this with the defaults. A test that needs other settings resets `client_` and
  // calls it again.
  void connect(core::Duration ready_timeout = std::chrono::seconds(10), bool fault_send = false) {
    api::ClientConfig cfg;
    cfg.cookies = {{"xs", "secret-session"}, {"c_user", "100042"}};
    cfg.platform = "messenger";
    cfg.e2eeMemoryOnly = true;
    cfg.logLevel = "debug";
    cfg.faultSend = fault_send;
    ClientEnvironment env;
    env.log_sink = log_;
    env.clock = clock_;
    env.send_ready_timeout = ready_timeout;
    // Each web client shares `web_`, so scripted answers and recorded tasks outlive a reconnect or
    // a second client.
    env.web_client_factory = [this](WebClientOptions o) -> core::Result<std::unique_ptr<WebClient>> {
      web_->options = o;
      return std::unique_ptr<WebClient>(new FakeWebClient(web_));
    };
    // Runs after the defaults are in place, so a test can override any of them, the factory
    // included. It has to be set before connect() runs.
    if (change_env_) change_env_(env);
    auto c = Client::NewClient(cfg, std::move(env));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = *c;
    auto user = client_->Connect();
    ASSERT_TRUE(user.ok()) << user.error().Text();
  }

  // Every queued event as {"type":..,"data":..}, without waiting.
  std::vector<std::string> drainEvents() {
    std::vector<std::string> out;
    while (true) {
      auto e = client_->TryNextEvent();
      if (!e) return out;
      // Parsing and serializing again gives uniform spacing for comparison. It also makes event
      // data that is not valid JSON throw instead of slipping through.
      out.push_back(boost::json::serialize(boost::json::parse("{\"type\":\"" + e->type + "\",\"data\":" +
                                                              core::ToJson(e->data) + "}")));
    }
  }

  std::shared_ptr<corvane::testing::CaptureSink> log_ = std::make_shared<corvane::testing::CaptureSink>();
  std::string logText() const {
    // The lines are joined without a separator. Tests only search this text for fragments, so line
    // ends don't matter.
    std::string all;
    for (const auto& l : log_->Lines()) all += l;
    return all;
  }
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  std::shared_ptr<FakeWebClient::Shared> web_ = std::make_shared<FakeWebClient::Shared>();
  std::shared_ptr<Client> client_;
  // Applied to the environment before the client is built.
  std::function<void(ClientEnvironment&)> change_env_;
};

}  // namespace corvane::bridge::testing
