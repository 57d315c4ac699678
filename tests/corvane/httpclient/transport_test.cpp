#include "corvane/httpclient/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "counting_server.h"
#include "encoders.h"
#include "support/https_server.h"
#include "support/proxies.h"
#include "support/test_ca.h"

namespace corvane::httpclient {
namespace {

using testsupport::TestHttpsServer;
using testsupport::TestProxy;
using testsupport::TestRequest;
using testsupport::TestResponse;

TestResponse slowHandler(const TestRequest& r) {
  for (int i = 0; i < 500 && !*r.stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return TestResponse{200, {}, "late"};
}

HTTPSettings trusting() {
  HTTPSettings s;
  s.root_ca_pem = testsupport::TestCA::Get().ca_cert_pem;
  return s;
}

core::TimePoint in(int seconds) { return core::SteadyClock::now() + std::chrono::seconds(seconds); }

core::Result<Exchange> get(Transport& t, const std::string& url, types::Headers headers = {}) {
  return t.RoundTrip(core::Context::Background(), Request{"GET", url, std::move(headers), ""}, in(20));
}

TEST(TransportTest, ResponseHeaderTimeout) {
  TestHttpsServer server;
  server.SetHandler(slowHandler);
  for (bool http1 : {false, true}) {
    HTTPSettings s = trusting();
    s.force_http1 = http1;
    s.response_header_timeout = std::chrono::milliseconds(200);
    Transport t(s);
    Request req{"GET", server.BaseURL() + "/", {}, ""};
    auto r = t.RoundTrip(core::Context::Background(), req, core::SteadyClock::now() + std::chrono::seconds(30));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().SameAs(ErrResponseHeaderTimeout())) << r.error().Text();
  }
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
  EXPECT_EQ(r.error().Text().rfind("tls: failed to verify certificate: ", 0), 0u) << r.error().Text();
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

// ALPN, and ALPS with it, offer h2 unless HTTP/1.1 is forced; the server
// name goes out for host names only; every hello carries ECH GREASE.
TEST(TransportTest, HelloFollowsTheOfferedProtocols) {
  TestHttpsServer server;
  server.SetHandler([](const TestRequest& r) { return TestResponse{200, {}, r.protocol}; });
  const std::string by_name = "https://localhost:" + std::to_string(server.Port()) + "/";
  struct Case {
    bool http1;
    std::string url;
    std::vector<std::string> alpn, alps;
    std::string sni, proto;
  } cases[] = {
      {false, server.BaseURL() + "/", {"h2", "http/1.1"}, {"h2"}, "", "HTTP/2.0"},
      {true, server.BaseURL() + "/", {"http/1.1"}, {}, "", "HTTP/1.1"},
      {false, by_name, {"h2", "http/1.1"}, {"h2"}, "localhost", "HTTP/2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.http1 ? " HTTP/1.1" : ""));
    HTTPSettings s = trusting();
    s.force_http1 = c.http1;
    Transport t(s);
    auto r = get(t, c.url);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->response.Proto, c.proto);
    auto hello = server.Hellos().back();
    EXPECT_EQ(hello.alpn, c.alpn);
    EXPECT_EQ(hello.alps, c.alps);
    EXPECT_EQ(hello.sni, c.sni);
    EXPECT_TRUE(hello.Has(0xfe0d)) << "ECH GREASE";
  }
}

// ---- connection reuse ----

// Sequential and concurrent requests to one origin share one HTTP/2
// connection, the first burst included (it waits for one shared dial).
TEST(TransportTest, Http2CarriesEveryRequestOnOneConnection) {
  TestHttpsServer server;
  server.SetHandler([](const TestRequest& r) { return TestResponse{200, {}, r.Path()}; });
  Transport t(trusting());
  auto burst = [&](int n) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        auto r = get(t, server.BaseURL() + "/c" + std::to_string(i));
        if (r.ok() && r->body == "/c" + std::to_string(i) && r->response.Proto == "HTTP/2.0") ++ok;
      });
    }
    for (auto& th : threads) th.join();
    return ok.load();
  };
  EXPECT_EQ(burst(6), 6);
  for (int i = 0; i < 3; ++i) {
    auto r = get(t, server.BaseURL() + "/s");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->response.Proto, "HTTP/2.0");
  }
  EXPECT_EQ(burst(6), 6);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Hellos().size(), 1u);
  for (const auto& req : server.Requests()) EXPECT_EQ(req.connection, 1);
}

