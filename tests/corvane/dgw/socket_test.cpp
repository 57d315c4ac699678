/*
 * Runs the socket against a scripted test server and checks dialing, streams, acks, keep-alive,
 * shutdown and the error that Connect returns. Connect blocks for the life of a connection, so the
 * fixture runs it on a thread: Start or Reconnect launches it and waits for OnConnect, and Finish
 * waits for its end and hands back its error. Test code then drives the socket on one side and
 * reads or sends frames on the server side. Events, the captured log and the list of received
 * payloads carry results between threads. Two tests use the lower-level websocket connection
 * directly.
 */
#include "corvane/dgw/socket.h"

// GCC 12 misreads the optional<variant> moves inside BoundedQueue::Pop.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/dgw/fake_dgw_server.h"
#include "support/dgw/stalled_conn.h"
#include "support/proxies.h"

namespace corvane::dgw {
namespace {

using namespace std::chrono_literals;
using core::Context;
using core::Error;
using testsupport::FakeDgwConn;
using testsupport::FakeDgwScript;
using testsupport::FakeDgwServer;
using ::testing::HasSubstr;

// Keeps the log lines so that a test can wait for an event that shows up nowhere else, such as a
// dropped frame. The mutex is needed because lines arrive from the socket's threads while the test
// thread searches them.
class CaptureSink : public core::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    written_.notify_all();
  }
  bool Has(std::string_view needle) const {
    std::lock_guard lk(mu_);
    return hasLocked(needle);
  }
  // Waits until a line containing `needle` was written.
  bool WaitFor(std::string_view needle, core::Duration timeout = 5s) const {
    std::unique_lock lk(mu_);
    // The predicate searches the stored lines before sleeping, so a line written before the call
    // counts too and no wake-up can be missed.
    return written_.wait_for(lk, timeout, [&] { return hasLocked(needle); });
  }

 private:
  // The caller must hold mu_. Has and WaitFor both take the lock themselves, and std::mutex cannot
  // be locked twice by one thread.
  bool hasLocked(std::string_view needle) const {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable written_;
  std::vector<std::string> lines_;
};

ByteSlice S(std::string s) { return ByteSlice::FromString(std::move(s)); }

// Returns a callback that gives the same settings on each dial. It holds its own copy, so later
// changes to the argument do not reach the socket.
std::function<httpclient::WebsocketDialSettings()> Fixed(httpclient::WebsocketDialSettings s) {
  return [s] { return s; };
}

// A socket connected to a fake server, with Connect running on a thread.
class SocketTest : public ::testing::Test {
 protected:
  // Reads the URL and dial settings of the current server, so a test that calls SetUpServer again
  // must do so before it asks for options.
  SocketOptions Options() {
    SocketOptions o;
    o.WSURL = server_->URL();
    o.GetDialOpts = Fixed(server_->DialSettings());
    o.Origin = "https://www.facebook.com";
    o.GetCookies = [] { return std::string("c_user=3; xs=secret"); };
    o.Log = core::Logger(sink_, core::LogLevel::kTrace);
    o.Facebook = true;
    o.LoggingID = true;
    o.AppID = "2";
    o.UserID = "3";
    o.DeviceID = "d";
    // Keeps tests that run into an establish, ack or answer time-out down to about a second per
    // wait.
    o.Timings.stream_wait = 1s;
    // Start waits for connected_. A test that puts in its own OnConnect and still uses Start has
    // to set this event itself, or Start reports a failure after ten seconds.
    o.OnConnect = [this](const Context&, const FatalErrorFunc&) {
      connected_.Set();
      return Error();
    };
    return o;
  }

  // Replaces the server, so the new one has its script, including the receive buffer size, before
  // a connection is made.
  void SetUpServer(FakeDgwScript script = {}) { server_ = std::make_unique<FakeDgwServer>(script); }

  void SetUp() override { SetUpServer(); }

  // Starts Connect and waits until the connection is up on both sides.
  std::shared_ptr<FakeDgwConn> Start(SocketOptions opts, Context ctx = Context::Background()) {
    socket_ = NewSocket(std::move(opts));
    return Reconnect(ctx);
  }
  std::shared_ptr<FakeDgwConn> Start() { return Start(Options()); }

  // Connects the existing socket again (after Finish).
  std::shared_ptr<FakeDgwConn> Reconnect(Context ctx = Context::Background()) {
    // Both events stay set from an earlier connection. Without the resets the waits below and in
    // Finish would return at once with stale results.
    connected_.Reset();
    connect_done_.Reset();
    // The previous thread must have been joined, by Finish, before this assignment: assigning to a
    // std::thread that is still joinable ends the program.
    connect_thread_ = std::thread([this, ctx] {
      Error e = socket_->Connect(ctx);
      {
        std::lock_guard lk(mu_);
        connect_err_ = e;
      }
      // Set after the error is stored, so whoever sees the event finds the result of this run.
      connect_done_.Set();
    });
    auto conn = server_->Accept(10s);
    EXPECT_TRUE(conn) << "no connection";
    auto [wctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    EXPECT_FALSE(connected_.Wait(wctx)) << "OnConnect did not run";
    cancel();
    return conn;
  }

  // Waits for Connect to return.
  Error Finish(core::Duration timeout = 10s) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
    Error w = connect_done_.Wait(ctx);
    cancel();
    if (w) return Error::New("Connect did not return");
    connect_thread_.join();
    std::lock_guard lk(mu_);
    return connect_err_;
  }

