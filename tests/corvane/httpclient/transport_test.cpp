#include "corvane/httpclient/transport.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/https_server.h"
#include "support/test_ca.h"

namespace corvane::httpclient {
namespace {

using testsupport::TestHttpsServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

TestResponse slowHandler(const TestRequest& r) {
  for (int i = 0; i < 500 && !*r.stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return TestResponse{200, {}, "late"};
}

TEST(TransportTest, ResponseHeaderTimeout) {
  TestHttpsServer server;
  server.SetHandler(slowHandler);
  HTTPSettings s;
  s.root_ca_pem = testsupport::TestCA::Get().ca_cert_pem;
  s.response_header_timeout = std::chrono::milliseconds(200);
  Transport t(s);
  Request req{"GET", server.BaseURL() + "/", {}, ""};
  auto r = t.RoundTrip(core::Context::Background(), req, core::SteadyClock::now() + std::chrono::seconds(30));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().SameAs(ErrResponseHeaderTimeout()));
}

TEST(TransportTest, OverallDeadline) {
  TestHttpsServer server;
  server.SetHandler(slowHandler);
  HTTPSettings s;
  s.root_ca_pem = testsupport::TestCA::Get().ca_cert_pem;
  Transport t(s);
  Request req{"GET", server.BaseURL() + "/", {}, ""};
  auto r = t.RoundTrip(core::Context::Background(), req, core::SteadyClock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().SameAs(ErrClientTimeout())) << r.error().Text();
}

TEST(TransportTest, UntrustedServerFails) {
  TestHttpsServer server;
  server.SetHandler([](const TestRequest&) { return TestResponse{200, {}, "x"}; });
  Transport t(HTTPSettings{});  // system trust store: the test CA is unknown
  Request req{"GET", server.BaseURL() + "/", {}, ""};
  auto r = t.RoundTrip(core::Context::Background(), req, core::SteadyClock::now() + std::chrono::seconds(10));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(server.Requests().empty());
}

TEST(TransportTest, RedirectTargetIsResolvedNotFollowed) {
  TestHttpsServer server;
  server.SetHandler([](const TestRequest&) { return TestResponse{302, {{"location", "../b?c=1"}}, "moved"}; });
  HTTPSettings s;
  s.root_ca_pem = testsupport::TestCA::Get().ca_cert_pem;
  Transport t(s);
  Request req{"GET", server.BaseURL() + "/x/y/z", {}, ""};
  auto r = t.RoundTrip(core::Context::Background(), req, core::SteadyClock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->response.StatusCode, 302);
  EXPECT_EQ(r->redirect_url, server.BaseURL() + "/x/b?c=1");
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace corvane::httpclient