TEST(TransportTest, Http1KeepsConnectionsAliveAndDropsClosedOnes) {
  TestHttpsServer server;
  server.SetHandler([](const TestRequest& r) {
    TestResponse resp{200, {}, r.Path()};
    resp.close_connection = r.Path() == "/last";
    return resp;
  });
  HTTPSettings s = trusting();
  s.force_http1 = true;
  Transport t(s);
  for (const char* path : {"/a", "/b", "/last", "/c", "/d"}) {
    auto r = get(t, server.BaseURL() + path);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().Text();
    EXPECT_EQ(r->response.Proto, "HTTP/1.1");
    EXPECT_EQ(r->body, path);
  }
  std::vector<int> conns;
  for (const auto& req : server.Requests()) conns.push_back(req.connection);
  EXPECT_EQ(conns, (std::vector<int>{1, 1, 1, 2, 2}));
  // A request that asks for the end of its connection ends it too.
  types::Headers close;
  close.Add("connection", "close");
  ASSERT_TRUE(get(t, server.BaseURL() + "/e", close).ok());
  ASSERT_TRUE(get(t, server.BaseURL() + "/f").ok());
  EXPECT_EQ(server.Requests().back().connection, 3);
}

TEST(TransportTest, Http2ConnectionAfterGoawayIsNotReused) {
  TestHttpsServer server;
  server.SetHandler([](const TestRequest& r) {
    TestResponse resp{200, {}, r.Path()};
    resp.close_connection = r.Path() == "/bye";
    return resp;
  });
  Transport t(trusting());
  for (const char* path : {"/a", "/bye", "/b", "/c"}) {
    auto r = get(t, server.BaseURL() + path);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().Text();
    EXPECT_EQ(r->body, path);
  }
  std::vector<int> conns;
  for (const auto& req : server.Requests()) conns.push_back(req.connection);
  EXPECT_EQ(conns, (std::vector<int>{1, 1, 2, 2}));
}

TEST(TransportTest, IdleConnectionsCloseAfterTheirTimeoutOrOnRequest) {
  TestHttpsServer server;
  server.SetHandler([](const TestRequest&) { return TestResponse{200, {}, "ok"}; });
  for (bool http1 : {false, true}) {
    SCOPED_TRACE(http1 ? "HTTP/1.1" : "HTTP/2");
    const int before = server.Connections();
    HTTPSettings s = trusting();
    s.force_http1 = http1;
    s.idle_conn_timeout = std::chrono::milliseconds(100);
    Transport t(s);
    ASSERT_TRUE(get(t, server.BaseURL() + "/").ok());
    // Far past the idle timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(get(t, server.BaseURL() + "/").ok());
    EXPECT_EQ(server.Connections() - before, 2);

    Transport kept(trusting());
    ASSERT_TRUE(get(kept, server.BaseURL() + "/").ok());
    kept.CloseIdleConnections();
    ASSERT_TRUE(get(kept, server.BaseURL() + "/").ok());
    EXPECT_EQ(server.Connections() - before, 4);
  }
}

// ---- the HTTP/2 priority ----