  // The order matters. Disconnect makes Connect return, which lets the join finish; then the
  // socket goes, and the server it talked to goes last. A thread still joinable when the fixture
  // is destroyed would end the program.
  void TearDown() override {
    if (socket_) socket_->Disconnect();
    if (connect_thread_.joinable()) connect_thread_.join();
    socket_.reset();
    server_.reset();
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::unique_ptr<FakeDgwServer> server_;
  std::shared_ptr<Socket> socket_;
  core::Event connected_;
  std::thread connect_thread_;
  std::mutex mu_;
  Error connect_err_;
  core::Event connect_done_;
};

// Collects the payloads handed to frame handlers, in order.
struct Received {
  std::mutex mu;
  std::condition_variable added;
  std::vector<std::string> items;
  // The tag marks which stream a payload came through, so one list can show the order across
  // streams. The handler holds a pointer to this object, which must outlive any call of it.
  FrameHandler Handler(std::string tag) {
    return [this, tag](const Context&, const ByteSlice& p) {
      std::lock_guard lk(mu);
      items.push_back(tag + ":" + p.str());
      added.notify_all();
      return Error();
    };
  }
  // Returns whatever has arrived when the time runs out, so callers have to check the count or
  // contents. More than n items may come back.
  std::vector<std::string> WaitCount(size_t n, core::Duration timeout = 5s) {
    std::unique_lock lk(mu);
    added.wait_for(lk, timeout, [&] { return items.size() >= n; });
    return items;
  }
};

TEST(SocketURL, QueryAndHeaders) {
  SocketOptions o;
  o.WSURL = "wss://edge-chat.facebook.com/ws/lightspeed";
  o.AppID = "2";
  o.UserID = "3";
  o.DeviceID = "d";
  o.Facebook = true;
  o.LoggingID = true;
  o.Origin = "https://www.facebook.com";
  o.GetCookies = [] { return std::string("a=b"); };
  httpclient::WebsocketDialSettings ua;
  ua.user_agent = "UA/1";
  o.GetDialOpts = Fixed(ua);
  auto s = NewSocket(o);
  std::string url = s->GetConnURL();
  std::string prefix =
      "wss://edge-chat.facebook.com/ws/lightspeed?x-dgw-appid=2&x-dgw-appversion=0&x-dgw-authtype=1%3A0&"
      "x-dgw-deviceid=d&x-dgw-loggingid=";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  std::string rest = url.substr(prefix.size());
  // The logging id is random, so its 36 characters are checked by length alone, and the fixed text
  // before and behind it is compared exactly.
  ASSERT_EQ(rest.size(), 36 + std::string("&x-dgw-tier=prod&x-dgw-uuid=3&x-dgw-version=5").size());
  EXPECT_EQ(rest.substr(36), "&x-dgw-tier=prod&x-dgw-uuid=3&x-dgw-version=5");
  EXPECT_NE(s->GetConnURL(), url) << "logging id must be fresh per dial";

  Headers want = {{"Cookie", "a=b"},           {"User-Agent", "UA/1"},         {"Origin", "https://www.facebook.com"},
                  {"Sec-Fetch-Dest", "empty"}, {"Sec-Fetch-Mode", "websocket"}, {"Sec-Fetch-Site", "same-site"}};
  EXPECT_EQ(s->GetConnHeaders(), want);

  // Without the Facebook flag the auth type changes from 1:0 to 6:0, and without LoggingID that
  // parameter is left out. The blank in the stream group becomes a plus sign, and the parameters
  // stay in alphabetical order.
  o.Facebook = false;
  o.LoggingID = false;
  o.AppStreamGroup = "g h";
  EXPECT_EQ(NewSocket(o)->GetConnURL(),
            "wss://edge-chat.facebook.com/ws/lightspeed?x-dgw-app-stream-group=g+h&x-dgw-appid=2&x-dgw-appversion=0&"
            "x-dgw-authtype=6%3A0&x-dgw-deviceid=d&x-dgw-tier=prod&x-dgw-uuid=3&x-dgw-version=5");

  o.DeviceID.clear();
  std::string u2 = NewSocket(o)->GetConnURL();
  // An empty device id is replaced by a generated one. The key with its equals sign is 15
  // characters long, and the version digit of a UUID sits at index 14, behind 8 + 1 + 4 + 1
  // characters.
  auto pos = u2.find("x-dgw-deviceid=");
  EXPECT_EQ(u2.substr(pos + 15, 36).size(), 36u);
  EXPECT_EQ(u2[pos + 15 + 14], '4') << "random UUID, version 4";
}

TEST_F(SocketTest, DialSendsQueryAndCanonicalHeaders) {
  auto conn = Start();
  const auto& req = conn->Request();
  EXPECT_THAT(req.target, HasSubstr("/ws/lightspeed?x-dgw-appid=2&x-dgw-appversion=0&x-dgw-authtype=1%3A0"));
  // Names are collected as sent, so the check below depends on their exact capitals, while Get is
  // asked in lower case.
  std::vector<std::string> names;
  for (const auto& [k, v] : req.headers) names.push_back(k);
  for (const char* h : {"Cookie", "User-Agent", "Origin", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site"}) {
    EXPECT_THAT(names, ::testing::Contains(h));
  }
  EXPECT_EQ(req.Get("user-agent"), "Mozilla/5.0 (test) Chrome/120.0.0.0");
  EXPECT_EQ(req.Get("cookie"), "c_user=3; xs=secret");
  EXPECT_EQ(req.Get("sec-fetch-mode"), "websocket");
  EXPECT_TRUE(socket_->IsConnected());
}

TEST_F(SocketTest, OneOffExchange) {
  auto conn = Start();
  // The server side needs its own thread because DoOneOffStream blocks until the answer comes. An
  // ASSERT that fails in here leaves just this lambda, so the join below still works.
  std::thread server([&] {
    auto est = conn->Next<EstablishStreamFrame>();
    ASSERT_TRUE(est.ok());
    EXPECT_EQ(est->stream_id, 0);
    EXPECT_EQ(est->raw_parameters.view(), "{}");
    auto data = conn->Next<DataFrame>();
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->payload.view(), "request");
    EXPECT_TRUE(data->requires_ack);
    EXPECT_EQ(data->ack_id, 0);
    // The answer asks for an ack with id 17, a number the client did not pick, so the ack below
    // must echo it.
    DataFrame answer(0, S("{\"answer\":1}"), true, 17);
    ASSERT_FALSE(conn->Send({&answer}));
    // The client acknowledges the answer, then ends the stream.
    auto ack = conn->Next<AckFrame>();
    ASSERT_TRUE(ack.ok());
    EXPECT_EQ(ack->stream_id, 0);
    EXPECT_EQ(ack->ack_id, 17);
    auto eod = conn->Next<EndOfDataFrame>();
    ASSERT_TRUE(eod.ok());
    EXPECT_EQ(eod->stream_id, 0);
  });
  auto r = socket_->DoOneOffStream(Context::Background(), S("request"), false);
  // Joined before the first ASSERT of the test body, since returning early with a running
  // std::thread would end the program.
  server.join();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->view(), "{\"answer\":1}");

  // The next stream takes the next id.
  std::thread server2([&] {
    auto data = conn->Next<DataFrame>();
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->stream_id, 1);
    EXPECT_FALSE(data->requires_ack);
  });
  // With true as the last argument the call wants no answer: the payload is sent without an ack
  // request and the result is empty. False, as above, waits for an ack and then for data.
  auto r2 = socket_->DoOneOffStream(Context::Background(), S("fire and forget"), true);
  server2.join();
  ASSERT_TRUE(r2.ok()) << r2.error().Text();
  EXPECT_TRUE(r2->empty());
}

TEST_F(SocketTest, OneOffFailures) {
  struct Case {
    const char* name;
    FakeDgwScript script;
    std::function<void(FakeDgwConn&)> server;
    std::string want;
  };
  FakeDgwScript code500;
  code500.establish_code = 500;
  FakeDgwScript nocode;
  nocode.establish_params = "{\"status\":200}";
  FakeDgwScript silent;
  silent.establish_code = std::nullopt;
  FakeDgwScript noack;
  noack.auto_ack = false;
  // The first five rows stop the exchange at successive points: a refusal, an answer without a
  // code, no establish answer, no ack, and an ack without data. The wording of the error tells
  // which wait gave up.
  std::vector<Case> cases = {
      {"establish refused", code500, nullptr, "dgw: establish error: code 500"},
      {"establish without code", nocode, nullptr, "dgw: establish error: no response status code"},
      {"no establish answer", silent, nullptr, "dgw: ack timed out for establish frame"},
      {"no ack", noack, nullptr, "dgw: ack timed out for init payload"},
      {"no answer", FakeDgwScript{}, nullptr, "dgw: oneoffstream: data receive timed out"},
      {"ended before data", FakeDgwScript{},
       [](FakeDgwConn& c) {
         auto d = c.Next<DataFrame>();
         ASSERT_TRUE(d.ok());
         EndOfDataFrame eod(d->stream_id);
         ASSERT_FALSE(c.Send({&eod}));
       },
       "dgw: stream closed before ack"},
  };
  auto conn = Start();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is changed on the open connection, so all cases share one connection and show
    // that a failure does not spoil the next exchange.
    conn->SetScript(c.script);
    std::thread server;
    if (c.server) server = std::thread([&] { c.server(*conn); });
    auto r = socket_->DoOneOffStream(Context::Background(), S("{}"), false);
    if (server.joinable()) server.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
    // A failed exchange ends its stream on both sides.
    auto eod = conn->Next<EndOfDataFrame>();
    // Taking this frame off the server's side also keeps it from being mistaken for the end of the
    // next case's stream.
    EXPECT_TRUE(eod.ok());
    EXPECT_EQ(socket_->StreamCountForTest(), 0u);
  }
  EXPECT_TRUE(socket_->IsConnected()) << "one-off failures do not end the connection";
}

