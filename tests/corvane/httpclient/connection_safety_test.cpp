// The checks every connection of the web client shares, for the HTTPS
// transport and the websocket dial alike: whom TLS trusts (trust anchors
// given replace the system store, for the target and an https proxy), how a
// failed handshake reads, and that a host that is no name or address never
// reaches a dial.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/dgw/ws_conn.h"
#include "corvane/httpclient/tls_profile.h"
#include "corvane/httpclient/transport.h"
#include "corvane/httpclient/websocket_dial.h"
#include "support/https_server.h"
#include "support/proxies.h"
#include "support/test_ca.h"

namespace corvane::httpclient {
namespace {

using testsupport::TestCA;
using testsupport::TestHttpsServer;
using testsupport::TestProxy;

// Points the system trust store (what SSL_CTX_set_default_verify_paths
// loads) at the foreign CA for the life of the object, so that a client that
// still loads the default paths trusts a peer that its own anchors do not.
class ForeignSystemStore {
 public:
  ForeignSystemStore() {
    save("SSL_CERT_FILE", file_);
    save("SSL_CERT_DIR", dir_);
    ::setenv("SSL_CERT_FILE", TestCA::Foreign().ca_cert_file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", TestCA::Foreign().dir.c_str(), 1);
  }
  ~ForeignSystemStore() {
    restore("SSL_CERT_FILE", file_);
    restore("SSL_CERT_DIR", dir_);
  }

 private:
  static void save(const char* name, std::optional<std::string>& into) {
    if (const char* v = std::getenv(name)) into = v;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> file_, dir_;
};

std::string transportGet(const std::string& url, const std::string& root_ca_pem, const std::string& proxy = "") {
  HTTPSettings s;
  s.root_ca_pem = root_ca_pem;
  s.proxy_addr = proxy;
  Transport t(s);
  Request req{"GET", url, {}, ""};
  auto r = t.RoundTrip(core::Context::Background(), req, core::SteadyClock::now() + std::chrono::seconds(20));
  if (!r.ok()) return r.error().Text();
  return "status " + std::to_string(r->response.StatusCode);
}

std::string websocketDial(const std::string& url, const std::string& root_ca_pem, const std::string& proxy = "") {
  WebsocketDialSettings s;
  s.root_ca_pem = root_ca_pem;
  s.proxy_url = proxy;
  s.timeout = std::chrono::seconds(20);
  auto r = dgw::DialWebsocket(core::Context::Background(), url, {}, s);
  if (!r.ok()) return r.error().Text();
  return "upgraded";
}

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// With trust anchors given, the system store is not consulted at all: a
// peer signed by a CA that only the system store knows is refused, by the
// transport and the websocket dial, directly and at an https proxy. The
// same peers pass with the system store, which shows the store really does
// know their CA.
TEST(TrustTest, GivenAnchorsReplaceTheSystemStore) {
  ForeignSystemStore system_store;
  const std::string anchors = TestCA::Get().ca_cert_pem;

  TestHttpsServer::Options foreign_opts;
  foreign_opts.ca = &TestCA::Foreign();
  TestHttpsServer foreign(foreign_opts);
  foreign.SetHandler([](const testsupport::TestRequest&) { return testsupport::TestResponse{200, {}, "ok"}; });
  TestHttpsServer ours;  // signed by the test CA
  TestProxy foreign_proxy({TestProxy::Kind::kHttpsConnect, "", "", &TestCA::Foreign()});

  const std::string foreign_url = "https://localhost:" + std::to_string(foreign.Port()) + "/";
  const std::string foreign_ws = "wss://localhost:" + std::to_string(foreign.Port()) + "/ws";
  const std::string ours_url = "https://localhost:" + std::to_string(ours.Port()) + "/";
  const std::string ours_ws = "wss://localhost:" + std::to_string(ours.Port()) + "/ws";

  // The controls: the system store trusts the foreign CA.
  EXPECT_EQ(transportGet(foreign_url, ""), "status 200");
  std::string ws_control = websocketDial(foreign_ws, "");
  EXPECT_EQ(ws_control.find("tls:"), std::string::npos) << ws_control;  // TLS passed; the upgrade is refused
  // Through the foreign proxy with the system store, the proxy passes and
  // the target (signed by the test CA, which the store lacks) fails.
  std::string proxied_control = transportGet(ours_url, "", foreign_proxy.URL());
  EXPECT_TRUE(startsWith(proxied_control, "tls: failed to verify certificate: ")) << proxied_control;
  proxied_control = websocketDial(ours_ws, "", foreign_proxy.URL());
  EXPECT_TRUE(startsWith(proxied_control, "tls: failed to verify certificate: ")) << proxied_control;

  // With the test CA as the only anchor.
  for (const std::string& err : {transportGet(foreign_url, anchors), websocketDial(foreign_ws, anchors)})
    EXPECT_TRUE(startsWith(err, "tls: failed to verify certificate: ")) << err;
  for (const std::string& err :
       {transportGet(ours_url, anchors, foreign_proxy.URL()), websocketDial(ours_ws, anchors, foreign_proxy.URL())})
    EXPECT_TRUE(startsWith(err, "proxyconnect tcp: tls: failed to verify certificate: ")) << err;
  EXPECT_EQ(foreign_proxy.Targets().size(), 2u) << "only the two control dials got past the proxy's TLS";
  EXPECT_EQ(foreign.Requests().size(), 2u) << "only the two control requests reached the foreign server";
}

TEST(TrustTest, ConfigureTrustRefusesAnchorsWithoutCertificates) {
  testsupport::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  EXPECT_EQ(ConfigureTrust(ctx.get(), "not a certificate").Text(), "tls: no usable certificate in the trust anchors");
  EXPECT_FALSE(ConfigureTrust(ctx.get(), TestCA::Get().ca_cert_pem));
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_PEER);
  EXPECT_EQ(TrustScope(""), "system");
  EXPECT_EQ(TrustScope(TestCA::Get().ca_cert_pem, false), "noverify");
  EXPECT_NE(TrustScope(TestCA::Get().ca_cert_pem), TrustScope(TestCA::Foreign().ca_cert_pem));
}

// A TCP server on 127.0.0.1 that answers every connection with fixed bytes
// (maybe none) and closes it: a peer that speaks no TLS.
class NotTlsServer {
 public:
  explicit NotTlsServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[4096];
        (void)!::recv(c, buf, sizeof(buf), 0);  // the hello
        if (!answer_.empty()) (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~NotTlsServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  std::string answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A failed handshake reads the same from the websocket dial as from the
// transport: the certificate's fault when verification failed, the
// protocol's otherwise, never one blanket text.
TEST(TlsFailureTest, WebsocketDialReportsTheCauseAsTheTransportDoes) {
  TestHttpsServer::Options foreign_opts;
  foreign_opts.ca = &TestCA::Foreign();
  TestHttpsServer foreign(foreign_opts);
  NotTlsServer http("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  NotTlsServer closing("");
  struct Case {
    std::string name;
    uint16_t port;
    std::string want_prefix;
  } cases[] = {
      {"unknown authority", foreign.Port(), "tls: failed to verify certificate: "},
      {"plain HTTP answer", http.Port(), "tls: "},
      {"closed at once", closing.Port(), "tls: handshake failed: connection closed by peer"},
  };
  const std::string anchors = TestCA::Get().ca_cert_pem;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = "localhost:" + std::to_string(c.port);
    std::string via_transport = transportGet("https://" + host + "/", anchors);
    std::string via_websocket = websocketDial("wss://" + host + "/ws", anchors);
    EXPECT_TRUE(startsWith(via_transport, c.want_prefix)) << via_transport;
    EXPECT_EQ(via_websocket, via_transport);
    EXPECT_EQ(via_websocket.find("CERTIFICATE_VERIFY_FAILED"), std::string::npos);
  }
}

// A host that decodes to more than a name (here CR LF and a header) is
// refused before any dial, so it never reaches a proxy's CONNECT line.
TEST(HostCheckTest, EncodedLineBreaksInTheHostNeverReachAProxy) {
  TestProxy proxy({TestProxy::Kind::kHttpConnect, "", ""});
  const std::string evil = "evil.example%0d%0aX-Injected%3a%20yes";
  std::string via_transport = transportGet("https://" + evil + "/", TestCA::Get().ca_cert_pem, proxy.URL());
  EXPECT_EQ(via_transport, "http: invalid host \"" + evil + "\" in request URL");
  std::string via_websocket = websocketDial("wss://" + evil + "/ws", TestCA::Get().ca_cert_pem, proxy.URL());
  EXPECT_EQ(via_websocket, "websocket: bad URL \"wss://" + evil + "/ws\"");
  // The proxy URL itself.
  std::string bad_proxy = "http://" + evil + ":" + std::to_string(proxy.Port());
  EXPECT_EQ(transportGet("https://localhost:1/", "", bad_proxy), "proxy is unusable: proxy URL is invalid");
  EXPECT_EQ(websocketDial("wss://localhost:1/ws", "", bad_proxy), "websocket: proxy URL is invalid");
  EXPECT_TRUE(proxy.Targets().empty());
}

}  // namespace
}  // namespace corvane::httpclient