TEST(TransportTest, EveryHeadersCarriesThePriorityEvenAfterNoRfc7540Priorities) {
  for (bool no_rfc7540 : {false, true}) {
    SCOPED_TRACE(no_rfc7540);
    TestHttpsServer::Options o;
    o.no_rfc7540_priorities = no_rfc7540;
    TestHttpsServer server(o);
    server.SetHandler([](const TestRequest&) { return TestResponse{200, {}, "ok"}; });
    Transport t(trusting());
    // The server's SETTINGS has surely arrived before the later requests.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(t, server.BaseURL() + "/").ok());
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) {
      EXPECT_TRUE(r.h2_priority.present);
      EXPECT_TRUE(r.h2_priority.exclusive);
      EXPECT_EQ(r.h2_priority.depends_on, 0);
      EXPECT_EQ(r.h2_priority.weight, 256);
    }
  }
}

// ---- bodies ----

TEST(TransportTest, EncodedAnswersAreDecodedAndBounded) {
  std::string plain;
  for (int i = 0; i < 20000; ++i) plain += "row " + std::to_string(i) + "\n";
  const std::string zeros(32 << 20, '\0');
  TestHttpsServer server;
  server.SetHandler([&](const TestRequest& r) {
    const std::string coding = r.Path().substr(1, r.Path().find('/', 1) - 1);
    const bool bomb = r.Path().find("/bomb") != std::string::npos;
    const std::string& body = bomb ? zeros : plain;
    std::string coded = coding == "gzip" ? testing::Gzip(body)
                        : coding == "br" ? testing::Brotli(body)
                        : coding == "zstd" ? testing::Zstd(body)
                        : coding == "deflate" ? testing::Deflate(body, 15)
                                              : body;
    return TestResponse{200, {{"content-encoding", coding}}, coded};
  });
  for (bool http1 : {false, true}) {
    HTTPSettings s = trusting();
    s.force_http1 = http1;
    s.max_response_bytes = 4 << 20;
    Transport t(s);
    for (const char* coding : {"gzip", "br", "zstd", "deflate"}) {
      SCOPED_TRACE(std::string(coding) + (http1 ? " HTTP/1.1" : " HTTP/2"));
      types::Headers h;
      h.Add("accept-encoding", "gzip, deflate, br, zstd");
      auto r = get(t, server.BaseURL() + "/" + coding + "/page", h);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_FALSE(r->body_err) << r->body_err.Text();
      EXPECT_EQ(r->body, plain);
      EXPECT_EQ(r->response.Header.Get("content-encoding"), coding);
      EXPECT_EQ(server.Requests().back().Header("accept-encoding"), "gzip, deflate, br, zstd");

      auto bomb = get(t, server.BaseURL() + "/" + std::string(coding) + "/bomb", h);
      ASSERT_TRUE(bomb.ok()) << bomb.error().Text();
      EXPECT_EQ(bomb->body_err.Text(), "response body exceeds 4194304 bytes");
      EXPECT_LE(bomb->body.size(), s.max_response_bytes);
    }
  }
}

// A long Content-Encoding list fails the body instead of the process; a
// list within the cap is undone stage by stage.
TEST(TransportTest, StackedCodingsAreCapped) {
  std::string plain;
  for (int i = 0; i < 1000; ++i) plain += "row " + std::to_string(i) + "\n";
  std::string deep = plain;
  std::string deep_list;
  for (int i = 0; i < 600; ++i) {
    deep = testing::Gzip(deep);
    deep_list += i ? ",gzip" : "gzip";
  }
  const std::string four = testing::Zstd(testing::Brotli(testing::Gzip(testing::Gzip(plain))));
  TestHttpsServer server;
  server.SetHandler([&](const TestRequest& r) {
    if (r.Path() == "/deep") return TestResponse{200, {{"content-encoding", deep_list}}, deep};
    return TestResponse{200, {{"content-encoding", "gzip, gzip, br, zstd"}}, four};
  });
  for (bool http1 : {false, true}) {
    SCOPED_TRACE(http1 ? "HTTP/1.1" : "HTTP/2");
    HTTPSettings s = trusting();
    s.force_http1 = http1;
    Transport t(s);
    auto r = get(t, server.BaseURL() + "/deep");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->body_err.Text(), "content-encoding: more than 4 codings");
    auto ok = get(t, server.BaseURL() + "/four");
    ASSERT_TRUE(ok.ok()) << ok.error().Text();
    EXPECT_FALSE(ok->body_err) << ok->body_err.Text();
    EXPECT_EQ(ok->body, plain);
  }
}

