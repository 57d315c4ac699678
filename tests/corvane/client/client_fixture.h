// A web client wired to loopback servers: an HTTPS server serving the
// messages page, its script and GraphQL answers, and the fake DGW server
// with a scriptable LightSpeed peer. Events are recorded for inspection.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane/client/client.h"
#include "corvane/client/sync_manager.h"
#include "corvane/client/task_manager.h"
#include "corvane/table/table.h"
#include "corvane/table/capture_log.h"
#include "metasim/simulator.h"
#include "support/dgw/fake_ls_peer.h"
#include "support/fake_clock.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace corvane::client {

// Reaches the client's internals.
struct ClientTestPeer {
  // Passing a copy of the shared_ptr lets a test check afterwards that the very same table came
  // back.
  static core::Result<std::shared_ptr<table::LSTable>> setupConfigs(Client& c, std::shared_ptr<table::LSTable> t) {
    return c.setupConfigs(core::Context::Background(), std::move(t));
  }
  // The id comes from encoding an empty request and reading the number it was given, so each call
  // uses up one id. It works without a connection.
  static core::Result<int64_t> nextRequestID(Client& c) {
    auto r = c.encodeLSRequest("{}", 3);
    if (!r.ok()) return r.error();
    return r->request_id;
  }
  // The next request ID is one above this value: after 65533 comes 65534.
  static void setPacketsSent(Client& c, uint32_t v) { c.packets_sent_ = v; }
  // The returned queue receives the answer to request `id`. It is closed when a second waiter
  // takes the same id or when the waiters are cleared.
  static auto addSyncWaiter(Client& c, int64_t id) { return c.addSyncWaiter(id); }
  static void clearSocketSyncWaiters(Client& c) { c.clearSocketSyncWaiters(); }
  // Waits until no connection loop runs.
  static core::Error waitLoopStopped(Client& c, core::Duration timeout) {
    // An unset error means that the loop has ended; a time-out comes back as the error of the
    // context.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), timeout);
    core::Error e = c.connection_loop_stopped_.Wait(ctx);
    cancel();
    return e;
  }
  // Repeats the fetch on an open connection, since the loop itself sends it once per page load.
  static core::Error sendInitialThreadFetch(Client& c, const core::Context& ctx) {
    return c.sendInitialThreadFetch(ctx);
  }
};

namespace testing_support {

// Values for the served page. The page is built per request, so changes must be made before
// LoadMessagesPage. `version` must stay a plain number, since sync requests carry it unquoted.
struct PageOptions {
  std::string account_id = "100001";
  std::string user_id = "100001";
  std::string dgw_app_id = "2220391788200892";
  std::string device_id = "dev-1";
  std::string version = "7890123";
};

// A messages page with the configuration modules the client reads and a
// link to the script that defines the LightSpeed version.
inline std::string MessagesPage(const std::string& base_url, const PageOptions& o = {}) {
  std::string sync_params = core::ToJson(std::string(R"({"m":1})"));
  // Doubled braces are format escapes for single ones. The sync parameters are JSON text inside
  // JSON, hence the backslashes, which the raw string passes on unchanged. The last entry has no
  // comma because it ends the list.
  std::string defines = fmt::format(
      R"(["CurrentUserInitialData",[],{{"ACCOUNT_ID":"{0}","USER_ID":"{1}","NAME":"Test User","SHORT_NAME":"tuser","APP_ID":"2220391788200892"}},270],)"
      R"(["DGWWebConfig",[],{{"appId":"{2}"}},5],)"
      R"(["MqttWebDeviceID",[],{{"clientID":"{3}"}},6],)"
      R"(["LSPlatformMessengerSyncParams",[],{{"mailbox":"{{\"m\":1}}","contact":"{{\"c\":2}}","e2ee":"{{\"e\":3}}"}},7],)"
      R"(["LSD",[],{{"token":"lsd-token"}},323])",
      o.account_id, o.user_id, o.dgw_app_id, o.device_id);
  (void)sync_params;
  // The entries go in as an argument, so their single braces are not read as format fields.
  return fmt::format(
      R"(<!DOCTYPE html><html><head><link rel="preload" as="script" href="{0}/v.js"></head><body>)"
      R"(<script>{{"require":[["ScheduledServerJS","handle",null,[{{"__bbox":{{"require":[],"define":[{1}]}}}}]]]}}</script>)"
      R"(</body></html>)",
      base_url, defines);
}

// Plain concatenation spares the script's braces from escaping.
inline std::string VersionScript(const std::string& version) {
  return R"(__d("LSVersion",[],(function(a,b,c,d,e,f){e.exports=")" + version + R"("}),66);)";
}

// GraphQL bodies and answers as the local simulator reads and writes them.
using metasim::GraphQLAnswer;
using metasim::GraphQLDatabase;

// A sync block for database 1 with one thread range query for `parent_key`.
inline testsupport::LSAnswer Database1WithThreadRange(int64_t parent_key) {
  // "g1" is the cursor the client holds for database 1 after applying this block.
  testsupport::LSAnswer a = testsupport::SyncBlock(1, "g0", "g1");
  std::string row = fmt::format(
      R"([5,"threadsRangesQuery",[19,"{}"],false,false,[19,"0"],[19,"0"],[19,"0"],[19,"0"],[19,"0"],false])", parent_key);
  // The row goes in before the last two characters, which close the payload. The leading comma
  // needs an element already there.
  a.payload.insert(a.payload.size() - 2, "," + row);
  // The procedure called by the new row is listed here as well, beside those of the sync block.
  a.sp.push_back("threadsRangesQuery");
  return a;
}

