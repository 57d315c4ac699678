// The HTTP client against a real TLS server on 127.0.0.1 (HTTP/2 and
// HTTP/1.1), through real local CONNECT and SOCKS5 proxies.
#include "corvane/httpclient/http_client.h"

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/httpclient/tls_profile.h"
#include "counting_server.h"
#include "corvane/useragent/useragent.h"
#include "support/https_server.h"
#include "support/proxies.h"
#include "support/test_ca.h"
#include "test_owner.h"

namespace corvane::httpclient {
namespace {

using testing::FakeOwner;
using testing::RecordingClock;
using testsupport::TestHttpsServer;
using testsupport::TestProxy;
using testsupport::TestRequest;
using testsupport::TestResponse;

HTTPSettings testSettings() { return testing::TestHTTPSettings(); }

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool endsWith(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

class HTTPClientTest : public ::testing::Test {
 protected:
  HTTPClientTest() : clock_(std::make_shared<RecordingClock>()), client_(&owner_, &configs_, testSettings(), clock_) {
    owner_.jar.UpdateValues({{"xs", "1:abc"}, {"c_user", "42"}, {"wd", "1280x720"}});
  }

  RequestResult get(const std::string& path) {
    return client_.MakeRequest(core::Context::Background(), server_.BaseURL() + path, "GET",
                               client_.BuildHeaders(true, false), "", "");
  }

  FakeOwner owner_{types::Platform::Facebook};
  Configs configs_{&owner_};
  std::shared_ptr<RecordingClock> clock_;
  TestHttpsServer server_;
  HTTPClient client_;
};

// ---- header sets ----

TEST_F(HTTPClientTest, PageLoadHeadersWithoutCookies) {
  types::Headers h = client_.BuildHeaders(false, true);
  ASSERT_GE(h.size(), 4u);
  EXPECT_EQ(h.Entries()[0].first, "accept");
  EXPECT_TRUE(startsWith(h.Get("accept"), "text/html,application/xhtml+xml"));
  EXPECT_EQ(h.Get("user-agent"),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36");
  EXPECT_EQ(h.Get("sec-fetch-dest"), "document");
  EXPECT_EQ(h.Get("sec-fetch-mode"), "navigate");
  EXPECT_EQ(h.Get("sec-fetch-site"), "none");
  EXPECT_EQ(h.Get("sec-fetch-user"), "?1");
  EXPECT_EQ(h.Get("sec-ch-ua-model"), "\"\"");
  for (const char* absent : {"cookie", "viewport-width", "x-asbd-id", "x-fb-lsd"}) EXPECT_FALSE(h.Has(absent)) << absent;
}

TEST_F(HTTPClientTest, FacebookRequestHeaders) {
  types::Headers h = client_.BuildHeaders(true, false);
  EXPECT_EQ(h.Get("accept"), "*/*");
  EXPECT_FALSE(h.Has("x-fb-lsd"));
  EXPECT_FALSE(h.Has("sec-fetch-dest"));
  EXPECT_EQ(h.Get("cookie"), "c_user=42; wd=1280x720; xs=1:abc");
  EXPECT_EQ(h.Get("viewport-width"), "1280");
  EXPECT_EQ(h.Get("x-asbd-id"), "359341");
  for (const char* ig : {"x-csrftoken", "x-mid", "x-ig-www-claim", "x-ig-app-id", "X-IG-Max-Touch-Points"})
    EXPECT_FALSE(h.Has(ig)) << ig;
  configs_.LSDToken = "lsd1";
  EXPECT_EQ(client_.BuildHeaders(true, false).Get("x-fb-lsd"), "lsd1");
}

TEST(HTTPClientHeadersTest, InstagramRequestHeaders) {
  FakeOwner owner(types::Platform::Instagram);
  owner.jar.UpdateValues({{"csrftoken", "csrf"}, {"mid", "m1"}, {"sessionid", "s"}});
  types::Headers claim;
  claim.Add("x-ig-set-www-claim", "hmac.X");
  owner.jar.UpdateFromResponse(claim, 0);
  Configs configs(&owner);
  HTTPClient client(&owner, &configs, HTTPSettings{});
  types::Headers h = client.BuildHeaders(true, false);
  EXPECT_EQ(h.Get("x-csrftoken"), "csrf");
  EXPECT_EQ(h.Get("x-mid"), "m1");
  EXPECT_EQ(h.Get("x-ig-www-claim"), "hmac.X");
  EXPECT_TRUE(h.Has("x-ig-app-id"));  // sent even when empty
  EXPECT_EQ(h.Get("x-ig-app-id"), "");
  EXPECT_EQ(h.Get("X-IG-Max-Touch-Points"), "0");
  HTTPClient no_configs(&owner, nullptr, HTTPSettings{});
  EXPECT_FALSE(no_configs.BuildHeaders(true, false).Has("x-ig-app-id"));
}

// ---- wire: HTTP/2 and the TLS ClientHello ----

TEST_F(HTTPClientTest, RequestGoesOutOverHTTP2WithChromeTLS) {
  server_.SetHandler([](const TestRequest& r) {
    return TestResponse{200, {{"set-cookie", "wd=800x600; Path=/"}}, "hello " + r.protocol};
  });
  RequestResult r = get("/messages");
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->Proto, "HTTP/2.0");
  EXPECT_EQ(r.body, "hello HTTP/2");

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].protocol, "HTTP/2");
  EXPECT_EQ(reqs[0].Header("user-agent"), useragent::UserAgent());
  EXPECT_EQ(reqs[0].Header("cookie"), "c_user=42; wd=1280x720; xs=1:abc");
  EXPECT_EQ(reqs[0].Header("sec-ch-ua-mobile"), "?0");