// (The HTTP/2 bound is checked in h2_session_test: the test server's
// nghttp2 will not send header blocks this large.)
TEST(TransportTest, OversizedResponseHeadersFail) {
  TestHttpsServer server;
  server.SetHandler([](const TestRequest&) {
    TestResponse resp{200, {}, ""};
    for (int i = 0; i < 40; ++i) resp.headers.emplace_back("x-big-" + std::to_string(i), std::string(8000, 'h'));
    return resp;
  });
  HTTPSettings s = trusting();
  s.force_http1 = true;
  Transport t(s);
  auto r = get(t, server.BaseURL() + "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "net/http: response headers exceed 262144 bytes");
}

// A raw server for what the test server cannot do: it answers the first
// request on its first connection with `head` (status line, headers, the
// first body bytes), then (plain only) sends `tail` over and over until
// `tail_cap` bytes of it went out or the client closed, and then holds the
// connection open, sending nothing more, until it is destroyed. TLS with
// the test CA unless `plain`.
class StallingServer {
 public:
  StallingServer(std::string head, bool plain, std::string tail = "", size_t tail_cap = 0)
      : head_(std::move(head)), plain_(plain), tail_(std::move(tail)), tail_cap_(tail_cap) {
    if (!plain_) ctx_ = testsupport::NewServerSslCtx({"http/1.1"});
    fd_ = testing::ListenOnLoopback(&port_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] { loop(); });
  }
  ~StallingServer() {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  std::string URL() const { return (plain_ ? "http://" : "https://") + std::string("127.0.0.1:") + std::to_string(port_); }
  std::string Received() {
    std::lock_guard lk(mu_);
    return received_;
  }
  // Waits until the tail is over (all sent, or the client closed); the
  // bytes of it sent.
  size_t WaitTailEnded() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return tail_ended_; });
    return tail_sent_;
  }

 private:
  void loop() {
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(p, 2, 20000) <= 0 || p[0].revents) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    SSL* ssl = nullptr;
    if (!plain_) {
      ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(c);
        return;
      }
    }
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      int n = ssl ? SSL_read(ssl, buf, sizeof(buf)) : static_cast<int>(::recv(c, buf, sizeof(buf), 0));
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      received_ = req;
    }
    if (ssl) {
      SSL_write(ssl, head_.data(), static_cast<int>(head_.size()));
    } else {
      (void)!::send(c, head_.data(), head_.size(), MSG_NOSIGNAL);
    }
    size_t sent = 0;
    while (plain_ && !tail_.empty() && sent < tail_cap_) {
      pollfd q[2] = {{wake_[0], POLLIN, 0}, {c, POLLOUT, 0}};
      if (::poll(q, 2, 20000) <= 0 || q[0].revents) break;
      ssize_t n = ::send(c, tail_.data(), std::min(tail_.size(), tail_cap_ - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    {
      std::lock_guard lk(mu_);
      tail_sent_ = sent;
      tail_ended_ = true;
    }
    cv_.notify_all();
    pollfd w{wake_[0], POLLIN, 0};
    ::poll(&w, 1, 30000);
    if (ssl) SSL_free(ssl);
    ::close(c);
  }

  std::string head_;
  bool plain_;
  std::string tail_;
  size_t tail_cap_;
  testsupport::SslCtxPtr ctx_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string received_;
  bool tail_ended_ = false;
  size_t tail_sent_ = 0;
};

// The most bytes the kernel can hold between a sender and a receiver that
// reads nothing on this machine: both socket buffers at their largest.
size_t socketBuffersMax() {
  size_t total = 0;
  for (const char* path : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    std::ifstream f(path);
    size_t lo = 0, def = 0, hi = 0;
    f >> lo >> def >> hi;
    total += hi > 0 ? hi : (16u << 20);
  }
  return total;
}

// A context that ends in the middle of a body ends the exchange there: the
// headers are kept and the body fails with the context's error. The end
// comes once the server has pushed more body than the socket buffers hold,
// so the client has surely read the headers by then.
TEST(TransportTest, CancellationMidBody) {
  const size_t cap = socketBuffersMax() + (1u << 20);
  StallingServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cap + 1000) + "\r\n\r\nfirst bytes", true,
                        std::string(64 * 1024, 'b'), cap);
  HTTPSettings s = trusting();
  s.max_response_bytes = 4 * cap;
  Transport t(s);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::thread canceller([&server, c = cancel] {
    server.WaitTailEnded();
    c();
  });
  auto r = t.RoundTrip(ctx, Request{"GET", server.URL() + "/big", {}, ""}, in(120));
  canceller.join();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->response.StatusCode, 200);
  EXPECT_TRUE(r->body_err.SameAs(core::Canceled())) << r->body_err.Text();
}