TEST_F(SocketTest, OnlyANumeric200EstablishesAStream) {
  struct Case {
    std::string params;
    std::string want;  // "" for success
  };
  // The code is compared as a number, so 200.0 and 2e2 pass. 200.7 fails although its text is cut
  // to 200. Of two code keys the last counts, and a nested one is not looked at. In the error a
  // line break becomes a blank and long values are shortened.
  const Case cases[] = {
      {R"({"code":200})", ""},
      {R"({"code":200.0})", ""},
      {R"({"code":2e2})", ""},
      {R"({"code":"200"})", R"(dgw: establish error: code "200")"},
      {R"({"code":200.7})", "dgw: establish error: code 200"},
      {R"({"code":-200})", "dgw: establish error: code -200"},
      {R"({"code":true})", "dgw: establish error: code true"},
      {R"({"code":null})", "dgw: establish error: code null"},
      {"{\"code\":[1,\n2,\"" + std::string(40, 'x') + "\"]}", "dgw: establish error: code [1, 2,\"xxxxxxxxxxxxxxxxxxxxxxxxx..."},
      {R"({"code":1e300})", "dgw: establish error: code " + fmt::format("{:.0f}", 1e300)},
      {R"({"code":200,"code":500})", "dgw: establish error: code 500"},
      {R"({"code":500,"code":200})", ""},
      {R"({"nested":{"code":200}})", "dgw: establish error: no response status code"},
  };
  auto conn = Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    FakeDgwScript sc;
    sc.establish_params = c.params;
    conn->SetScript(sc);
    // No answer is awaited here, so the establish reply alone decides between success and failure.
    auto r = socket_->DoOneOffStream(Context::Background(), S("{}"), true);
    EXPECT_EQ(r.ok() ? std::string() : r.error().Text(), c.want);
  }
}

TEST_F(SocketTest, StreamIDsWrapModulo65535AndSkipOpenIDs) {
  auto conn = Start();
  Received got;
  // Streams 0 and 1 stay open for the rest of the test; they are the ids that the wrapped counter
  // has to step over.
  auto a = socket_->EstablishStream(Context::Background(), S("{}"), std::nullopt, "a", got.Handler("a"), nullptr);
  auto b = socket_->EstablishStream(Context::Background(), S("{}"), std::nullopt, "b", got.Handler("b"), nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)->ID(), 0);
  EXPECT_EQ((*b)->ID(), 1);
  // 65536 reduces to 1, still open: skipped.
  socket_->SetNextStreamIDForTest(65536);
  auto c = socket_->EstablishStream(Context::Background(), S("{}"), std::nullopt, "c", got.Handler("c"), nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ((*c)->ID(), 2);
  // Counter values up to 65535 are used as they are.
  socket_->SetNextStreamIDForTest(65535);
  auto d = socket_->EstablishStream(Context::Background(), S("{}"), std::nullopt, "d", got.Handler("d"), nullptr);
  ASSERT_TRUE(d.ok());
  // 65535 is a valid id. Reducing it like the larger values would give 65535 mod 65535 = 0, which
  // is taken.
  EXPECT_EQ((*d)->ID(), 65535);
  auto e = socket_->EstablishStream(Context::Background(), S("{}"), std::nullopt, "e", got.Handler("e"), nullptr);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->ID(), 3) << "65536 -> 1 (open), 65537 -> 2 (open), 65538 -> 3";
}

TEST_F(SocketTest, StreamIDsRestartAtZeroOnEveryConnection) {
  auto conn = Start();
  ASSERT_TRUE(socket_->DoOneOffStream(Context::Background(), S("x"), true).ok());
  // Closing from the server side ends Connect without Disconnect being called, so the same socket
  // may connect again without Rearm.
  conn->Close(1001);
  Error e = Finish();
  EXPECT_EQ(CloseStatus(e), 1001);
  auto conn2 = Reconnect();
  ASSERT_TRUE(conn2);
  ASSERT_TRUE(socket_->DoOneOffStream(Context::Background(), S("x"), true).ok());
  auto est = conn2->Next<EstablishStreamFrame>();
  ASSERT_TRUE(est.ok());
  EXPECT_EQ(est->stream_id, 0);
}

TEST_F(SocketTest, PersistentStreamsAcksPushesAndEnd) {
  auto conn = Start();
  Received got;
  core::Event closed_a;
  // The optional payload goes out as the stream's first data frame with ack id 0, so the later
  // SendData gets id 1.
  auto a = socket_->EstablishStream(Context::Background(), S("{\"db\":1}"), S("first"), "a", got.Handler("a"),
                                    [&] { closed_a.Set(); });
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto b = socket_->EstablishStream(Context::Background(), ByteSlice(), std::nullopt, "b", got.Handler("b"), nullptr);
  ASSERT_TRUE(b.ok()) << b.error().Text();

  auto est = conn->Next<EstablishStreamFrame>();
  ASSERT_TRUE(est.ok());
  EXPECT_EQ(est->raw_parameters.view(), "{\"db\":1}");
  auto first = conn->Next<DataFrame>();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->payload.view(), "first");
  EXPECT_TRUE(first->requires_ack);
  EXPECT_EQ(first->ack_id, 0);

  ASSERT_FALSE((*a)->SendData(Context::Background(), S("second")));
  auto second = conn->Next<DataFrame>();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->ack_id, 1);

  // Interleaved pushes on both streams reach the handlers in arrival order;
  // the ones asking for an ack are acknowledged.
  DataFrame p1(0, S("1"), true, 5), p2(1, S("2"), false, 0), p3(0, S("3"), false, 0), p4(1, S("4"), true, 6);
  // Two frames travel in one websocket message, so this also checks that the reader goes on to the
  // second frame.
  ASSERT_FALSE(conn->Send({&p1, &p2}));
  ASSERT_FALSE(conn->Send({&p3, &p4}));
  EXPECT_EQ(got.WaitCount(4), (std::vector<std::string>{"a:1", "b:2", "a:3", "b:4"}));
  auto ack1 = conn->Next<AckFrame>();
  auto ack2 = conn->Next<AckFrame>();
  ASSERT_TRUE(ack1.ok() && ack2.ok());
  EXPECT_EQ(std::make_pair(ack1->stream_id, ack1->ack_id), std::make_pair(StreamID{0}, uint16_t{5}));
  EXPECT_EQ(std::make_pair(ack2->stream_id, ack2->ack_id), std::make_pair(StreamID{1}, uint16_t{6}));

  // The server ends stream a: its close callback runs after its data.
  DataFrame p5(0, S("5"), false, 0);
  // Sent in the same message as the last data. If the end overtook the handler queue, the close
  // callback could run before payload 5 was handled.
  EndOfDataFrame end_a(0);
  ASSERT_FALSE(conn->Send({&p5, &end_a}));
  ASSERT_FALSE(closed_a.Wait(Context::Background()));
  EXPECT_EQ(got.WaitCount(5).back(), "a:5");
  EXPECT_EQ((*a)->SendData(Context::Background(), S("late")).Text(), "dgw: stream already closed");
  // Stream b is still open; ending a stream must not touch its neighbours.
  EXPECT_EQ(socket_->StreamCountForTest(), 1u);
}

