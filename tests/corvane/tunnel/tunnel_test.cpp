// Proxy URLs, and the dial through every proxy kind to a TCP echo server on
// 127.0.0.1 (the local proxies of tests/support).
#include "corvane/tunnel/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "corvane/httpclient/tls_profile.h"
#include "support/proxies.h"
#include "support/test_ca.h"

namespace corvane::tunnel {
namespace {

namespace asio = boost::asio;
using testsupport::TestProxy;

// Accepts TCP connections on 127.0.0.1 and echoes what it reads; with
// `silent` it reads and never answers (a stalled peer).
class EchoServer {
 public:
  explicit EchoServer(bool silent = false) : silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] { loop(); });
  }
  ~EchoServer() {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign({{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}});
      for (int c : clients_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          clients_.push_back(c);
          ++accepted_;
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
        if (n <= 0) {
          ::close(fds[i].fd);
          std::erase(clients_, fds[i].fd);
          continue;
        }
        if (!silent_) (void)!::send(fds[i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }

  bool silent_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

// A port nobody listens on: bound, learnt, closed.
uint16_t deadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct DialOutcome {
  core::Error err;
  std::string echoed;  // what came back after writing "ping"
};

// Dials host:port with `opts` on an io_context run here, and on success
// sends "ping" through the tunnel and reads four bytes back.
// With `abort_after`, the stream is aborted that long after the start.
DialOutcome dialAndPing(const std::string& host, uint16_t port, DialOptions opts,
                        std::optional<core::Duration> abort_after = std::nullopt) {
  asio::io_context ioc;
  Stream stream(ioc);
  asio::steady_timer abort_timer(ioc);
  DialOutcome out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        out.err = co_await Dial(stream, host, port, opts);
        if (out.err) co_return;
        boost::system::error_code ec;
        co_await asio::async_write(stream, asio::buffer(std::string_view("ping")),
                                   asio::redirect_error(asio::use_awaitable, ec));
        char buf[4];
        if (!ec) co_await asio::async_read(stream, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) out.echoed.assign(buf, 4);
      },
      asio::detached);
  if (abort_after) {
    abort_timer.expires_after(*abort_after);
    abort_timer.async_wait([&](boost::system::error_code ec) {
      if (!ec) stream.Abort();
    });
  }
  ioc.run();
  return out;
}

std::string withUserInfo(std::string url, const std::string& userinfo) {
  return url.insert(url.find("://") + 3, userinfo + "@");
}

TEST(ParseProxyURLTest, Cases) {
  struct Case {
    std::string url;
    std::string err;  // "" for success
    ProxyKind kind;
    std::string host;
    uint16_t port;
    bool creds;
    std::string user, password;
  } cases[] = {
      {"http://proxy.example:3128", "", ProxyKind::kHttp, "proxy.example", 3128, false, "", ""},
      {"http://proxy.example", "", ProxyKind::kHttp, "proxy.example", 80, false, "", ""},
      {"HTTPS://u:p@proxy.example", "", ProxyKind::kHttps, "proxy.example", 443, true, "u", "p"},
      {"socks5://127.0.0.1:1080", "", ProxyKind::kSocks5, "127.0.0.1", 1080, false, "", ""},
      {"socks5h://[::1]", "", ProxyKind::kSocks5, "::1", 1080, false, "", ""},
      {"socks5://us%40er:p%3Ass%20w@h:1", "", ProxyKind::kSocks5, "h", 1, true, "us@er", "p:ss w"},
      {"http://user@h:8080", "", ProxyKind::kHttp, "h", 8080, true, "user", ""},
      {"ftp://u:secret@h:21", "proxy scheme \"ftp\" is not supported", ProxyKind::kHttp, "", 0, false, "", ""},
      {"http://u:secret@h:99999", "proxy URL is invalid", ProxyKind::kHttp, "", 0, false, "", ""},
      {"http://u:secret@:80", "proxy URL is invalid", ProxyKind::kHttp, "", 0, false, "", ""},
      {"not a url", "proxy URL is invalid", ProxyKind::kHttp, "", 0, false, "", ""},
      // Schemes are case-insensitive.
      {"SOCKS5://127.0.0.1:1080", "", ProxyKind::kSocks5, "127.0.0.1", 1080, false, "", ""},
      {"Http://proxy.example:3128", "", ProxyKind::kHttp, "proxy.example", 3128, false, "", ""},
      {"SOCKS5H://h", "", ProxyKind::kSocks5, "h", 1080, false, "", ""},
      {"Ftp://h:21", "proxy scheme \"ftp\" is not supported", ProxyKind::kHttp, "", 0, false, "", ""},
      // A host that decodes to more than a name or an address.
      {"http://evil.example%0d%0aX-Injected%3a%20yes:3128", "proxy URL is invalid", ProxyKind::kHttp, "", 0, false, "",
       ""},
      {"socks5://a%20b", "proxy URL is invalid", ProxyKind::kHttp, "", 0, false, "", ""},
      {"http://[fe80::1%25eth0]:8080", "proxy URL is invalid", ProxyKind::kHttp, "", 0, false, "", ""},
      {"http://a..b:8080", "proxy URL is invalid", ProxyKind::kHttp, "", 0, false, "", ""},
      {"http://proxy.example.:8080", "", ProxyKind::kHttp, "proxy.example.", 8080, false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseProxyURL(c.url);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().Text(), c.err) << c.url;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().Text();
    EXPECT_EQ(r->kind, c.kind) << c.url;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->has_credentials, c.creds) << c.url;
    EXPECT_EQ(r->user, c.user) << c.url;
    EXPECT_EQ(r->password, c.password) << c.url;
  }
  EXPECT_EQ(RedactProxyURL("socks5://u:secret@127.0.0.1:1080/x?y"), "socks5://127.0.0.1:1080");
}