// A chunk-size line or a trailer block that never ends fails at its bound;
// what the client holds of it never grows past that.
TEST(TransportTest, EndlessChunkLinesAndTrailersFailAtTheirBound) {
  const size_t cap = 64u << 20;
  struct Case {
    std::string name, head, tail, want;
  } cases[] = {
      {"chunk extension", "5;name=", std::string(64 * 1024, 'a'), "net/http: chunk size line exceeds 4096 bytes"},
      {"chunk size", "", std::string(64 * 1024, '0'), "net/http: chunk size line exceeds 4096 bytes"},
      {"trailer value", "3\r\nabc\r\n0\r\nx-t: ", std::string(64 * 1024, 'a'),
       "net/http: response trailers exceed 262144 bytes"},
      {"trailer fields", "3\r\nabc\r\n0\r\n", [] {
         std::string t;
         while (t.size() < 64 * 1024) t += "x-t: v\r\n";
         return t;
       }(),
       "net/http: response trailers exceed 262144 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallingServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.head, true, c.tail, cap);
    Transport t(trusting());
    auto r = get(t, server.URL() + "/");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->body_err.Text(), c.want);
    EXPECT_LT(server.WaitTailEnded(), cap) << "the client read on";
  }
}

TEST(TransportTest, PlainHttpUrlsSpeakHttp11) {
  StallingServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello", true);
  Transport t(trusting());
  types::Headers h;
  h.Add("accept", "*/*");
  h.Add("x-custom", "v");
  auto r = t.RoundTrip(core::Context::Background(), Request{"POST", server.URL() + "/p?q=1", h, "body"}, in(20));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->response.Proto, "HTTP/1.1");
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->response.Header.Get("x-a"), "1");
  EXPECT_EQ(server.Received(), "POST /p?q=1 HTTP/1.1\r\nHost: " + server.URL().substr(7) +
                                   "\r\nContent-Length: 4\r\naccept: */*\r\nx-custom: v\r\n\r\nbody");
}

// ---- what goes out ----