// Ack ids of data frames have 15 bits, as the top bit is the ack request. After 32767 the counter
// must return to 0, or the next id would spill into that flag.
TEST_F(SocketTest, AckIDsWrapAfter32767) {
  auto conn = Start();
  auto s = socket_->EstablishStream(Context::Background(), S("{}"), std::nullopt, "", nullptr, nullptr);
  ASSERT_TRUE(s.ok());
  (*s)->SetNextAckIDForTest(32767);
  ASSERT_FALSE((*s)->SendData(Context::Background(), S("a")));
  ASSERT_FALSE((*s)->SendData(Context::Background(), S("b")));
  auto d1 = conn->Next<DataFrame>();
  auto d2 = conn->Next<DataFrame>();
  ASSERT_TRUE(d1.ok() && d2.ok());
  EXPECT_EQ(d1->ack_id, 32767);
  EXPECT_EQ(d2->ack_id, 0);
}

TEST_F(SocketTest, SendDataFailures) {
  auto conn = Start();
  auto s = socket_->EstablishStream(Context::Background(), S("{}"), std::nullopt, "", nullptr, nullptr);
  ASSERT_TRUE(s.ok());
  FakeDgwScript noack;
  noack.auto_ack = false;
  // Set after the stream is up, so the establish exchange succeeds and the missing ack is the sole
  // cause of the time-out.
  conn->SetScript(noack);
  EXPECT_EQ((*s)->SendData(Context::Background(), S("x")).Text(), "dgw: ack timed out");

  // A payload waiting for its ack learns of the stream's end at once.
  std::thread ender([&] {
    // The server's queue still holds the first payload. It must be taken off first, or the stream
    // would be ended before the second send is waiting.
    ASSERT_TRUE(conn->Next<DataFrame>().ok());  // the timed-out one
    ASSERT_TRUE(conn->Next<DataFrame>().ok());
    EndOfDataFrame eod(0);
    ASSERT_FALSE(conn->Send({&eod}));
  });
  // The text tells the stream's end from the 1 s ack time-out.
  Error e = (*s)->SendData(Context::Background(), S("y"));
  ender.join();
  EXPECT_EQ(e.Text(), "dgw: stream closed before ack");
  EXPECT_TRUE(core::Is(e, ErrStreamClosedBeforeAck()));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call, while the stream itself is opened under a context that does not
  // end, so the error can come from the send alone.
  cancel();
  auto s2 = socket_->EstablishStream(Context::Background(), S("{}"), std::nullopt, "", nullptr, nullptr);
  ASSERT_TRUE(s2.ok());
  EXPECT_TRUE(core::Is((*s2)->SendData(ctx, S("z")), core::Canceled()));
}

TEST_F(SocketTest, UnknownStreamDataIsAckedAndDropped) {
  auto conn = Start();
  DataFrame wants_ack(42, S("{}"), true, 9), no_ack(43, S("{}"), false, 0);
  // The frame without an ack request goes first. Since the first ack to arrive belongs to stream
  // 42, stream 43 was not acknowledged.
  ASSERT_FALSE(conn->Send({&no_ack, &wants_ack}));
  auto ack = conn->Next<AckFrame>();
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->stream_id, 42);
  EXPECT_EQ(ack->ack_id, 9);
  EXPECT_TRUE(sink_->WaitFor("Received data frame for unknown stream"));
  // Establish answers, acks and ends for unknown streams are dropped too.
  EstablishStreamFrame est(44, S("{\"code\":200}"));
  AckFrame a(45, 1);
  EndOfDataFrame eod(46);
  ASSERT_FALSE(conn->Send({&est, &a, &eod}));
  EXPECT_TRUE(sink_->WaitFor("Received establish stream response for unknown stream, dropping"));
  EXPECT_TRUE(sink_->WaitFor("Encountered ack for unknown stream"));
  EXPECT_TRUE(sink_->WaitFor("Received end of data frame for unknown stream"));
  EXPECT_TRUE(socket_->IsConnected());
}

TEST_F(SocketTest, BadInputCostsOnlyItsMessage) {
  auto conn = Start();
  Received got;
  auto s = socket_->EstablishStream(Context::Background(), S("{}"), std::nullopt, "", got.Handler("s"), nullptr);
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE(conn->SendText("{\"hello\":1}"));
  EXPECT_TRUE(sink_->WaitFor("Unexpected non-binary DGW message, dropping"));
  // A small-ack frame swallows the data frame behind it in the same message.
  std::vector<uint8_t> swallowed = {7, 1, 2};
  DataFrame hidden(0, S("hidden"), false, 0);
  hidden.MarshalAppend(swallowed);
  ASSERT_FALSE(conn->SendRaw(swallowed));
  EXPECT_TRUE(sink_->WaitFor("\"frame_type\":\"FrameTypeSmallAck\""));
  // A malformed frame drops the rest of its message only.
  std::vector<uint8_t> broken = {12, 0, 0, 3, 0, 0, 0, 0};
  DataFrame lost(0, S("lost"), false, 0);
  lost.MarshalAppend(broken);
  ASSERT_FALSE(conn->SendRaw(broken));
  EXPECT_TRUE(sink_->WaitFor("Failed to unmarshal DGW frame, dropping"));
  // One message with a drain frame, reason 2, and a deauth frame. Both are logged, and neither
  // ends the connection.
  std::vector<uint8_t> drain = {3, 1, 0, 0, 2, 4};
  ASSERT_FALSE(conn->SendRaw(drain));
  EXPECT_TRUE(sink_->WaitFor("\"reason\":\"AppServerPush\""));
  EXPECT_TRUE(sink_->WaitFor("Received deauth frame"));
  DataFrame ok(0, S("kept"), false, 0);
  ASSERT_FALSE(conn->Send({&ok}));
  // Frames of a stream are handled in order, so a list holding just "kept" proves that "hidden"
  // and "lost" did not get through earlier.
  EXPECT_EQ(got.WaitCount(1), std::vector<std::string>{"s:kept"});
  EXPECT_TRUE(socket_->IsConnected());
}

TEST_F(SocketTest, PongTimeoutEndsConnection) {
  FakeDgwScript quiet;
  quiet.auto_pong = false;
  // Set on the server before Start, so the connection has no pongs from its first moment.
  server_->SetScript(quiet);
  auto opts = Options();
  opts.Timings.pong_timeout = 300ms;
  opts.Timings.ping_interval = 100ms;
  auto conn = Start(opts);
  Error e = Finish();
  EXPECT_EQ(e.Text(), "dgw: pong timeout");
  EXPECT_FALSE(socket_->IsConnected());
}

