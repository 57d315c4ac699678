// Bounded reads of the transport (Request::body_limit): at most the limit
// plus one byte is kept, a declared oversize is refused after the headers,
// and a coded body is bounded by its decoded size, on HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <atomic>

#include "corvane/httpclient/transport.h"
#include "encoders.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace corvane::httpclient {
namespace {

using testsupport::TestHttpsServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

constexpr size_t kLimit = 64 * 1024;

core::Result<Exchange> boundedGet(Transport& t, const std::string& url, size_t limit,
                                  types::Headers headers = {}) {
  Request req{"GET", url, std::move(headers), ""};
  req.body_limit = limit;
  return t.RoundTrip(core::Context::Background(), req, core::SteadyClock::now() + std::chrono::seconds(20));
}

TEST(BoundedReadTest, KeepsAtMostTheLimitPlusOneByte) {
  const std::string exact(kLimit, 'e');
  const std::string big(8 * kLimit, 'b');
  const std::string zeros(16 << 20, '\0');
  TestHttpsServer server;
  server.SetHandler([&](const TestRequest& r) -> TestResponse {
    if (r.Path() == "/exact") return {200, {}, exact};
    if (r.Path() == "/big") return {200, {}, big};
    if (r.Path() == "/gzip-exact") return {200, {{"content-encoding", "gzip"}}, testing::Gzip(exact)};
    if (r.Path() == "/gzip-bomb") return {200, {{"content-encoding", "gzip"}}, testing::Gzip(zeros)};
    return {200, {}, "small"};
  });
  for (bool http1 : {false, true}) {
    SCOPED_TRACE(http1 ? "HTTP/1.1" : "HTTP/2");
    HTTPSettings s;
    s.root_ca_pem = testsupport::TestCA::Get().ca_cert_pem;
    s.force_http1 = http1;
    Transport t(s);
    auto small = boundedGet(t, server.BaseURL() + "/small", kLimit);
    ASSERT_TRUE(small.ok()) << small.error().Text();
    EXPECT_EQ(small->body, "small");
    EXPECT_EQ(DeclaredContentLength(small->response), 5);

    auto at = boundedGet(t, server.BaseURL() + "/exact", kLimit);
    ASSERT_TRUE(at.ok()) << at.error().Text();
    EXPECT_FALSE(at->body_err);
    EXPECT_EQ(at->body, exact);
    EXPECT_LE(at->body.capacity(), kLimit + 1);

    // Declared above the limit: the exchange ends at the headers.
    auto declared = boundedGet(t, server.BaseURL() + "/big", kLimit);
    ASSERT_TRUE(declared.ok()) << declared.error().Text();
    EXPECT_FALSE(declared->body_err);
    EXPECT_EQ(declared->body, "");
    EXPECT_EQ(DeclaredContentLength(declared->response), static_cast<int64_t>(big.size()));

    // A declared length within a bigger limit reads the body; the limit
    // bounds what is kept when none is declared (coded bodies).
    types::Headers gzip;
    gzip.Add("accept-encoding", "gzip");
    auto coded = boundedGet(t, server.BaseURL() + "/gzip-exact", kLimit, gzip);
    ASSERT_TRUE(coded.ok()) << coded.error().Text();
    EXPECT_EQ(coded->body, exact);
    EXPECT_EQ(DeclaredContentLength(coded->response), std::nullopt);
    auto bomb = boundedGet(t, server.BaseURL() + "/gzip-bomb", kLimit, gzip);
    ASSERT_TRUE(bomb.ok()) << bomb.error().Text();
    EXPECT_FALSE(bomb->body_err) << bomb->body_err.Text();
    EXPECT_EQ(bomb->body.size(), kLimit + 1);
    EXPECT_LE(bomb->body.capacity(), kLimit + 1);

    // The connection stays usable for the next request.
    auto again = boundedGet(t, server.BaseURL() + "/small", kLimit);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(again->body, "small");
  }
}

TEST(BoundedReadTest, DeclaredContentLengthReadsOnlyPlainNumbers) {
  struct Case {
    std::string length;
    std::string coding;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", "", 0},         {"123", "", 123},   {" 7 ", "", 7},         {"", "", std::nullopt},
      {"-1", "", std::nullopt}, {"1e3", "", std::nullopt}, {"12", "gzip", std::nullopt}, {"12", "identity", 12},
      {"9999999999999999999", "", std::nullopt},
  };
  for (const Case& c : cases) {
    Response r;
    if (!c.length.empty()) r.Header.Add("content-length", c.length);
    if (!c.coding.empty()) r.Header.Add("content-encoding", c.coding);
    EXPECT_EQ(DeclaredContentLength(r), c.want) << c.length << " " << c.coding;
  }
}

}  // namespace
}  // namespace corvane::httpclient