TEST(IsValidHostTest, NamesAndAddressesOnly) {
  const std::string long_label(63, 'a');
  for (const std::string& good : {std::string("localhost"), std::string("edge-chat.facebook.com"),
                                  std::string("EXAMPLE.com."), std::string("127.0.0.1"), std::string("::1"),
                                  std::string("2001:db8::ffff:1.2.3.4"), long_label + ".example"})
    EXPECT_TRUE(IsValidHost(good)) << good;
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string("a..b"), std::string(".a"), std::string("evil.example\r\nX: y"),
        std::string("a b"), std::string("a_b"), std::string("a%0d"), std::string("a:b"), std::string("fe80::1%eth0"),
        std::string("::1\n"), std::string("host\0x", 6), long_label + "a.example", std::string(254, 'a'),
        std::string("v1.fe80::1")})
    EXPECT_FALSE(IsValidHost(bad)) << bad;
}

TEST(JoinHostPortTest, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
}

class TunnelTest : public ::testing::Test {
 protected:
  TunnelTest() : proxy_tls_(asio::ssl::context::tls_client) {
    testsupport::TrustTestCA(proxy_tls_.native_handle());
    SSL_CTX_set_verify(proxy_tls_.native_handle(), SSL_VERIFY_PEER, nullptr);
    EXPECT_FALSE(httpclient::ApplyTlsProfile(proxy_tls_.native_handle(), httpclient::ChromeProfile(), {"http/1.1"}));
  }

  DialOptions through(const std::string& url) {
    DialOptions o;
    auto p = ParseProxyURL(url);
    EXPECT_TRUE(p.ok()) << url;
    if (p.ok()) o.proxy = *p;
    o.proxy_tls = &proxy_tls_;
    o.deadline = core::SteadyClock::now() + std::chrono::seconds(20);
    return o;
  }

  asio::ssl::context proxy_tls_;
  EchoServer echo_;
};

TEST_F(TunnelTest, DirectAndThroughEveryProxyKind) {
  DialOutcome direct = dialAndPing("127.0.0.1", echo_.Port(), DialOptions{});
  ASSERT_FALSE(direct.err) << direct.err.Text();
  EXPECT_EQ(direct.echoed, "ping");
  // A name is looked up first (on a thread of its own).
  DialOutcome by_name = dialAndPing("localhost", echo_.Port(), DialOptions{});
  ASSERT_FALSE(by_name.err) << by_name.err.Text();
  EXPECT_EQ(by_name.echoed, "ping");

  for (auto kind : {TestProxy::Kind::kHttpConnect, TestProxy::Kind::kHttpsConnect, TestProxy::Kind::kSocks5}) {
    for (bool with_auth : {false, true}) {
      TestProxy proxy({kind, with_auth ? "us:er" : "", with_auth ? "p@ss word" : ""});
      SCOPED_TRACE(proxy.URL() + (with_auth ? " with credentials" : ""));
      std::string url = with_auth ? withUserInfo(proxy.URL(), "us%3Aer:p%40ss%20word") : proxy.URL();
      // The target by name: SOCKS5 hands the name to the proxy.
      DialOutcome r = dialAndPing("localhost", echo_.Port(), through(url));
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.echoed, "ping");
      EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"localhost:" + std::to_string(echo_.Port())});
      EXPECT_EQ(proxy.Refused(), 0);
    }
  }
}