TEST_F(SocketTest, ServerPingsKeepConnectionAliveAndArePonged) {
  FakeDgwScript quiet;
  quiet.auto_pong = false;
  server_->SetScript(quiet);
  auto opts = Options();
  opts.Timings.pong_timeout = 400ms;
  // With an hour between client pings and no pongs from the server, the server's own pings are the
  // traffic that can hold off the time-out.
  opts.Timings.ping_interval = 1h;
  auto conn = Start(opts);
  // Eight rounds of 100 ms take at least 800 ms, twice the pong time-out, so the connection
  // survives only if received pings extend it.
  for (int i = 0; i < 8; ++i) {
    PingFrame ping;
    ASSERT_FALSE(conn->Send({&ping}));
    auto pong = conn->Next<PongFrame>();
    ASSERT_TRUE(pong.ok()) << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(socket_->IsConnected());
  socket_->Disconnect();
  EXPECT_FALSE(Finish());
}

TEST_F(SocketTest, ClientPingsEveryInterval) {
  auto opts = Options();
  opts.Timings.ping_interval = 50ms;
  auto conn = Start(opts);
  // Polls against a deadline instead of sleeping a fixed time, so a slow machine gets up to five
  // seconds and a fast one finishes early.
  auto end = core::SteadyClock::now() + 5s;
  while (conn->PingsReceived() < 3 && core::SteadyClock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_GE(conn->PingsReceived(), 3);
  EXPECT_TRUE(socket_->IsConnected());
}

TEST_F(SocketTest, ServerCloseStatusIsReturned) {
  for (uint16_t code : {4003, 1011}) {
    SCOPED_TRACE(code);
    connected_.Reset();
    connect_done_.Reset();
    auto conn = Start();
    Received got;
    core::Event closed_cb;
    auto s = socket_->EstablishStream(Context::Background(), S("{}"), std::nullopt, "", got.Handler("s"),
                                      [&] { closed_cb.Set(); });
    ASSERT_TRUE(s.ok());
    conn->Close(code, "bye");
    Error e = Finish();
    // The close code must be recoverable from the error as a value; the formatted text is checked
    // separately below.
    ASSERT_TRUE(CloseStatus(e).has_value()) << e.Text();
    EXPECT_EQ(*CloseStatus(e), code);
    EXPECT_EQ(e.Text(), fmt::format("websocket: close {}: bye", code));
    // Streams end with the connection, without their close callbacks.
    EXPECT_EQ((*s)->SendData(Context::Background(), S("x")).Text(), "dgw: stream already closed");
    EXPECT_FALSE(closed_cb.IsSet());
    EXPECT_EQ(socket_->StreamCountForTest(), 0u);
    EXPECT_EQ(socket_->DoOneOffStream(Context::Background(), S("x"), false).error().Text(), "dgw: socket is not open");
  }
}

TEST_F(SocketTest, DisconnectClosesWithNormalStatus) {
  auto conn = Start();
  socket_->Disconnect();
  EXPECT_EQ(conn->WaitClosed(), 1000);
  EXPECT_FALSE(Finish());
  // After Disconnect, Connect neither fails nor dials.
  int dials = server_->Dials();
  EXPECT_FALSE(socket_->Connect(Context::Background()));
  EXPECT_EQ(server_->Dials(), dials);
}

TEST(SocketLifecycle, DisconnectBeforeConnect) {
  FakeDgwServer server;
  auto sink = std::make_shared<CaptureSink>();
  SocketOptions o;
  o.WSURL = server.URL();
  o.GetDialOpts = Fixed(server.DialSettings());
  o.Log = core::Logger(sink, core::LogLevel::kTrace);
  // A Disconnect that waited for a connection that never was would hold
  // the test for an hour, and say so in the log.
  o.Timings.disconnect_wait = std::chrono::hours(1);
  // The socket has no connection and Connect was not running, so Disconnect must return at once
  // and still make the later Connect a no-op.
  auto s = NewSocket(o);
  s->Disconnect();
  EXPECT_FALSE(sink->Has("Timed out waiting for DGW socket to close"));
  EXPECT_FALSE(s->Connect(Context::Background()));
  EXPECT_EQ(server.Dials(), 0);
}

// The close frame goes out and the connection is dropped at once: a peer
// that does not read (and so never answers the close) holds nothing up, and
// finds the normal closure when it reads again.
TEST_F(SocketTest, DisconnectSendsTheCloseFrameWithoutAwaitingTheAnswer) {
  auto opts = Options();
  // Far above what the test may take: a Disconnect that waited for the peer's close answer would
  // stall here visibly.
  opts.Timings.disconnect_wait = 60s;
  auto conn = Start(opts);
  // Reading stops after the message that carries "last". Taking that frame below confirms that the
  // pause is in force before Disconnect is called.
  conn->PauseReadingAfter(1);
  ASSERT_TRUE(socket_->DoOneOffStream(Context::Background(), S("last"), true).ok());
  auto last = conn->Next<DataFrame>();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->payload.view(), "last");
  socket_->Disconnect();
  EXPECT_FALSE(sink_->Has("Timed out waiting for DGW socket to close"));
  EXPECT_FALSE(socket_->IsConnected());
  EXPECT_FALSE(Finish());
  // Only now can the peer read on. It finds status 1000 in what was sent before the connection
  // dropped.
  conn->ResumeReading();
  EXPECT_EQ(conn->WaitClosed(), 1000);
}

// A write the peer never takes (it stopped reading and its buffers are
// full) holds the close frame back only until the close's own deadline.
TEST_F(SocketTest, DisconnectBehindAStuckWriteDropsAtTheCloseDeadline) {
  FakeDgwScript small;
  small.receive_buffer = 4096;
  SetUpServer(small);
  auto opts = Options();
  // With the write and disconnect limits at a minute, the 100 ms limit on writing the close frame
  // is the one left to release Disconnect.
  opts.Timings.write_timeout = 60s;
  opts.Timings.disconnect_wait = 60s;
  opts.Timings.close_write_timeout = 100ms;
  auto conn = Start(opts);
  conn->PauseReadingAfter(1);
  ASSERT_TRUE(socket_->DoOneOffStream(Context::Background(), S("last"), true).ok());
  ASSERT_TRUE(conn->Next<DataFrame>().ok());
  // Far more than the socket buffers of both sides hold (and within one
  // frame's 16 MiB).
  std::thread writer([this] { (void)socket_->DoOneOffStream(Context::Background(), S(std::string(12 << 20, 'x')), true); });
  // Give the write time to start; should it not have, the close frame has
  // nothing to wait behind and the test only passes more easily.
  std::this_thread::sleep_for(200ms);
  socket_->Disconnect();
  // Dropping the connection must also fail the stuck write, otherwise this join would hang until
  // the write's own time-out.
  writer.join();
  EXPECT_FALSE(sink_->Has("Timed out waiting for DGW socket to close"));
  EXPECT_FALSE(Finish());
}

// Disconnect from a frame handler (on the connection's own thread) cannot
// wait for the connection to end, since that needs the handler to return:
// it stops everything and returns at once.
TEST_F(SocketTest, DisconnectFromAFrameHandlerReturnsAtOnce) {
  auto opts = Options();
  // A Disconnect that waited for the connection's end would block its own handler for this long
  // and log the time-out checked below.
  opts.Timings.disconnect_wait = 60s;
  auto conn = Start(opts);
  core::Event returned;
  auto st = socket_->EstablishStream(
      Context::Background(), S("{}"), std::nullopt, "",
      [this, &returned](const Context&, const ByteSlice&) {
        socket_->Disconnect();
        returned.Set();
        return Error();
      },
      nullptr);
  ASSERT_TRUE(st.ok());
  DataFrame push((*st)->ID(), S("stop"), false, 0);
  ASSERT_FALSE(conn->Send({&push}));
  // Proves that Disconnect came back inside the handler, before the test looks at how Connect
  // ended.
  ASSERT_FALSE(returned.Wait(Context::Background()));
  EXPECT_FALSE(Finish());
  EXPECT_FALSE(sink_->Has("Timed out waiting for DGW socket to close"));
  EXPECT_EQ(conn->WaitClosed(), 1000);
}

TEST(SocketLifecycle, DialFailures) {
  FakeDgwScript refuse;
  refuse.refuse_status = 403;
  FakeDgwServer server(refuse);
  SocketOptions o;
  o.WSURL = server.URL();
  o.GetDialOpts = Fixed(server.DialSettings());
  Error e = NewSocket(o)->Connect(Context::Background());
  ASSERT_TRUE(e);
  EXPECT_TRUE(core::Is(e, ErrFailedToDialSocket()));
  EXPECT_THAT(e.Text(), ::testing::StartsWith("dgw: failed to dial socket: "));
  // When the server answers the handshake with an HTTP status, the error keeps it, so a refusal
  // can be told from a network failure.
  EXPECT_THAT(e.Text(), ::testing::EndsWith(" (status code 403)"));

  // An untrusted certificate fails the dial without an HTTP status.
  SocketOptions o2 = o;
  auto untrusting = server.DialSettings();
  // Without the test server's root certificate the TLS handshake fails, and no HTTP response is
  // read that could supply a status.
  untrusting.root_ca_pem.clear();
  o2.GetDialOpts = Fixed(untrusting);
  Error e2 = NewSocket(o2)->Connect(Context::Background());
  ASSERT_TRUE(e2);
  EXPECT_THAT(e2.Text(), ::testing::StartsWith("dgw: failed to dial socket: "));
  EXPECT_THAT(e2.Text(), ::testing::Not(HasSubstr("status code")));
}

// A persistent stream that cannot be opened is fatal to the connection, unlike a failed one-off
// exchange. The caller of EstablishStream and the caller of Connect get the same error text.
TEST_F(SocketTest, FailedPersistentStreamEndsConnection) {
  FakeDgwScript refuse;
  refuse.establish_code = 503;
  server_->SetScript(refuse);
  auto conn = Start();
  auto s = socket_->EstablishStream(Context::Background(), S("{}"), S("init"), "db", nullptr, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "dgw: failed to establish stream 0: dgw: establish error: code 503");
  EXPECT_EQ(Finish().Text(), s.error().Text());
}

TEST_F(SocketTest, FrameHandlerErrorEndsConnection) {
  auto conn = Start();
  auto s = socket_->EstablishStream(
      Context::Background(), S("{}"), std::nullopt, "",
      [](const Context&, const ByteSlice&) { return Error::New("cannot parse"); }, nullptr);
  ASSERT_TRUE(s.ok());
  DataFrame d(0, S("x"), true, 1);
  ASSERT_FALSE(conn->Send({&d}));
  // The handler's own message is kept behind a prefix, so the cause stays readable in what Connect
  // returns.
  EXPECT_EQ(Finish().Text(), "dgw: frame handler error: cannot parse");
}

TEST_F(SocketTest, OnConnectErrorEndsConnection) {
  auto opts = Options();
  opts.OnConnect = [this](const Context&, const FatalErrorFunc&) {
    // Set before the failure is returned, because Start waits for this event whether or not
    // OnConnect succeeds.
    connected_.Set();
    return Error::New("sync failed");
  };
  auto conn = Start(opts);
  EXPECT_EQ(Finish().Text(), "dgw: OnConnect error: sync failed");
}

TEST_F(SocketTest, ContextEndEndsConnection) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  socket_ = NewSocket(Options());
  // The context is copied by an init capture: it is a structured binding, which a lambda cannot
  // capture directly before C++20.
  std::thread t([&, c = ctx] {
    Error e = socket_->Connect(c);
    std::lock_guard lk(mu_);
    connect_err_ = e;
    connect_done_.Set();
  });
  // Handing the thread to the fixture lets Finish and TearDown join it as if Start had launched
  // it.
  connect_thread_ = std::move(t);
  ASSERT_TRUE(server_->Accept());
  ASSERT_FALSE(connected_.Wait(Context::Background()));
  cancel();
  EXPECT_TRUE(core::Is(Finish(), core::Canceled()));
}