  auto hellos = server_.Hellos();
  ASSERT_EQ(hellos.size(), 1u);
  const auto& hello = hellos[0];
  const BrowserProfile& chrome = ChromeProfile();
  auto ids = [](std::span<const uint16_t> s) { return std::vector<uint16_t>(s.begin(), s.end()); };
  EXPECT_EQ(testsupport::WithoutGrease(hello.ciphers), ids(chrome.cipher_ids));
  EXPECT_EQ(testsupport::WithoutGrease(hello.groups), ids(chrome.group_ids));
  EXPECT_EQ(hello.sigalgs, ids(chrome.sigalg_ids));
  EXPECT_EQ(hello.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  auto has_ext = [&](uint16_t id) {
    return std::find(hello.extensions.begin(), hello.extensions.end(), id) != hello.extensions.end();
  };
  EXPECT_FALSE(has_ext(22));  // encrypt_then_mac: Chrome never sends it
  EXPECT_TRUE(has_ext(5));    // status_request
  EXPECT_TRUE(has_ext(43));   // supported_versions (TLS 1.3)
}

TEST_F(HTTPClientTest, HeadersGoOutExactlyAsBuiltAndInOrder) {
  server_.SetHandler([](const TestRequest&) { return TestResponse{200, {}, "ok"}; });
  auto lowered = [](const types::Headers& h) {
    std::vector<std::string> names;
    for (const auto& [name, value] : h.Entries()) {
      std::string n = name;
      for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      names.push_back(n);
    }
    return names;
  };
  // What the server saw, less the transport's own framing headers.
  auto seen = [](const TestRequest& r) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) {
      if (name != "host" && name != "content-length") names.push_back(name);
    }
    return names;
  };
  for (bool http1 : {false, true}) {
    HTTPSettings s = testSettings();
    s.force_http1 = http1;
    client_.SetConfig(s);
    const size_t before = server_.Requests().size();
    types::Headers page = client_.BuildHeaders(true, true);
    types::Headers api = client_.BuildHeaders(true, false);
    ASSERT_FALSE(client_.MakeRequest(core::Context::Background(), server_.BaseURL() + "/page", "GET", page, "", "").err);
    ASSERT_FALSE(client_.MakeRequest(core::Context::Background(), server_.BaseURL() + "/api", "POST", api, "a=1",
                                     "application/x-www-form-urlencoded")
                     .err);
    // The JavaScript crawl sends no headers at all.
    ASSERT_FALSE(client_.MakeRequest(core::Context::Background(), server_.BaseURL() + "/app.js", "GET", {}, "", "").err);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size() - before, 3u);
    EXPECT_EQ(seen(reqs[before]), lowered(page)) << "http1=" << http1;
    api.Set("content-type", "application/x-www-form-urlencoded");
    EXPECT_EQ(seen(reqs[before + 1]), lowered(api)) << "http1=" << http1;
    EXPECT_EQ(seen(reqs[before + 2]), std::vector<std::string>{}) << "http1=" << http1;
    EXPECT_EQ(reqs[before + 2].Header("accept-encoding"), "");
  }
}

