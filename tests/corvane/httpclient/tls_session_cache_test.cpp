#include "corvane/httpclient/tls_session_cache.h"

#include <ctime>

#include <gtest/gtest.h>

#include "corvane/httpclient/tls_profile.h"
#include "corvane/httpclient/transport.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace corvane::httpclient {
namespace {

using testsupport::TestHttpsServer;

class TlsSessionCacheTest : public ::testing::Test {
 protected:
  // A session that can be resumed: a ticket, `version`, created `age`
  // seconds ago with a lifetime of `lifetime`.
  bssl::UniquePtr<SSL_SESSION> session(uint16_t version, uint8_t tag = 1, long age = 0, uint32_t lifetime = 3600) {
    bssl::UniquePtr<SSL_SESSION> s(SSL_SESSION_new(ctx_.get()));
    EXPECT_EQ(SSL_SESSION_set_protocol_version(s.get(), version), 1);
    const uint8_t ticket[] = {tag, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(SSL_SESSION_set_ticket(s.get(), ticket, sizeof(ticket)), 1);
    SSL_SESSION_set_time(s.get(), static_cast<uint64_t>(std::time(nullptr) - age));
    SSL_SESSION_set_timeout(s.get(), lifetime);
    EXPECT_EQ(SSL_SESSION_is_resumable(s.get()), 1);
    return s;
  }

  testsupport::SslCtxPtr ctx_{SSL_CTX_new(TLS_client_method())};
};

// TLS 1.3 sessions are offered once each, the newest first; at most two
// are kept per key.
TEST_F(TlsSessionCacheTest, Tls13SessionsAreSingleUseNewestFirst) {
  auto cache = TlsSessionCache::New();
  auto a = session(TLS1_3_VERSION, 1), b = session(TLS1_3_VERSION, 2), c = session(TLS1_3_VERSION, 3);
  SSL_SESSION *pb = b.get(), *pc = c.get();
  cache->Put("k", std::move(a));
  cache->Put("k", std::move(b));
  cache->Put("k", std::move(c));
  EXPECT_EQ(cache->Sessions("k"), 2u);
  EXPECT_EQ(cache->Take("k").get(), pc);
  EXPECT_EQ(cache->Take("k").get(), pb);
  EXPECT_EQ(cache->Take("k"), nullptr);
  EXPECT_EQ(cache->Keys(), 0u);
}

// A TLS 1.2 session stays until it expires; an expired one is never
// offered; one that cannot be resumed is not kept.
TEST_F(TlsSessionCacheTest, Tls12SessionsStayExpiredOnesGo) {
  auto cache = TlsSessionCache::New();
  auto s = session(TLS1_2_VERSION);
  SSL_SESSION* p = s.get();
  cache->Put("k", std::move(s));
  EXPECT_EQ(cache->Take("k").get(), p);
  EXPECT_EQ(cache->Take("k").get(), p);
  EXPECT_EQ(cache->Sessions("k"), 1u);

  cache->Put("old", session(TLS1_3_VERSION, 1, /*age=*/7200, /*lifetime=*/3600));
  EXPECT_EQ(cache->Take("old"), nullptr);
  EXPECT_EQ(cache->Sessions("old"), 0u);

  cache->Put("blank", bssl::UniquePtr<SSL_SESSION>(SSL_SESSION_new(ctx_.get())));
  EXPECT_EQ(cache->Sessions("blank"), 0u);
}

// Keys beyond the bound go least recently used first; a bound of 0 keeps
// nothing.
TEST_F(TlsSessionCacheTest, BoundedByKeysLeastRecentlyUsedFirst) {
  auto cache = TlsSessionCache::New(2);
  cache->Put("a", session(TLS1_2_VERSION));
  cache->Put("b", session(TLS1_2_VERSION));
  EXPECT_NE(cache->Take("a"), nullptr);  // "a" is now the most recent
  cache->Put("c", session(TLS1_2_VERSION));
  EXPECT_EQ(cache->Keys(), 2u);
  EXPECT_EQ(cache->Sessions("a"), 1u);
  EXPECT_EQ(cache->Sessions("b"), 0u);
  EXPECT_EQ(cache->Sessions("c"), 1u);

  auto off = TlsSessionCache::New(0);
  off->Put("a", session(TLS1_3_VERSION));
  EXPECT_EQ(off->Keys(), 0u);
}

TEST(TlsSessionKeyTest, OriginTrustAndAlpnEachCount) {
  const std::vector<std::string> h2{"h2", "http/1.1"}, h1{"http/1.1"};
  const std::string base = TlsSessionKey("edge.example", 443, "system", h2);
  EXPECT_EQ(base, "edge.example:443|system|h2,http/1.1");
  EXPECT_NE(TlsSessionKey("edge.example", 8443, "system", h2), base);
  EXPECT_NE(TlsSessionKey("other.example", 443, "system", h2), base);
  EXPECT_NE(TlsSessionKey("edge.example", 443, TrustScope(testsupport::TestCA::Get().ca_cert_pem), h2), base);
  EXPECT_NE(TlsSessionKey("edge.example", 443, "system", h1), base);
  EXPECT_EQ(TlsSessionKey("::1", 443, "system", h1), "[::1]:443|system|http/1.1");
}

// ---- the transport against the loopback server ----

std::string get(Transport& t, const std::string& url) {
  Request req{"GET", url, {}, ""};
  auto r = t.RoundTrip(core::Context::Background(), req, core::SteadyClock::now() + std::chrono::seconds(20));
  if (!r.ok()) return r.error().Text();
  return r->body;
}

class TransportResumptionTest : public ::testing::TestWithParam<bool> {
 protected:
  TransportResumptionTest() {
    server_.SetHandler([](const testsupport::TestRequest& r) {
      return testsupport::TestResponse{200, {}, r.protocol};
    });
  }
  HTTPSettings settings() const {
    HTTPSettings s;
    s.root_ca_pem = testsupport::TestCA::Get().ca_cert_pem;
    s.force_http1 = GetParam();
    return s;
  }
  std::string url(const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(server_.Port()) + "/";
  }
  std::string protocol() const { return GetParam() ? "HTTP/1.1" : "HTTP/2"; }

  TestHttpsServer server_;
};

// Every later connection to the origin resumes a session of an earlier one
// (a TLS 1.3 ticket is used once, and each connection brings new ones).
TEST_P(TransportResumptionTest, LaterConnectionsToTheOriginResume) {
  Transport t(settings());
  for (int i = 0; i < 3; ++i) {
    t.CloseIdleConnections();
    EXPECT_EQ(get(t, url()), protocol());
  }
  EXPECT_EQ(server_.Resumed(), (std::vector<bool>{false, true, true}));
}

// Another origin (the same server under another name) does not get the
// session; with resumption turned off nothing is resumed.
TEST_P(TransportResumptionTest, SessionsStayWithTheirOriginAndCanBeTurnedOff) {
  Transport t(settings());
  EXPECT_EQ(get(t, url("localhost")), protocol());
  EXPECT_EQ(get(t, url("127.0.0.1")), protocol());
  HTTPSettings off = settings();
  off.tls_session_origins = 0;
  Transport u(off);
  EXPECT_EQ(get(u, url()), protocol());
  u.CloseIdleConnections();
  EXPECT_EQ(get(u, url()), protocol());
  EXPECT_EQ(server_.Resumed(), (std::vector<bool>{false, false, false, false}));
}

INSTANTIATE_TEST_SUITE_P(Protocols, TransportResumptionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Http11" : "Http2"; });

}  // namespace
}  // namespace corvane::httpclient