// The end of the context drops the websocket at once, even while OnConnect
// waits on a write the peer does not take (its time-out is far away).
TEST_F(SocketTest, ContextEndEndsAWriteUnderWay) {
  auto stalled = std::make_shared<testsupport::StalledConn>();
  auto opts = Options();
  // Replaces the dialer, so this connection does not go to the fixture's server and Start, which
  // waits for the server to accept, cannot be used.
  opts.Dial = stalled->Dialer();
  opts.Timings.write_timeout = 60s;
  opts.OnConnect = [this](const Context& c, const FatalErrorFunc&) {
    auto r = socket_->DoOneOffStream(c, S("stuck"), true);
    return r.ok() ? Error() : r.error();
  };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  socket_ = NewSocket(opts);
  connect_thread_ = std::thread([this, c = ctx] {
    Error e = socket_->Connect(c);
    std::lock_guard lk(mu_);
    connect_err_ = e;
    connect_done_.Set();
  });
  // Cancelling before the write has begun would test a queued or unsent write instead of one that
  // is blocked halfway.
  ASSERT_TRUE(stalled->WaitWriting());
  cancel();
  Error e = Finish();
  // Finish leaves the thread running when it times out. Without this abort the join in TearDown
  // would wait for the blocked write.
  if (!connect_done_.IsSet()) stalled->Abort();  // lets the test end
  EXPECT_TRUE(core::Is(e, core::Canceled())) << e.Text();
  EXPECT_TRUE(stalled->Aborted());
}

// OnConnect runs under the connection's context: a wait inside it ends when
// the connection does, not at its own time-out.
TEST_F(SocketTest, WaitsInOnConnectEndWithTheConnection) {
  FakeDgwScript silent;
  silent.establish_code = std::nullopt;
  SetUpServer(silent);
  auto opts = Options();
  // Longer than the ten seconds Finish allows, so a wait that ran to its own time-out would fail
  // the test.
  opts.Timings.stream_wait = 60s;
  opts.OnConnect = [this](const Context& c, const FatalErrorFunc&) {
    // Set before the blocking call, so Start returns while OnConnect is still waiting for an
    // answer that does not come.
    connected_.Set();
    auto r = socket_->DoOneOffStream(c, S("unanswered"), false);
    return r.ok() ? Error() : r.error();
  };
  auto conn = Start(opts);
  ASSERT_TRUE(conn);
  auto sent = conn->Next<DataFrame>();
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->payload.view(), "unanswered");
  conn->Close(4000);
  // Connect reports the server's close status, not the error that the interrupted wait hands back
  // through OnConnect.
  EXPECT_EQ(CloseStatus(Finish()), 4000);
}

TEST_F(SocketTest, FullHandlerQueueHoldsBackWithoutLoss) {
  auto conn = Start();
  core::Event release;
  Received got;
  auto inner = got.Handler("s");
  auto s = socket_->EstablishStream(
      Context::Background(), S("{}"), std::nullopt, "",
      [&](const Context& ctx, const ByteSlice& p) {
        (void)release.Wait(ctx);
        return inner(ctx, p);
      },
      nullptr);
  ASSERT_TRUE(s.ok());
  // The handler is held up until release is set, so the frames pile up behind it. A queue that
  // threw frames away when full would show up as gaps in the numbers.
  constexpr int kFrames = 150;
  for (int i = 0; i < kFrames; ++i) {
    DataFrame d(0, S(std::to_string(i)), false, 0);
    ASSERT_FALSE(conn->Send({&d}));
  }
  // Gives the frames time to reach the client and pile up before the handler is let go.
  std::this_thread::sleep_for(50ms);
  release.Set();
  auto items = got.WaitCount(kFrames);
  ASSERT_EQ(items.size(), size_t{kFrames});
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(items[i], "s:" + std::to_string(i));
}

