/*
 * Runs a real client against the in-memory chat server through connecting, login, pre-key upload,
 * refusals and lost connections. Tests prepare the server or dialer first, call Connect, and then
 * compare the returned error with the recorded events, dials, logins and sleeps. Login and event
 * counts add up over a test, so later waits name the running total. Work that goes on in the
 * background is awaited with a time limit before it is checked.
 */
#include "e2ee/client/client.h"

#include <gtest/gtest.h>

#include "e2ee/client/client_fixture.h"
#include "e2ee/client/server_cert.h"

namespace corvane::e2ee::testing {
namespace {

using client::ConnectFailure;
using client::Disconnected;
using client::LoggedOut;

constexpr auto kWait = std::chrono::seconds(10);


// Later events overwrite earlier ones, so the newest reason wins; the result is empty if there was
// no disconnection.
std::string lastDisconnect(const EventRecorder& events) {
  std::string out;
  for (const auto& e : events.Events())
    if (auto* d = std::get_if<Disconnected>(&e)) out = d->reason;
  return out;
}

TEST_F(ClientFixture, ConfigurationAndHooks) {
  // A bare client without the fixture's hooks or dialer, so each missing part shows its own error.
  client::Client c(store.get(), core::Logger());
  EXPECT_EQ(c.LoginPayload().error().Text(), "no payload hook installed");
  EXPECT_EQ(c.RefreshCAT(core::Context::Background()).Text(), "no CAT refresh hook installed");
  for (const char* ok : {"", "http://p:1", "https://u:pw@p:1", "socks5://p:1", "socks5h://p:1"})
    EXPECT_FALSE(c.SetProxyAddress(ok)) << ok;
  EXPECT_EQ(c.ProxyAddress(), "socks5h://p:1");
  for (const char* bad : {"ftp://p", "p:1", "socks4://p:1"}) EXPECT_TRUE(c.SetProxyAddress(bad)) << bad;
  // A refused address must leave the last accepted one in place.
  EXPECT_EQ(c.ProxyAddress(), "socks5h://p:1");
  // Nothing to dial with: refused before any network.
  EXPECT_TRUE(core::Is(c.Connect(core::Context::Background()), client::ErrNoTransport()));
  // This client still has no transport, so getting Canceled shows that the context is checked
  // first.
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  EXPECT_TRUE(core::Is(c.Connect(ctx), core::Canceled()));
  EXPECT_FALSE(c.IsConnected());
}

TEST_F(ClientFixture, NoTrustRootRefusesToConnect) {
  client->SetServerTrust({});
  core::Error err = client->Connect(core::Context::Background());
  EXPECT_EQ(err.Text(), "no E2EE server trust root configured");
  // The missing root has to be noticed before dialling, not during the handshake.
  EXPECT_EQ(dialer->Dials(), 0);
}

TEST_F(ClientFixture, FirstLoginUploadsPreKeysPersistedBeforeUpload) {
  // With no keys on the server, the login must lead to a full upload of 812.
  server.SetPreKeyCount(0);
  ASSERT_FALSE(client->Connect(core::Context::Background()));
  EXPECT_TRUE(client->IsConnected());
  ASSERT_TRUE(events.WaitCount("Connected", 1));
  ASSERT_TRUE(eventually([&] { return server.Uploads().size() == 1; }));
  const auto up = server.Uploads()[0];
  ASSERT_EQ(up.prekeys_size(), 812);
  // Each uploaded key must be found in the store under its id with the same public half. A message
  // encrypted to a key the device does not hold could not be read.
  for (const auto& k : up.prekeys()) {
    auto stored = store->GetPreKey(core::Context::Background(), k.keyid());
    ASSERT_TRUE(stored.ok() && stored->has_value()) << k.keyid();
    EXPECT_EQ(std::string((*stored)->key_pair.pub.begin(), (*stored)->key_pair.pub.end()), k.publickey());
  }
  // The login carried the hook's payload; the upgrade the configured headers.
  EXPECT_EQ(server.LastPayload().fbcat(), "cat");
  EXPECT_EQ(server.Headers(), (std::vector<std::string>{"Origin: https://base.test", "User-Agent: test-agent"}));

  // A low count pushed later refills up to 812.
  pb::wire::Stanza low;
  low.mutable_prekeylow()->set_count(700);
  server.SetPreKeyCount(700);
  (void)server.PushNow(low);
  pb::wire::Stanza low2;
  low2.mutable_prekeylow()->set_count(99);
  server.SetPreKeyCount(99);
  (void)server.PushNow(low2);
  // The log is put together only if the wait fails, to show what the client did instead.
  ASSERT_TRUE(eventually([&] { return server.Uploads().size() == 2; })) << [&] {
    std::string out;
    for (const auto& e : log->Entries()) out += e.format + (e.args.empty() ? "" : " " + e.args.back()) + "\n";
    return out;
  }();
  // The refill is 713 keys. An upload after the notice of 700 would have come first with 112, so
  // this also shows that 700 is not yet low enough.
  EXPECT_EQ(server.Uploads()[1].prekeys_size(), 812 - 99);

  client->Disconnect();
  EXPECT_FALSE(client->IsConnected());
  ASSERT_TRUE(events.WaitCount("Disconnected", 1));
  // The reason tells a disconnection asked for by the caller from a stream error or a lost
  // connection.
  EXPECT_EQ(std::get<Disconnected>(events.Events().back()).reason, "disconnected");
  // No reconnection after Disconnect.
  EXPECT_EQ(dialer->Dials(), 1);
}

TEST_F(ClientFixture, EnoughPreKeysUploadsNothing) {
  // Right after Connect an upload could still be on its way, so its absence is checked only once
  // the offline sync has completed.
  ASSERT_FALSE(client->Connect(core::Context::Background()));
  ASSERT_TRUE(events.WaitCount("OfflineSyncCompleted", 1));
  EXPECT_TRUE(server.Uploads().empty());
}

struct RefusalCase {
  uint32_t code;
  const char* event;
};

// Both reconnect settings are on, so that a client which wrongly took one of these codes as
// temporary would dial again.
TEST_F(ClientFixture, PermanentLoginRefusalsStopForGood) {
  const RefusalCase cases[] = {{400, "ConnectFailure"}, {401, "LoggedOut"},      {403, "ConnectFailure"},
                               {405, "ConnectFailure"}, {415, "ConnectFailure"}, {418, "ConnectFailure"}};
  client->SetAutoReconnect(true);
  client->SetInitialAutoReconnect(true);
  int dials = 0;
  for (const auto& tc : cases) {
    server.QueueLoginFailure(tc.code);
    core::Error err = client->Connect(core::Context::Background());
    EXPECT_EQ(err.Text(), fmt::format("login failed: {} refused", tc.code));
    const auto* lf = core::As<client::LoginFailure>(err);
    ASSERT_NE(lf, nullptr);
    EXPECT_EQ(lf->code, tc.code);
    // The expected count rises by one per case: after the third code exactly three dials may have
    // been made.
    EXPECT_EQ(dialer->Dials(), ++dials) << tc.code;  // never again on its own
    const auto last = events.Events().back();
    EXPECT_EQ(client::EventKindName(last), tc.event);
    // 401 is reported as a logout and the other codes as a connect failure, each carrying its code
    // as the reason.
    if (tc.code == 401) EXPECT_EQ(std::get<LoggedOut>(last).reason, 401);
    else
      EXPECT_EQ(std::get<ConnectFailure>(last).reason, static_cast<int>(tc.code));
    EXPECT_FALSE(client->IsConnected());
  }
}

TEST_F(ClientFixture, UnregisteredOrForeignDeviceIsRefusedByTheServer) {
  // A device the server does not know: 415 from the server.
  auto other = RegisteredStore(JID{"100", 0, 7, "msgr"});
  // The store calls itself registered, but server.RegisterDevice was never called for device 7.
  auto c = NewClient(other.get());
  c->SetPayloadHook([] {
    pb::ClientPayload p;
    p.set_username(100);
    p.set_device(7);
    return p;
  });
  EXPECT_EQ(c->Connect(core::Context::Background()).Text(), "login failed: 415 refused");
  // Our device number with another identity key: the proof fails (418).
  c->SetPayloadHook([] {
    pb::ClientPayload p;
    p.set_username(100);
    p.set_device(1);
    return p;
  });
  EXPECT_EQ(c->Connect(core::Context::Background()).Text(), "login failed: 418 refused");
}

TEST_F(ClientFixture, ExpiredCATIsRefreshedOnceThenLoginAgain) {
  server.QueueLoginFailure(419);
  // The refusal, the refresh and the second login all happen inside this one call, which therefore
  // succeeds.
  ASSERT_FALSE(client->Connect(core::Context::Background()));
  EXPECT_EQ(cat_refreshes, 1);
  // The server counts the login after it answered: wait for its count.
  ASSERT_TRUE(server.WaitLoggedIn(1, kWait));
  EXPECT_EQ(server.Logins(), 1);
  EXPECT_EQ(events.Count("ConnectFailure"), 0);
  client->Disconnect();

  // Twice in a row: connect failure 419, transient (an error without
  // InitialAutoReconnect).
  server.QueueLoginFailure(419);
  // The first 419 triggers a refresh, the second ends the attempt without another. The counter
  // still holds 1 from above, so it reaches 2, not 3.
  server.QueueLoginFailure(419);
  core::Error err = client->Connect(core::Context::Background());
  EXPECT_EQ(err.Text(), "login failed: 419 refused");
  EXPECT_EQ(cat_refreshes, 2);
  EXPECT_EQ(std::get<ConnectFailure>(events.Events().back()).reason, 419);
}

TEST_F(ClientFixture, UntrustedServerCertificatesEndTheAttemptBeforeTheLogin) {
  // Certificate times are in seconds, taken from the fake clock so that the limits below can be
  // exact.
  const int64_t now = clock->UnixNanos() / 1'000'000'000;
  // Each case breaks one condition. A certificate that ended 301 s ago is refused here, while one
  // that ended 299 s ago is accepted at the end, which pins the allowed skew between the two. The
  // unknown root comes last because it changes the client's trust, which must be put back before
  // the final connect.
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"other host", [&] { server.SetCertificate("evil.test", now - 10, now + 100); }},
      {"expired", [&] { server.SetCertificate("chat.test", now - 2000, now - 301); }},
      {"not yet valid", [&] { server.SetCertificate("chat.test", now + 301, now + 1000); }},
      {"too long", [&] { server.SetCertificate("chat.test", now - 10, now + 32 * 86400); }},
      {"unknown root",
       [&] {
         server.SetCertificate("chat.test", now - 10, now + 100);
         TestChatServer other("chat.test", clock);
         client->SetServerTrust(other.Trust());
       }},
  };
  for (auto& tc : cases) {
    tc.setup();
    core::Error err = client->Connect(core::Context::Background());
    EXPECT_TRUE(core::Is(err, client::ErrUntrustedServer())) << tc.name << ": " << err.Text();
    // The client must give up before it sends its login to a server it could not verify.
    EXPECT_EQ(server.Logins(), 0) << tc.name;
  }
  // Within the skew it is accepted.
  client->SetServerTrust(server.Trust());
  // The upper-case host also shows that names are compared without regard to case.
  server.SetCertificate("CHAT.test", now - 1000, now - 299);
  EXPECT_FALSE(client->Connect(core::Context::Background()));
}