// A header name that is no token, or a value with CR, LF or NUL, fails the
// exchange before anything is sent, on either protocol.
TEST(TransportTest, HeadersThatWouldSplitAreRefused) {
  TestHttpsServer server;
  server.SetHandler([](const TestRequest&) { return TestResponse{200, {}, "ok"}; });
  struct Case {
    std::string name, value, want;
  } cases[] = {
      {"cookie", "xs=1\r\nx-injected: yes", "net/http: invalid header field value for \"cookie\""},
      {"x-fb-lsd", "abc\ndef", "net/http: invalid header field value for \"x-fb-lsd\""},
      {"x-fb-lsd", std::string("abc\0def", 7), "net/http: invalid header field value for \"x-fb-lsd\""},
      {"x-a\r\nx-b", "1", "net/http: invalid header field name \"x-a\\x0d\\x0ax-b\""},
      {"x a", "1", "net/http: invalid header field name \"x a\""},
      {"", "1", "net/http: invalid header field name \"\""},
  };
  for (bool http1 : {false, true}) {
    HTTPSettings s = trusting();
    s.force_http1 = http1;
    Transport t(s);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.want + (http1 ? " HTTP/1.1" : " HTTP/2"));
      types::Headers h;
      h.Add("accept", "*/*");
      h.Add(c.name, c.value);
      auto r = get(t, server.BaseURL() + "/", h);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.want);
    }
    // A tab inside a value is allowed, as browsers allow it.
    types::Headers ok;
    ok.Add("x-tab", "a\tb");
    ASSERT_TRUE(get(t, server.BaseURL() + "/", ok).ok());
  }
  EXPECT_EQ(server.Requests().size(), 2u);
}

// A request lost by a reused connection before any answer goes out once
// more only when its method is idempotent; a POST is never sent twice.
TEST(TransportTest, OnlyIdempotentRequestsAreResentAfterAReusedConnectionDrops) {
  for (const char* method : {"GET", "POST", "PUT"}) {
    SCOPED_TRACE(method);
    // Answers the first request of each connection, drops on the second.
    testing::CountingServer server(1);
    Transport t(trusting());
    ASSERT_TRUE(get(t, server.URL() + "/warm").ok());
    auto r = t.RoundTrip(core::Context::Background(), Request{method, server.URL() + "/op", {}, "body"}, in(20));
    std::vector<int> conns;
    for (const auto& seen : server.Requests()) {
      if (seen.target == "/op") conns.push_back(seen.connection);
    }
    if (std::string(method) == "POST") {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "net/http: server closed the connection before answering");
      EXPECT_EQ(conns, (std::vector<int>{1}));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->body, "ok");
      EXPECT_EQ(conns, (std::vector<int>{1, 2}));  // the repeat went out on a fresh connection
    }
  }
  // A fresh connection that drops the request is no reason to send it again.
  testing::CountingServer never(0);
  Transport t(trusting());
  ASSERT_FALSE(get(t, never.URL() + "/op").ok());
  EXPECT_EQ(never.Requests().size(), 1u);
}

// ---- proxies ----

TEST(TransportTest, EveryProxyKindForEveryProtocol) {
  TestHttpsServer server;
  server.SetHandler([](const TestRequest& r) { return TestResponse{200, {}, r.protocol}; });
  for (auto kind : {TestProxy::Kind::kHttpConnect, TestProxy::Kind::kHttpsConnect, TestProxy::Kind::kSocks5}) {
    TestProxy proxy({kind, "u", "p w"});
    for (bool http1 : {false, true}) {
      SCOPED_TRACE(proxy.URL() + (http1 ? " HTTP/1.1" : " HTTP/2"));
      HTTPSettings s = trusting();
      s.force_http1 = http1;
      s.proxy_addr = proxy.URL();
      s.proxy_addr.insert(s.proxy_addr.find("://") + 3, "u:p%20w@");
      Transport t(s);
      for (int i = 0; i < 2; ++i) {
        auto r = get(t, "https://localhost:" + std::to_string(server.Port()) + "/");
        ASSERT_TRUE(r.ok()) << r.error().Text();
        EXPECT_EQ(r->body, http1 ? "HTTP/1.1" : "HTTP/2");
      }
    }
    // One tunnel per transport: the second request reused it.
    EXPECT_EQ(proxy.Targets().size(), 2u);
    EXPECT_EQ(proxy.Refused(), 0);

    HTTPSettings bad = trusting();
    bad.proxy_addr = proxy.URL();
    bad.proxy_addr.insert(bad.proxy_addr.find("://") + 3, "u:secret@");
    Transport t(bad);
    auto r = get(t, server.BaseURL() + "/");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace corvane::httpclient