TEST_F(SocketTest, ConcurrentWritersNeverInterleave) {
  auto conn = Start();
  constexpr int kStreams = 4, kPerStream = 20;
  std::vector<std::shared_ptr<PersistentStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto s = socket_->EstablishStream(Context::Background(), S("{}"), std::nullopt, "", nullptr, nullptr);
    ASSERT_TRUE(s.ok());
    streams.push_back(*s);
  }
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < kStreams; ++i) {
    writers.emplace_back([&, i] {
      for (int k = 0; k < kPerStream; ++k) {
        // Each payload is 48 KiB of one letter, chosen by stream: a for stream 0, d for stream 3.
        // Bytes of one write landing inside another would show up as a foreign letter.
        std::string payload(48 * 1024, static_cast<char>('a' + i));
        if (streams[i]->SendData(Context::Background(), S(payload))) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  std::map<StreamID, int> counts;
  // The fake server receives 4 x 20 = 80 data frames. Their order across streams is open, so they
  // are counted by stream id.
  for (int n = 0; n < kStreams * kPerStream; ++n) {
    auto d = conn->Next<DataFrame>();
    ASSERT_TRUE(d.ok()) << n;
    char want = static_cast<char>('a' + d->stream_id);
    ASSERT_EQ(d->payload.size(), 48u * 1024);
    EXPECT_EQ(d->payload.view().find_first_not_of(want), std::string_view::npos);
    ++counts[d->stream_id];
  }
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(counts[i], kPerStream);
}

TEST_F(SocketTest, DialsThroughProxies) {
  using testsupport::TestProxy;
  for (auto kind : {TestProxy::Kind::kHttpConnect, TestProxy::Kind::kHttpsConnect, TestProxy::Kind::kSocks5}) {
    TestProxy proxy({kind, "user", "p@ss"});
    SCOPED_TRACE(proxy.URL());
    // Missing credentials: the dial fails.
    auto bad = Options();
    // The proxy address is given without a login. The proxy must refuse, and its empty target list
    // shows that nothing was passed on.
    auto direct = server_->DialSettings();
    direct.proxy_url = proxy.URL();
    bad.GetDialOpts = Fixed(direct);
    Error e = NewSocket(bad)->Connect(Context::Background());
    ASSERT_TRUE(e);
    EXPECT_TRUE(core::Is(e, ErrFailedToDialSocket()));
    EXPECT_TRUE(proxy.Targets().empty());

    auto opts = Options();
    std::string url = proxy.URL();
    auto proxied = server_->DialSettings();
    // The login is placed behind the scheme. The at sign in the password is written as %40, since
    // a plain one would be read as the start of the host.
    proxied.proxy_url = url.insert(url.find("://") + 3, "user:p%40ss@");
    opts.GetDialOpts = Fixed(proxied);
    connected_.Reset();
    connect_done_.Reset();
    auto conn = Start(opts);
    ASSERT_TRUE(conn);
    // The proxy is new in each round, so one target means that the failed attempt above is not
    // counted and the good dial went through it once.
    ASSERT_EQ(proxy.Targets().size(), 1u);
    EXPECT_EQ(proxy.Targets().back(), fmt::format("127.0.0.1:{}", server_->Port()));
    ASSERT_TRUE(socket_->DoOneOffStream(Context::Background(), S("x"), true).ok());
    ASSERT_TRUE(conn->Next<DataFrame>().ok());
    socket_->Disconnect();
    EXPECT_FALSE(Finish());
    // Lets the socket go before this round's proxy is destroyed at the end of the loop body.
    socket_.reset();
  }
}

TEST_F(SocketTest, OversizedMessageEndsConnection) {
  auto opts = Options();
  opts.MaxMessageSize = 4096;
  auto conn = Start(opts);
  // The limit covers the whole message: 4000 bytes of payload plus 8 of header are 4008 and fit,
  // while 5008 below do not. The log line for the unknown stream shows that the first one was
  // read.
  DataFrame fits(0, S(std::string(4000, 'x')), false, 0);
  ASSERT_FALSE(conn->Send({&fits}));
  EXPECT_TRUE(sink_->WaitFor("Received data frame for unknown stream"));
  DataFrame big(0, S(std::string(5000, 'x')), false, 0);
  ASSERT_FALSE(conn->Send({&big}));
  EXPECT_THAT(Finish().Text(), ::testing::StartsWith("dgw: reading message: "));
}

TEST_F(SocketTest, AWriteWhoseContextEndedIsNeverSent) {
  auto conn = Start();
  // Ended before the call: nothing goes out, not even an end of stream.
  auto [ended, end] = Context::WithCancel(Context::Background());
  end();
  auto r = socket_->DoOneOffStream(ended, S("cancelled"), false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), core::Canceled())) << r.error().Text();
  ASSERT_TRUE(socket_->DoOneOffStream(Context::Background(), S("marker"), true).ok());
  // Takes the next frame of whatever type, so a stray establish or end frame from the cancelled
  // exchange would be caught here.
  auto est = conn->NextFrame();
  ASSERT_TRUE(est.ok());
  ASSERT_TRUE(std::holds_alternative<EstablishStreamFrame>(*est));
  // The cancelled exchange used up id 0 locally although nothing was sent, so the marker runs on
  // stream 1.
  EXPECT_EQ(std::get<EstablishStreamFrame>(*est).stream_id, 1) << "stream 0 must never reach the server";
  auto data = conn->Next<DataFrame>();
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->payload.view(), "marker");

  EXPECT_TRUE(socket_->IsConnected());
}

// Puts one frame into a message of its own, so counting messages at the peer is the same as
// counting writes.
WsMessage Message(const Frame& f) {
  const Frame* frames[] = {&f};
  return WsMessage{true, ByteSlice::FromVector(MarshalBatch(frames))};
}

TEST(WsConnection, AWriteWithdrawnByItsContextNeverGoesOutLater) {
  // A small receive buffer at the peer: the big write below stays under way
  // for as long as the peer does not read, whatever the system's buffers.
  FakeDgwScript script;
  script.receive_buffer = 64 * 1024;
  FakeDgwServer server(script);
  auto dialed = DialWebsocket(Context::Background(), server.URL(), {}, server.DialSettings());
  ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
  std::shared_ptr<WsConnection> conn = std::move(dialed).value();
  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  // Bounds each wait to ten seconds and returns true if the event was set, so a lost completion
  // fails the test instead of hanging it.
  auto wait = [](core::Event& ev) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    Error e = ev.Wait(ctx);
    cancel();
    return !e;
  };
  // Stores the error before setting the event, so a thread that has seen the event may read the
  // error without a lock.
  auto record = [](core::Event& ev, Error& out) {
    return [&ev, &out](Error e) {
      out = std::move(e);
      ev.Set();
    };
  };

  // The peer reads one more message, then stops reading.
  peer->PauseReadingAfter(1);
  ASSERT_FALSE(conn->Write(Context::Background(), Message(DataFrame(1, S("last read"), false, 0))));
  ASSERT_TRUE(peer->Next<DataFrame>().ok());

  // Far more than the TCP buffers hold: stays mid-write until the peer reads.
  core::Event big_done, queued_done;
  Error big_err, queued_err;
  // 16,000,000 bytes plus the two of the ack field stay under the 16,777,215 that a 24-bit length
  // can hold. There is no deadline, so only the peer's reading can finish this write.
  conn->WriteAsync(Message(DataFrame(2, S(std::string(16'000'000, 'b')), false, 0)), Context::Background(),
                   core::TimePoint::max(), record(big_done, big_err));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Queued behind the big write, with no deadline either, so the cancelled context is the one
  // thing that can complete it early.
  conn->WriteAsync(Message(DataFrame(3, S("abandoned"), false, 0)), ctx, core::TimePoint::max(),
                   record(queued_done, queued_err));
  cancel();
  ASSERT_TRUE(wait(queued_done)) << "a queued write is withdrawn as soon as its context ends";
  EXPECT_TRUE(core::Is(queued_err, core::Canceled())) << queued_err.Text();
  EXPECT_FALSE(big_done.IsSet()) << "the write in progress is not affected";

  peer->ResumeReading();
  ASSERT_TRUE(wait(big_done));
  EXPECT_FALSE(big_err) << big_err.Text();
  ASSERT_FALSE(conn->Write(Context::Background(), Message(DataFrame(4, S("after"), false, 0))));
  std::vector<StreamID> seen;
  // Frame 4 was written after the others and serves as the end mark: once it arrives, an abandoned
  // frame 3 would already have been seen.
  while (seen.empty() || seen.back() != 4) {
    auto d = peer->Next<DataFrame>();
    ASSERT_TRUE(d.ok());
    seen.push_back(d->stream_id);
  }
  EXPECT_EQ(seen, (std::vector<StreamID>{2, 4}));
}