TEST_F(ClientFixture, InitialFailureReconnectsInBackground) {
  client->SetAutoReconnect(true);
  client->SetInitialAutoReconnect(true);
  // The first failure hits Connect itself and the next two hit background attempts, so the fourth
  // dial succeeds.
  dialer->FailDials(core::Error::New("dial tcp: connection refused"), 3);
  // No error is returned although the dial failed, because the client goes on trying by itself.
  ASSERT_FALSE(client->Connect(core::Context::Background()));
  EXPECT_TRUE(log->Has("error", "Initial connection failed but reconnecting in background (%v)"));
  ASSERT_TRUE(server.WaitLoggedIn(1, kWait));
  EXPECT_TRUE(log->Has("error", "Error reconnecting after autoreconnect sleep: %v"));
  ASSERT_TRUE(events.WaitCount("Connected", 1));
  EXPECT_EQ(dialer->Dials(), 4);
  // Back-off grows: 2, 4, 8 s, each within ±25 %.
  const auto sleeps = clock->Sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  // The second step, for example, may lie between 3 and 5 s. The sleeps are taken from the fake
  // clock.
  const double base[] = {2, 4, 8};
  for (int i = 0; i < 3; ++i) {
    const double s = std::chrono::duration<double>(sleeps[i]).count();
    EXPECT_GE(s, base[i] * 0.75);
    EXPECT_LE(s, base[i] * 1.25);
  }
  // Without InitialAutoReconnect the first failure is the caller's.
  client->Disconnect();
  client->SetInitialAutoReconnect(false);
  dialer->FailDials(core::Error::New("dial tcp: connection refused"), 1);
  EXPECT_EQ(client->Connect(core::Context::Background()).Text(), "dial tcp: connection refused");
}