TEST_F(TunnelTest, RefusalsAndFailuresAreReadableAndKeepCredentialsOut) {
  TestProxy http({TestProxy::Kind::kHttpConnect, "user", "right"});
  TestProxy https({TestProxy::Kind::kHttpsConnect, "user", "right"});
  TestProxy socks({TestProxy::Kind::kSocks5, "user", "right"});
  const uint16_t dead = deadPort();
  const std::string dead_hop = "127.0.0.1:" + std::to_string(dead);
  struct Case {
    std::string proxy;  // "" for direct
    std::string host;
    uint16_t port;
    std::string want;  // exact text
  } cases[] = {
      {withUserInfo(http.URL(), "user:wrong"), "127.0.0.1", echo_.Port(),
       "proxy CONNECT refused: HTTP/1.1 407 Proxy Authentication Required"},
      {withUserInfo(https.URL(), "user:wrong"), "127.0.0.1", echo_.Port(),
       "proxy CONNECT refused: HTTP/1.1 407 Proxy Authentication Required"},
      {withUserInfo(socks.URL(), "user:wrong"), "127.0.0.1", echo_.Port(), "socks5: authentication refused"},
      {socks.URL(), "127.0.0.1", echo_.Port(), "socks5: no acceptable authentication method"},
      // The proxy cannot reach the target.
      {withUserInfo(http.URL(), "user:right"), "127.0.0.1", dead, "proxy CONNECT refused: HTTP/1.1 502 Bad Gateway"},
      {withUserInfo(socks.URL(), "user:right"), "127.0.0.1", dead, "socks5: connect refused with code 5"},
      {"", "127.0.0.1", dead, "dial tcp " + dead_hop + ": connect: connection refused"},
      {"http://user:wrong@" + dead_hop, "127.0.0.1", echo_.Port(),
       "proxyconnect tcp: dial tcp " + dead_hop + ": connect: connection refused"},
      {"", "no-such-host.invalid", 443, ""},  // a lookup failure; text varies by resolver
      // A host that is no name or address reaches neither a lookup nor a
      // CONNECT line nor a SOCKS5 request.
      {"", "evil.example\r\nX-Injected: yes", echo_.Port(), "dial tcp: invalid host name"},
      {withUserInfo(http.URL(), "user:right"), "evil.example\r\nX-Injected: yes", echo_.Port(),
       "dial tcp: invalid host name"},
      {withUserInfo(socks.URL(), "user:right"), "local host", echo_.Port(), "dial tcp: invalid host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy + " -> " + c.host);
    DialOptions o = c.proxy.empty() ? DialOptions{} : through(c.proxy);
    DialOutcome r = dialAndPing(c.host, c.port, o);
    ASSERT_TRUE(r.err);
    if (!c.want.empty()) {
      EXPECT_EQ(r.err.Text(), c.want);
    } else {
      EXPECT_EQ(r.err.Text().rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u) << r.err.Text();
    }
    EXPECT_EQ(r.err.Text().find("wrong"), std::string::npos);
    EXPECT_EQ(r.err.Text().find("right"), std::string::npos);
  }
  for (const auto& t : http.Targets()) EXPECT_EQ(t.find("evil"), std::string::npos) << t;
  for (const auto& t : socks.Targets()) EXPECT_EQ(t.find("local host"), std::string::npos) << t;
}

TEST_F(TunnelTest, HttpsProxyIsVerified) {
  TestProxy https({TestProxy::Kind::kHttpsConnect, "", ""});
  asio::ssl::context untrusting(asio::ssl::context::tls_client);
  SSL_CTX_set_verify(untrusting.native_handle(), SSL_VERIFY_PEER, nullptr);
  DialOptions o = through(https.URL());
  o.proxy_tls = &untrusting;
  DialOutcome r = dialAndPing("127.0.0.1", echo_.Port(), o);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text().rfind("proxyconnect tcp: tls: failed to verify certificate: ", 0), 0u) << r.err.Text();
  EXPECT_TRUE(https.Targets().empty());
}

// A proxy that takes the connection and never answers holds the dial only
// until its deadline; an abort ends it at once.
TEST_F(TunnelTest, StalledProxyEndsAtDeadlineOrAbort) {
  EchoServer silent(/*silent=*/true);
  const std::string hop = "127.0.0.1:" + std::to_string(silent.Port());
  for (const char* scheme : {"http", "socks5"}) {
    SCOPED_TRACE(scheme);
    DialOptions o = through(std::string(scheme) + "://" + hop);
    o.deadline = core::SteadyClock::now() + std::chrono::milliseconds(300);
    DialOutcome r = dialAndPing("127.0.0.1", echo_.Port(), o);
    EXPECT_EQ(r.err.Text(), "dial tcp " + hop + ": i/o timeout");

    o.deadline = core::TimePoint::max();
    DialOutcome aborted = dialAndPing("127.0.0.1", echo_.Port(), o, std::chrono::milliseconds(100));
    EXPECT_TRUE(aborted.err);
    EXPECT_EQ(aborted.err.Text().find("i/o timeout"), std::string::npos) << aborted.err.Text();
  }
}

}  // namespace
}  // namespace corvane::tunnel