TEST_F(SocketTest, FrameHandlerEndsOnStopSignal) {
  auto conn = Start();
  core::Event first_started;
  std::atomic<int> calls{0};
  auto s = socket_->EstablishStream(
      Context::Background(), S("{}"), std::nullopt, "",
      [&](const Context& ctx, const ByteSlice&) {
        ++calls;
        first_started.Set();
        ctx.Wait();  // until the connection stops
        return Error();
      },
      nullptr);
  ASSERT_TRUE(s.ok());
  DataFrame d1(0, S("1"), false, 0), d2(0, S("2"), false, 0), d3(0, S("3"), false, 0);
  ASSERT_FALSE(conn->Send({&d1, &d2, &d3}));
  // The close must come while the first handler is running and the other two frames still wait
  // behind it; otherwise the count below would prove nothing.
  ASSERT_FALSE(first_started.Wait(Context::Background()));
  conn->Close(1001);
  EXPECT_EQ(CloseStatus(Finish()), 1001);
  EXPECT_EQ(calls, 1) << "frames still queued at the stop signal are not handled";
}

TEST_F(SocketTest, HandlersRunUnderTheConnectContextsValues) {
  static const core::ContextKey<std::string> kClient;
  // The value is put on Connect's context alone. The stream is later opened under a plain
  // background context, so a handler that sees the value must have it from the connection.
  Context ctx = Context::WithValue(Context::Background(), kClient, std::string("client-7"));
  std::mutex mu;
  std::vector<std::string> seen;
  auto record = [&](const Context& c) {
    // A missing key gives a null pointer, which is recorded as a visible marker instead of being
    // dereferenced.
    const std::string* v = c.Value(kClient);
    std::lock_guard lk(mu);
    seen.push_back(v ? *v : "<none>");
  };
  auto opts = Options();
  opts.OnConnect = [&](const Context& c, const FatalErrorFunc&) {
    record(c);
    connected_.Set();
    return Error();
  };
  auto conn = Start(opts, ctx);
  Received got;
  auto inner = got.Handler("s");
  auto s = socket_->EstablishStream(
      Context::Background(), S("{}"), std::nullopt, "",
      [&](const Context& c, const ByteSlice& p) {
        record(c);
        return inner(c, p);
      },
      nullptr);
  ASSERT_TRUE(s.ok());
  DataFrame d(0, S("x"), false, 0);
  ASSERT_FALSE(conn->Send({&d}));
  // The handler records the context value before it adds the payload, so once the payload is here
  // both entries of seen are in place.
  ASSERT_EQ(got.WaitCount(1).size(), 1u);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"client-7", "client-7"}));
}

TEST_F(SocketTest, ConnectDisconnectConnect) {
  auto conn = Start();
  ASSERT_TRUE(socket_->DoOneOffStream(Context::Background(), S("x"), true).ok());
  socket_->Disconnect();
  EXPECT_FALSE(Finish());
  int dials = server_->Dials();
  EXPECT_FALSE(socket_->Connect(Context::Background())) << "disconnected: no dial";
  EXPECT_EQ(server_->Dials(), dials);

  // Lifts the effect of Disconnect. Until then Connect returns without error and without dialing,
  // as just checked.
  socket_->Rearm();
  auto conn2 = Reconnect();
  ASSERT_TRUE(conn2);
  EXPECT_TRUE(socket_->IsConnected());
  ASSERT_TRUE(socket_->DoOneOffStream(Context::Background(), S("again"), true).ok());
  auto d = conn2->Next<DataFrame>();
  ASSERT_TRUE(d.ok());
  // Ids start again at 0, so Rearm and Connect on the same object behave like a first connection.
  EXPECT_EQ(d->stream_id, 0);
  EXPECT_EQ(d->payload.view(), "again");
  socket_->Disconnect();
  EXPECT_EQ(conn2->WaitClosed(), 1000);
  EXPECT_FALSE(Finish());
}

TEST_F(SocketTest, EveryDialReadsTheCurrentDialSettings) {
  using testsupport::TestProxy;
  TestProxy first({TestProxy::Kind::kHttpConnect, "", ""});
  TestProxy second({TestProxy::Kind::kSocks5, "", ""});
  std::mutex mu;
  auto current = server_->DialSettings();
  current.proxy_url = first.URL();
  auto opts = Options();
  opts.GetDialOpts = [&] {
    // The socket may call this from the Connect thread while the test changes the settings, hence
    // the lock on both sides.
    std::lock_guard lk(mu);
    return current;
  };
  auto conn = Start(opts);
  EXPECT_EQ(first.Targets().size(), 1u);
  EXPECT_EQ(conn->Request().Get("user-agent"), "Mozilla/5.0 (test) Chrome/120.0.0.0");
  {
    std::lock_guard lk(mu);
    current.proxy_url = second.URL();
    current.user_agent = "UA/2";
  }
  conn->Close(1001);
  EXPECT_EQ(CloseStatus(Finish()), 1001);
  auto conn2 = Reconnect();
  ASSERT_TRUE(conn2);
  // The first proxy still counts one dial, so the second connection went through the new proxy and
  // did not reuse settings from the first.
  EXPECT_EQ(first.Targets().size(), 1u);
  EXPECT_EQ(second.Targets().size(), 1u);
  EXPECT_EQ(conn2->Request().Get("user-agent"), "UA/2");
}

TEST(WsConnection, LastOwnerMayLetGoOnTheIOThread) {
  FakeDgwServer server;
  auto dialed = DialWebsocket(Context::Background(), server.URL(), {}, server.DialSettings());
  ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  std::shared_ptr<WsConnection> conn = std::move(dialed).value();
  // A plain pointer for the call itself, because the shared pointer is moved into the completion
  // while the arguments are built.
  WsConnection* raw = conn.get();
  core::Event done;
  PingFrame ping;
  const Frame* frames[] = {&ping};
  // The completion holds the only reference and drops it on the
  // connection's own thread.
  raw->WriteAsync(WsMessage{true, ByteSlice::FromVector(MarshalBatch(frames))}, Context::Background(),
                  core::TimePoint::max(), [keep = std::move(conn), &done](Error) mutable {
                    // Drops the last reference, so the connection is destroyed on its own thread.
                    // A destructor that joined that thread from here would deadlock or throw.
                    keep.reset();
                    done.Set();
                  });
  ASSERT_FALSE(done.Wait(Context::Background()));
  EXPECT_TRUE(peer->WaitClosed(5s).has_value()) << "the connection ends once its last owner is gone";
}

TEST_F(SocketTest, ConnectWhileConnectedFails) {
  auto conn = Start();
  // Called on the test thread while the first Connect still runs on its own. It must fail at once
  // instead of blocking or replacing the live connection.
  EXPECT_EQ(socket_->Connect(Context::Background()).Text(), "dgw: socket is already open");
}

}  // namespace
}  // namespace corvane::dgw