TEST_F(ClientFixture, TooManyLoginsWaitsAtLeastTheServersRetryAfter) {
  client->SetAutoReconnect(true);
  client->SetInitialAutoReconnect(true);
  // The second argument is the server's wait in milliseconds, here 90 s.
  server.QueueLoginFailure(429, 90'000);
  server.QueueLoginFailure(503);
  ASSERT_FALSE(client->Connect(core::Context::Background()));  // transient: in the background
  ASSERT_TRUE(events.WaitCount("Connected", 1));
  const auto sleeps = clock->Sleeps();
  // One sleep follows each refusal, and none follows the login that succeeds.
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_GE(sleeps[0], std::chrono::seconds(90));  // the server's wait, above the 2 s step
  EXPECT_LE(sleeps[1], std::chrono::seconds(5));   // 503: the next back-off step (4 s ± 25 %)
  auto kinds = events.Kinds();
  // Other events may follow Connected, so only the first three are compared.
  kinds.resize(3);
  EXPECT_EQ(kinds, (std::vector<std::string>{"ConnectFailure", "ConnectFailure", "Connected"}));
}

TEST_F(ClientFixture, StreamErrorsAndLostConnections) {
  client->SetAutoReconnect(true);
  ASSERT_FALSE(client->Connect(core::Context::Background()));
  ASSERT_TRUE(server.WaitLoggedIn(1, kWait));

  // 515: reconnect at once, no back-off.
  server.StreamError(515);
  ASSERT_TRUE(server.WaitLoggedIn(2, kWait));
  // Checked after the second login, when a back-off would already have been recorded.
  EXPECT_TRUE(clock->Sleeps().empty());
  ASSERT_TRUE(events.WaitCount("Disconnected", 1));
  EXPECT_EQ(lastDisconnect(events), "stream error 515");

  // A dropped connection: back-off, then again.
  server.Drop();
  ASSERT_TRUE(server.WaitLoggedIn(3, kWait));
  // The 515 added no sleep, so this single one belongs to the dropped connection.
  EXPECT_EQ(clock->Sleeps().size(), 1u);

  // 409: replaced, no reconnection.
  server.StreamError(409);
  // The 515, the drop and the 409 have each ended one connection.
  ASSERT_TRUE(events.WaitCount("Disconnected", 3));
  ASSERT_TRUE(eventually([&] { return !client->IsConnected(); }));
  // Gives an unwanted reconnection time to show up; without the pause the count below could pass
  // too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.Logins(), 3);
  EXPECT_EQ(lastDisconnect(events), "stream replaced");

  // 401 while connected: logged out, no reconnection.
  ASSERT_FALSE(client->Connect(core::Context::Background()));
  // Being replaced stops only the automatic retries: a Connect by the caller still logs in, for
  // the fourth time.
  ASSERT_TRUE(server.WaitLoggedIn(4, kWait));
  server.StreamError(401);
  ASSERT_TRUE(events.WaitCount("LoggedOut", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.Logins(), 4);
  // LoggedOut is the last event recorded, so no Disconnected comes after it.
  EXPECT_EQ(std::get<LoggedOut>(events.Events().back()).reason, 401);
}

TEST_F(ClientFixture, SecondConnectWhileConnectedIsRefused) {
  ASSERT_FALSE(client->Connect(core::Context::Background()));
  EXPECT_TRUE(core::Is(client->Connect(core::Context::Background()), client::ErrAlreadyConnected()));
  // Disconnect must clear the connected state completely, so that the same client can be used
  // again.
  client->Disconnect();
  ASSERT_FALSE(client->Connect(core::Context::Background()));
  EXPECT_TRUE(client->IsConnected());
}

}  // namespace
}  // namespace corvane::e2ee::testing