// Client threads add events while the test thread waits and reads, so each access takes the mutex.
// Events keep their arrival order, and counts cover everything since the last Clear.
class EventLog {
 public:
  void Add(const Event& e) {
    std::lock_guard lk(mu_);
    events_.push_back(e);
    // Waiters may want different kinds and counts, so each one is woken to check its own.
    cv_.notify_all();
  }
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  // Returns a copy, so the caller can walk it while more events arrive.
  std::vector<Event> All() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Waits until `n` events of kind T have arrived.
  template <typename T>
  bool WaitCount(size_t n, core::Duration timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    // The condition is checked before sleeping, so events that came earlier count too. The result
    // is false on time-out.
    return cv_.wait_for(lk, timeout, [&] { return countLocked<T>() >= n; });
  }
  template <typename T>
  size_t Count() const {
    std::lock_guard lk(mu_);
    return countLocked<T>();
  }
  template <typename T>
  std::vector<T> Of() const {
    std::lock_guard lk(mu_);
    std::vector<T> out;
    for (const auto& e : events_) {
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    }
    return out;
  }

 private:
  // The caller must hold mu_; locking here again would deadlock WaitCount and Count.
  template <typename T>
  size_t countLocked() const {
    size_t n = 0;
    for (const auto& e : events_) n += std::holds_alternative<T>(e);
    return n;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Base for client tests. Set page_, graphql_db1_ and the peer scripts first, then build a client
// with NewTestClient or take a connected one from Connected; client events land in events_ and log
// lines in sink_.
class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The virtual call is made per request, so an override of serve in a derived fixture takes
    // effect.
    web_.SetHandler([this](const testsupport::TestRequest& r) { return serve(r); });
    auto [log, sink] = testing::CaptureLogger(core::LogLevel::kTrace);
    log_ = log;
    sink_ = sink;
  }
  void TearDown() override {
    // The client goes first, while the event log and servers its handler and connections use still
    // exist. It is null if a test built none or reset it.
    if (client_) client_->Disconnect();
    client_.reset();
    if (HasFailure()) {
      for (const auto& l : sink_->Lines()) {
        if (l.find(R"("level":"trace")") == std::string::npos) fprintf(stderr, "%s", l.c_str());
      }
    }
  }

  virtual testsupport::TestResponse serve(const testsupport::TestRequest& r) {
    std::string path = r.Path();
    if (path == "/messages") return {200, {{"content-type", "text/html"}}, MessagesPage(web_.BaseURL(), page_)};
    if (path == "/v.js") return {200, {{"content-type", "text/javascript"}}, VersionScript(page_.version)};
    if (path == "/api/graphql/") {
      int64_t db = GraphQLDatabase(r.body);
      std::lock_guard lk(mu_);
      // Recorded in order of arrival, so a test can check which databases were asked for and in
      // what order.
      graphql_databases_.push_back(db);
      testsupport::LSAnswer a = db == 1 ? graphql_db1_ : testsupport::SyncBlock(db, "g0", "g1", db == 2, 2);
      return {200, {{"content-type", "application/json"}}, GraphQLAnswer(a)};
    }
    return {404, {}, "not found"};
  }

  // Each call returns a fresh set that a test may change before building its client. The fake
  // clock records the reconnect waits, so they take no real time.
  ClientSettings Settings() {
    ClientSettings s;
    s.HTTP.root_ca_pem = testsupport::TestCA::Get().ca_cert_pem;
    s.HTTP.timeout = std::chrono::seconds(10);
    s.Hosts.facebook.web_host = web_.HostPort();
    s.Hosts.facebook.dgw_host = fmt::format("127.0.0.1:{}", dgw_.Port());
    s.Clock = clock_;
    s.Timings.disconnect_wait = std::chrono::seconds(5);
    s.Timings.sync_timeout = std::chrono::seconds(5);
    return s;
  }

  // Replaces client_, so a reference from an earlier call must not be used afterwards.
  Client& NewTestClient(ClientSettings s) {
    auto jar = std::make_shared<cookies::Cookies>(types::Platform::Facebook);
    jar->UpdateValues({{"xs", "session"}, {"c_user", "100001"}});
    auto c = NewClient(jar, std::move(s), log_);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    client_ = std::move(*c);
    // Set before any page load or connect, so no event is missed.
    client_->SetEventHandler([this](const core::Context&, const Event& e) { events_.Add(e); });
    return *client_;
  }
  Client& NewTestClient() { return NewTestClient(Settings()); }

  // A client that has loaded the page and whose loop reported ConnectedEvent.
  Client& Connected() {
    // The page load must come first, as it gives the socket its user ID. The initial thread fetch
    // is a task batch too, so a test waiting for its own batch has to take that one first.
    Client& c = NewTestClient();
    auto page = c.LoadMessagesPage(core::Context::Background());
    EXPECT_TRUE(page.ok()) << page.error().Text();
    EXPECT_FALSE(c.Connect(core::Context::Background()));
    EXPECT_TRUE(events_.WaitCount<ConnectedEvent>(1));
    return c;
  }

  std::vector<int64_t> GraphQLDatabases() {
    std::lock_guard lk(mu_);
    return graphql_databases_;
  }

  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  testsupport::TestHttpsServer web_;
  testsupport::FakeDgwServer dgw_;
  // Refers to dgw_, so it must be declared after it.
  testsupport::FakeLSPeer peer_{dgw_};
  PageOptions page_;
  // Parent key 0 without -1 makes the initial fetch add -1 itself.
  testsupport::LSAnswer graphql_db1_ = Database1WithThreadRange(0);
  EventLog events_;
  core::Logger log_;
  std::shared_ptr<testing::CaptureSink> sink_;
  std::unique_ptr<Client> client_;
  std::mutex mu_;
  std::vector<int64_t> graphql_databases_;
};

}  // namespace testing_support
}  // namespace corvane::client