TEST_F(HTTPClientTest, ForcedHTTP11AndConnectionReuse) {
  HTTPSettings s = testSettings();
  s.force_http1 = true;
  client_.SetConfig(s);
  server_.SetHandler([](const TestRequest& r) { return TestResponse{200, {}, r.protocol}; });
  for (int i = 0; i < 3; ++i) {
    RequestResult r = get("/x");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.response->Proto, "HTTP/1.1");
    EXPECT_EQ(r.body, "HTTP/1.1");
  }
  EXPECT_EQ(server_.Connections(), 1);
  EXPECT_EQ(server_.Hellos()[0].alpn, (std::vector<std::string>{"http/1.1"}));
}

TEST_F(HTTPClientTest, PostBodyAndContentType) {
  server_.SetHandler([](const TestRequest& r) {
    return TestResponse{200, {}, r.method + "|" + r.Header("content-type") + "|" + r.body};
  });
  RequestResult r = client_.MakeRequest(core::Context::Background(), server_.BaseURL() + "/api/graphql/", "POST",
                                        client_.BuildHeaders(true, false), "a=1&b=2",
                                        "application/x-www-form-urlencoded");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.body, "POST|application/x-www-form-urlencoded|a=1&b=2");
  // No content type unless asked for.
  r = client_.MakeRequest(core::Context::Background(), server_.BaseURL() + "/p", "POST", {}, "raw", "");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.body, "POST||raw");
}

// ---- statuses and retries ----

TEST_F(HTTPClientTest, ServerErrorRetriedFiveTimesWithLinearBackoff) {
  server_.SetHandler([](const TestRequest&) { return TestResponse{500, {}, "oops"}; });
  RequestResult r = get("/graphql");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(startsWith(r.err.Text(), "maximum retries reached: server returned unexpected HTTP status 500"))
      << r.err.Text();
  EXPECT_TRUE(Is(r.err, ErrMaxRetriesReached()));
  EXPECT_TRUE(Is(r.err, ErrUnexpectedStatus()));
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode, 500);
  EXPECT_EQ(r.body, "oops");
  EXPECT_EQ(server_.Requests().size(), 6u);
  std::vector<core::Duration> want;
  for (int s : {3, 6, 9, 12, 15}) want.push_back(std::chrono::seconds(s));
  EXPECT_EQ(clock_->Sleeps(), want);
  std::string log = owner_.sink->Text();
  EXPECT_NE(log.find("Request failed, retrying"), std::string::npos);
  EXPECT_NE(log.find("Request failed, giving up"), std::string::npos);
}

TEST_F(HTTPClientTest, ClientErrorsAreNotRetried) {
  struct Case {
    int status;
    std::string want_text;
    std::string want_body;
  } cases[] = {
      {404, "server returned unexpected HTTP status 404", "missing"},
      {429, "server returned unexpected HTTP status 429", ""},
      {400, "server returned unexpected HTTP status 400", "missing"},
  };
  for (const auto& c : cases) {
    TestHttpsServer server;
    server.SetHandler([&](const TestRequest&) { return TestResponse{c.status, {}, "missing"}; });
    RequestResult r = client_.MakeRequest(core::Context::Background(), server.BaseURL() + "/", "GET", {}, "", "");
    EXPECT_EQ(r.err.Text(), c.want_text);
    EXPECT_EQ(r.body, c.want_body);
    EXPECT_EQ(server.Requests().size(), 1u) << c.status;
  }
  EXPECT_TRUE(clock_->Sleeps().empty());
  TestHttpsServer server;
  server.SetHandler([&](const TestRequest&) { return TestResponse{429, {}, ""}; });
  RequestResult r = client_.MakeRequest(core::Context::Background(), server.BaseURL() + "/", "GET", {}, "", "");
  EXPECT_TRUE(r.err.SameAs(ErrTooManyRequests()));
  EXPECT_TRUE(IsPermanentRequestError(r.err));
}

TEST_F(HTTPClientTest, RecoversAfterServerErrors) {
  std::atomic<int> n{0};
  server_.SetHandler([&](const TestRequest&) {
    return ++n <= 2 ? TestResponse{502, {}, "bad"} : TestResponse{200, {}, "fine"};
  });
  RequestResult r = get("/");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.body, "fine");
  EXPECT_EQ(clock_->Sleeps(), (std::vector<core::Duration>{std::chrono::seconds(3), std::chrono::seconds(6)}));
}

TEST_F(HTTPClientTest, TransportFailureRetriedThenGivesUp) {
  // A port nobody listens on: bind one, learn it, close it.
  uint16_t dead_port;
  {
    TestHttpsServer tmp;
    dead_port = tmp.Port();
  }
  std::string url = "https://127.0.0.1:" + std::to_string(dead_port) + "/";
  RequestResult once = client_.MakeRequestOnce(core::Context::Background(), url, "GET", {}, "", "");
  EXPECT_TRUE(startsWith(once.err.Text(), "failed to send request: Get \"" + url + "\": ")) << once.err.Text();
  EXPECT_TRUE(Is(once.err, ErrRequestFailed()));
  EXPECT_FALSE(once.response);
  RequestResult r = client_.MakeRequest(core::Context::Background(), url, "GET", {}, "", "");
  EXPECT_TRUE(startsWith(r.err.Text(), "maximum retries reached: failed to send request: ")) << r.err.Text();
  EXPECT_EQ(clock_->Sleeps().size(), 5u);
}

TEST_F(HTTPClientTest, SendOnceLeavesTheAnswerToTheCaller) {
  std::vector<std::string> reasons;
  client_.SetGetNewProxy([&](const std::string& reason) -> core::Result<std::string> {
    reasons.push_back(reason);
    return std::string();
  });
  server_.SetHandler([](const TestRequest& r) {
    if (r.Path() == "/ok") return TestResponse{200, {}, R"({"status":200})"};
    if (r.Path() == "/moved") return TestResponse{302, {{"location", "/ok"}}, ""};
    if (r.Path() == "/verify") return TestResponse{302, {{"location", "/checkpoint/"}}, ""};
    return TestResponse{std::atoi(r.Path().substr(1).c_str()), {}, "why"};
  });
  const std::string base = server_.BaseURL();
  struct Case {
    std::string path;
    std::string err;  // exact text, "" for success
    int status;       // 0: no response
    std::string body;
  } cases[] = {
      {"/ok", "", 200, R"({"status":200})"},
      {"/moved", "", 200, R"({"status":200})"},  // redirects are followed
      {"/500", "unexpected status code 500", 500, "why"},
      {"/429", "unexpected status code 429", 429, "why"},
      {"/404", "unexpected status code 404", 404, "why"},
      {"/verify", "failed to send request: Post \"" + base + "/verify\": checkpoint required: redirected", 0, ""},
  };
  for (const Case& c : cases) {
    size_t before = server_.Requests().size();
    types::Headers h;
    h.Add("content-type", "application/x-www-form-urlencoded");
    RequestResult r = client_.SendOnce(core::Context::Background(), base + c.path, "POST", h, "a=1");
    EXPECT_EQ(r.err.Text(), c.err) << c.path;
    EXPECT_EQ(r.response ? r.response->StatusCode : 0, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(server_.Requests().size() - before, c.path == "/moved" ? 2u : 1u)
        << c.path << ": a single attempt";
  }
  EXPECT_TRUE(clock_->Sleeps().empty());

  uint16_t dead_port;
  {
    TestHttpsServer tmp;
    dead_port = tmp.Port();
  }
  const std::string dead = "https://127.0.0.1:" + std::to_string(dead_port) + "/register";
  RequestResult r = client_.SendOnce(core::Context::Background(), dead, "POST", {}, "");
  EXPECT_TRUE(startsWith(r.err.Text(), "failed to send request: Post \"" + dead + "\": ")) << r.err.Text();
  EXPECT_TRUE(Is(r.err, ErrRequestFailed()));
  EXPECT_FALSE(r.response);
  EXPECT_TRUE(reasons.empty()) << "the proxy is not the caller's business here";
  EXPECT_TRUE(clock_->Sleeps().empty());
  r = client_.SendOnce(core::Context::Background(), base + "/x", "BAD METHOD", {}, "");
  EXPECT_EQ(r.err.Text(), "failed to prepare request: net/http: invalid method \"BAD METHOD\"");
}

TEST_F(HTTPClientTest, CancelledContextEndsRequestAndWait) {
  server_.SetHandler([](const TestRequest& r) {
    for (int i = 0; i < 500 && !*r.stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return TestResponse{200, {}, "late"};
  });
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  RequestResult r = client_.MakeRequest(ctx, server_.BaseURL() + "/slow", "GET", {}, "", "");
  canceller.join();
  EXPECT_TRUE(Is(r.err, core::Canceled())) << r.err.Text();
  EXPECT_TRUE(clock_->Sleeps().empty());

  // A context that ends during the backoff wait ends the request there.
  server_.SetHandler([](const TestRequest&) { return TestResponse{503, {}, ""}; });
  auto [ctx2, cancel2] = core::Context::WithCancel(core::Context::Background());
  clock_->on_sleep = [c = cancel2] { c(); };
  RequestResult r2 = client_.MakeRequest(ctx2, server_.BaseURL() + "/", "GET", {}, "", "");
  EXPECT_TRUE(r2.err.SameAs(core::Canceled())) << r2.err.Text();
  EXPECT_TRUE(r2.body.empty());
  clock_->on_sleep = nullptr;
}

TEST_F(HTTPClientTest, BodyLargerThanLimitIsReadFailure) {
  HTTPSettings s = testSettings();
  s.max_response_bytes = 1000;
  client_.SetConfig(s);
  server_.SetHandler([](const TestRequest&) { return TestResponse{200, {}, std::string(5000, 'x')}; });
  RequestResult r = client_.MakeRequestOnce(core::Context::Background(), server_.BaseURL() + "/", "GET", {}, "", "");
  EXPECT_EQ(r.err.Text(), "failed to read response body: response body exceeds 1000 bytes");
  EXPECT_TRUE(Is(r.err, ErrResponseReadFailed()));
  EXPECT_TRUE(r.response);
}

// ---- redirects ----

TEST_F(HTTPClientTest, RedirectPolicy) {
  std::string base = server_.BaseURL();
  server_.SetHandler([&](const TestRequest& r) {
    if (r.Path() == "/start") {
      std::string to = r.target.substr(r.target.find("to=") + 3);
      testsupport::HeaderPairs h = {{"location", to}};
      if (to == "/home") h.emplace_back("set-cookie", "xs=deleted; Max-Age=0; Path=/");
      return TestResponse{302, h, ""};
    }
    return TestResponse{200, {}, "at " + r.Path()};
  });
  struct Want {
    std::string to;
    std::string text;  // exact text of the error
    const core::Error* sentinel;
    bool response;
  } cases[] = {
      {"/checkpoint/", "checkpoint required: redirected", &ErrCheckpointRequired(), true},
      {"/x/checkpoint/1501092823525282/", "checkpoint required: redirected", &ErrCheckpointRequired(), true},
      {"/challenge/abc", "challenge required: redirected", &ErrChallengeRequired(), true},
      {"/auth_platform/codesubmit", "challenge required: redirected", &ErrChallengeRequired(), true},
      {"/accounts/suspended/",
       "failed to send request: Get \"" + base + "/start?to=/accounts/suspended/\": account suspended: redirected to " +
           base + "/accounts/suspended/",
       &ErrAccountSuspended(), false},
      {"/privacy/consent/user_cookie_choice/", "", &ErrConsentRequired(), false},
      {"/consent/", "", &ErrConsentRequired(), false},
      {"/home",
       "failed to send request: Get \"" + base + "/start?to=/home\": access token is no longer valid: xs cookie was deleted",
       &ErrTokenInvalid(), false},
      {"/login.php",
       "failed to send request: Get \"" + base + "/start?to=/login.php\": access token is no longer valid: redirected to " +
           base + "/login.php",
       &ErrRedirected(), false},
  };
  for (const auto& c : cases) {
    RequestResult r = get("/start?to=" + c.to);
    ASSERT_TRUE(r.err) << c.to;
    if (!c.text.empty()) {
      EXPECT_EQ(r.err.Text(), c.text) << c.to;
    }
    EXPECT_TRUE(Is(r.err, *c.sentinel)) << c.to << ": " << r.err.Text();
    EXPECT_TRUE(IsPermanentRequestError(r.err)) << c.to;
    EXPECT_EQ(r.response.has_value(), c.response) << c.to;
    if (r.response) {
      EXPECT_EQ(r.response->StatusCode, 302);
    }
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_TRUE(clock_->Sleeps().empty());  // nothing was retried
  std::string log = owner_.sink->Text();
  EXPECT_NE(log.find(R"("redirect_type":"account_verification")"), std::string::npos);

  RequestResult ok = get("/start?to=/messages/t/1/");
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.body, "at /messages/t/1/");
}

// A redirect whose target cannot be followed fails the request; one without
// any target is the answer itself.
TEST_F(HTTPClientTest, RedirectWithoutAUsableTarget) {
  server_.SetHandler([](const TestRequest& r) {
    if (r.Path() == "/bad") return TestResponse{302, {{"location", "http://[::1/x"}}, "moved"};
    return TestResponse{302, {}, "no target"};
  });
  const std::string url = server_.BaseURL() + "/bad";
  RequestResult bad = client_.MakeRequestOnce(core::Context::Background(), url, "GET", {}, "", "");
  EXPECT_TRUE(startsWith(bad.err.Text(), "failed to send request: Get \"" + url +
                                             "\": failed to parse Location header \"http://[::1/x\": "))
      << bad.err.Text();
  EXPECT_TRUE(Is(bad.err, ErrRequestFailed()));
  EXPECT_FALSE(bad.response);
  EXPECT_TRUE(bad.body.empty());

  RequestResult none = client_.MakeRequestOnce(core::Context::Background(), server_.BaseURL() + "/none", "GET", {}, "", "");
  ASSERT_FALSE(none.err) << none.err.Text();
  ASSERT_TRUE(none.response);
  EXPECT_EQ(none.response->StatusCode, 302);
  EXPECT_EQ(none.body, "no target");
}

// The retries here and the transport's resend together: a POST goes out once
// per attempt, never more; a GET lost by a reused connection is resent at
// once by the transport, without an attempt of its own.
TEST_F(HTTPClientTest, SendsOfOneRequestAcrossBothLayersAreBounded) {
  testing::CountingServer drops(0);  // reads every request, answers none
  RequestResult r = client_.MakeRequest(core::Context::Background(), drops.URL() + "/api/graphql/", "POST",
                                        client_.BuildHeaders(true, false), "doc_id=1", "application/x-www-form-urlencoded");
  EXPECT_TRUE(startsWith(r.err.Text(), "maximum retries reached: failed to send request: ")) << r.err.Text();
  EXPECT_EQ(drops.Count("POST"), 6);
  EXPECT_EQ(clock_->Sleeps().size(), 5u);

  testing::CountingServer reused(1);  // answers the first request of each connection only
  auto call = [&](const std::string& method, const std::string& path) {
    return client_.MakeRequest(core::Context::Background(), reused.URL() + path, method, {}, "", "");
  };
  ASSERT_FALSE(call("GET", "/warm").err);
  RequestResult post = call("POST", "/post");
  ASSERT_FALSE(post.err) << post.err.Text();
  EXPECT_EQ(reused.Count("POST"), 2);  // lost on the reused connection, then the next attempt
  EXPECT_EQ(clock_->Sleeps().size(), 6u);
  RequestResult get = call("GET", "/get");
  ASSERT_FALSE(get.err) << get.err.Text();
  std::vector<int> conns;
  for (const auto& seen : reused.Requests()) {
    if (seen.target == "/get") conns.push_back(seen.connection);
  }
  EXPECT_EQ(conns, (std::vector<int>{2, 3}));
  EXPECT_EQ(clock_->Sleeps().size(), 6u);  // no attempt of its own
}

TEST_F(HTTPClientTest, SeventhRequestOfAChainFails) {
  server_.SetHandler([](const TestRequest& r) {
    int n = std::stoi(r.Path().substr(3));
    return TestResponse{302, {{"location", "/r/" + std::to_string(n + 1)}}, ""};
  });
  RequestResult r = get("/r/1");
  EXPECT_TRUE(endsWith(r.err.Text(), "too many redirects")) << r.err.Text();
  EXPECT_TRUE(Is(r.err, ErrTooManyRedirects()));
  EXPECT_EQ(server_.Requests().size(), 6u);
  EXPECT_TRUE(clock_->Sleeps().empty());
}

TEST_F(HTTPClientTest, VerificationRequestUrlDropsTheUrlWrapper) {
  server_.SetHandler([](const TestRequest&) { return TestResponse{302, {{"location", "/accounts/suspended/"}}, ""}; });
  RequestResult r = get("/checkpoint/start/");
  EXPECT_EQ(r.err.Text(),
            "failed to send request: account suspended: redirected to " + server_.BaseURL() + "/accounts/suspended/");
}

TEST_F(HTTPClientTest, RedirectMethodsAndCrossSiteCookies) {
  server_.SetHandler([](const TestRequest& r) {
    if (r.Path() == "/302") return TestResponse{302, {{"location", "/echo"}}, ""};
    if (r.Path() == "/307") return TestResponse{307, {{"location", "/echo"}}, ""};
    if (r.Path() == "/away") return TestResponse{302, {{"location", "https://localhost:" + r.authority.substr(10) + "/echo"}}, ""};
    return TestResponse{200, {}, r.method + "|" + r.body + "|" + r.Header("cookie")};
  });
  auto post = [&](const std::string& path) {
    return client_.MakeRequest(core::Context::Background(), server_.BaseURL() + path, "POST",
                               client_.BuildHeaders(true, false), "data", "text/plain");
  };
  EXPECT_EQ(post("/302").body, "GET||c_user=42; wd=1280x720; xs=1:abc");
  EXPECT_EQ(post("/307").body, "POST|data|c_user=42; wd=1280x720; xs=1:abc");
  RequestResult away = post("/away");
  ASSERT_FALSE(away.err) << away.err.Text();
  EXPECT_EQ(away.body, "GET||");  // another host: the cookie stays behind
}

// ---- page loads ----

TEST_F(HTTPClientTest, FetchPageDataUpdatesCookiesEvenOnFailure) {
  server_.SetHandler([](const TestRequest& r) {
    return TestResponse{r.Path() == "/gone" ? 404 : 200,
                        {{"set-cookie", "wd=640x480; Path=/"}, {"set-cookie", "c_user=1; Max-Age=0"}},
                        "<html>"};
  });
  RequestResult r = client_.fetchPageData(core::Context::Background(), server_.BaseURL() + "/messages");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.body, "<html>");
  EXPECT_EQ(owner_.jar.Get("wd"), "640x480");
  EXPECT_EQ(owner_.jar.Values().count("c_user"), 0u);
  auto req = server_.Requests().back();
  EXPECT_EQ(req.Header("sec-fetch-mode"), "navigate");
  EXPECT_EQ(req.Header("viewport-width"), "1280");

  owner_.jar.UpdateValues({{"xs", "v"}});
  RequestResult gone = client_.fetchPageData(core::Context::Background(), server_.BaseURL() + "/gone");
  EXPECT_EQ(gone.err.Text(), "server returned unexpected HTTP status 404");
  EXPECT_EQ(owner_.jar.Get("wd"), "640x480");
}

// ---- proxies ----

TEST_F(HTTPClientTest, ThroughConnectAndSocks5ProxiesWithoutLoggingCredentials) {
  server_.SetHandler([](const TestRequest& r) { return TestResponse{200, {}, r.protocol}; });
  for (auto kind : {TestProxy::Kind::kHttpConnect, TestProxy::Kind::kHttpsConnect, TestProxy::Kind::kSocks5}) {
    TestProxy proxy({kind, "user1", "s3cret"});
    SCOPED_TRACE(proxy.URL());
    std::string url = proxy.URL();
    url.insert(url.find("://") + 3, "user1:s3cret@");
    ASSERT_FALSE(client_.SetProxy(url));
    RequestResult r = get("/via-proxy");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.body, "HTTP/2");
    EXPECT_EQ(proxy.Targets(), std::vector<std::string>{server_.HostPort()});
    EXPECT_EQ(proxy.Refused(), 0);
    EXPECT_EQ(client_.GetWebsocketDialer().proxy_url, url);
  }
  std::string log = owner_.sink->Text();
  EXPECT_NE(log.find("Using proxy"), std::string::npos);
  EXPECT_NE(log.find(R"("scheme":"socks5")"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find("user1"), std::string::npos);
  ASSERT_FALSE(client_.SetProxy(""));
  EXPECT_FALSE(get("/direct").err);
}

// A redirect target goes to the transport without the checks of a new
// request: a host in it that decodes to CR LF and a header line is refused
// there, and never reaches the proxy's CONNECT line.
TEST_F(HTTPClientTest, RedirectToAnEncodedLineBreakHostNeverReachesTheProxy) {
  const std::string evil = "evil.example%0d%0aX-Injected%3a%20yes";
  server_.SetHandler([&](const TestRequest&) {
    return TestResponse{302, {{"location", "https://" + evil + "/next"}}, ""};
  });
  TestProxy proxy({TestProxy::Kind::kHttpConnect, "", ""});
  ASSERT_FALSE(client_.SetProxy(proxy.URL()));
  RequestResult r = client_.MakeRequestOnce(core::Context::Background(), server_.BaseURL() + "/start", "GET",
                                            client_.BuildHeaders(true, false), "", "");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(endsWith(r.err.Text(), "http: invalid host \"" + evil + "\" in request URL")) << r.err.Text();
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{server_.HostPort()});
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(HTTPClientTest, BadProxyAsksForAnotherOne) {
  server_.SetHandler([](const TestRequest&) { return TestResponse{200, {}, "ok"}; });
  TestProxy proxy({TestProxy::Kind::kHttpConnect, "u", "right"});
  std::string good = "http://u:right@127.0.0.1:" + std::to_string(proxy.Port());
  std::vector<std::string> reasons;
  client_.SetGetNewProxy([&](const std::string& reason) -> core::Result<std::string> {
    reasons.push_back(reason);
    return good;
  });
  ASSERT_FALSE(client_.SetProxy("http://u:wrong@127.0.0.1:" + std::to_string(proxy.Port())));
  RequestResult r = get("/");
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_TRUE(startsWith(reasons[0], "http request error: Get \"" + server_.BaseURL() + "/\": ")) << reasons[0];
  EXPECT_EQ(proxy.Refused(), 1);
  EXPECT_EQ(clock_->Sleeps().size(), 1u);
  EXPECT_EQ(owner_.sink->Text().find("wrong"), std::string::npos);
}

TEST_F(HTTPClientTest, ProxyControl) {
  EXPECT_TRUE(client_.UpdateProxy("reconnect"));  // no hook: nothing to do
  client_.SetGetNewProxy([](const std::string&) -> core::Result<std::string> { return core::Error::New("none left"); });
  EXPECT_FALSE(client_.UpdateProxy("reconnect"));
  EXPECT_NE(owner_.sink->Text().find("Failed to get new proxy"), std::string::npos);
  client_.SetGetNewProxy([](const std::string&) -> core::Result<std::string> { return std::string("ftp://x:1"); });
  EXPECT_FALSE(client_.UpdateProxy("reconnect"));
  EXPECT_NE(owner_.sink->Text().find("Failed to set new proxy"), std::string::npos);
  EXPECT_TRUE(client_.SetProxy("http://[bad"));
  EXPECT_EQ(client_.Settings().proxy_addr, "");
  WebsocketDialSettings ws = client_.GetWebsocketDialer();
  EXPECT_EQ(ws.timeout, std::chrono::seconds(20));
  EXPECT_EQ(ws.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(ws.user_agent, useragent::UserAgent());
  EXPECT_EQ(client_.Settings().timeout, std::chrono::seconds(60));
  EXPECT_EQ(client_.Settings().response_header_timeout, std::chrono::seconds(20));
}

TEST_F(HTTPClientTest, ConcurrentRequestsGetDistinctReqValues) {
  server_.SetHandler([](const TestRequest& r) { return TestResponse{200, {}, r.body}; });
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> reqs;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        HTTPQuery q = client_.NewHTTPQuery();
        RequestResult r = client_.MakeRequest(core::Context::Background(), server_.BaseURL() + "/api/graphql/",
                                              "POST", client_.BuildHeaders(true, false), q.Encode(),
                                              "application/x-www-form-urlencoded");
        std::lock_guard lk(mu);
        EXPECT_FALSE(r.err) << r.err.Text();
        reqs.insert(r.body);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reqs.size(), 20u);
}

}  // namespace
}  // namespace corvane::httpclient

namespace corvane::httpclient {
namespace {

TEST_F(HTTPClientTest, UrlsAreEscapedLikeBrowsersDo) {
  server_.SetHandler([](const TestRequest& r) { return TestResponse{200, {}, r.target}; });
  RequestResult r = get("/a b?q={\"x\":1}");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.body, "/a%20b?q=%7B%22x%22:1%7D");
  RequestResult bad = client_.MakeRequestOnce(core::Context::Background(), server_.BaseURL() + "/a\nb", "GET", {}, "", "");
  EXPECT_TRUE(endsWith(bad.err.Text(), "net/url: invalid control character in URL")) << bad.err.Text();
  EXPECT_TRUE(server_.Requests().size() == 1);
  RequestResult no_scheme =
      client_.MakeRequestOnce(core::Context::Background(), "//no-scheme/x", "GET", {}, "", "");
  EXPECT_TRUE(startsWith(no_scheme.err.Text(), "parse \"//no-scheme/x\": ")) << no_scheme.err.Text();
}

}  // namespace
}  // namespace corvane::httpclient
