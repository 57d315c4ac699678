// E2EE registration of the web client against a real loopback HTTPS server
// whose ICDC and MAWCatQuery answers come from the simulator's registration
// side, which checks every request as Meta would.
#include <gmock/gmock.h>

#include "core/base64.h"
#include "corvane/client/client_fixture.h"
#include "corvane/e2eereg/icdc.h"
#include "corvane/e2eews/e2ee_ws.h"
#include "e2ee/client/client.h"
#include "e2ee/device_store.h"
#include "e2ee/proto/client_payload.pb.h"
#include "metasim/registration.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using metasim::Registration;
using testing_support::ClientFixture;

constexpr int64_t kFBID = 100001;
constexpr int64_t kAppID = 772021112871879;

// A key made of one repeated byte stands for somebody else's device. keyOf(1) and keyOf(2) differ
// from each other, and a randomly generated own key will not match either.
e2ee::Key32 keyOf(uint8_t b) {
  e2ee::Key32 k;
  k.fill(b);
  return k;
}

// Each request to the loopback server passes through serve, which files its body in bodies_ and
// offers it to reg_. A test acts through the client, then reads the outcome from store_, reg_ and
// the recorded forms. serve and lastForm both hold mu_ while they touch bodies_, so any new access
// to the map needs that lock too.
class E2EERegistrationTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    Registration::Options o;
    o.account = kFBID;
    o.app_id = kAppID;
    o.page_cat = "page-cat";
    o.base_url = web_.BaseURL();
    o.messages_url = web_.BaseURL() + "/messages";
    // The simulator reads the fixture's clock on each call, so clock_->Advance moves its time as
    // well. Integer division drops the fraction just as nowSeconds does, which lets timestamps be
    // compared exactly.
    o.now = [this] { return clock_->UnixNanos() / 1'000'000'000; };
    reg_ = std::make_unique<Registration>(o);
    auto store = e2ee::newFreshInMemoryDeviceStore(e2ee::SystemRandom());
    ASSERT_TRUE(store.ok()) << store.error().Text();
    store_ = std::move(*store);
  }
  void TearDown() override {
    // Broken request rules collect in a list, so a test that never looks at them still fails here.
    // This sees just the reg_ in place at the end, not one that a second SetUp has replaced.
    EXPECT_THAT(reg_->Violations(), ::testing::IsEmpty());
    ClientFixture::TearDown();
  }

  testsupport::TestResponse serve(const testsupport::TestRequest& r) override {
    metasim::RegRequest rr{r.method, r.Path(), r.headers, r.body};
    {
      // The body is recorded before the simulator decides, so a request that it answers with a
      // failure can be inspected too. The inner scope releases mu_ before either handler runs.
      std::lock_guard lk(mu_);
      bodies_[r.Path()].push_back(r.body);
    }
    // An empty result means the simulator declined the request, and the base fixture answers it
    // instead.
    if (auto a = reg_->Serve(rr)) return {a->status, {{"content-type", a->content_type}}, a->body};
    return ClientFixture::serve(r);
  }

  // A client with the device and the page configuration's app id and CAT,
  // the registration host pointed at the loopback server.
  Client& NewRegClient(int64_t cat_expiration = 0) {
    ClientSettings s = Settings();
    s.Hosts.e2ee_registration_host = web_.HostPort();
    Client& c = NewTestClient(std::move(s));
    // The client gets a raw pointer while store_ keeps ownership, so a test sees what registration
    // wrote by reading the same store.
    c.SetDevice(store_.get());
    // The configuration is edited under its own mutex, which stays held until the function
    // returns.
    std::unique_lock lk(c.GetConfigs()->mu);
    auto& init = c.GetConfigs()->BrowserConfigTable.MessengerWebInitData;
    init.appId = kAppID;
    init.cryptoAuthToken.encrypted_serialized_cat = "page-cat";
    init.cryptoAuthToken.expiration_time_in_seconds = cat_expiration;
    return c;
  }

  // Parses the newest body sent to the path. At least one request must have reached that path,
  // because back() on an empty vector is undefined. A body that does not parse fails the test and
  // yields an empty form.
  std::vector<std::pair<std::string, std::string>> lastForm(const std::string& path) {
    std::lock_guard lk(mu_);
    std::string why;
    auto f = metasim::ParseFormBody(bodies_[path].back(), why);
    EXPECT_TRUE(f) << why;
    return f ? *f : std::vector<std::pair<std::string, std::string>>{};
  }
  // The first match wins. The marker for a missing key keeps an absent field apart from one sent
  // with an empty value.
  static std::string valueOf(const std::vector<std::pair<std::string, std::string>>& form, const std::string& key) {
    for (const auto& [k, v] : form) {
      if (k == key) return v;
    }
    return "<absent>";
  }
  int64_t nowSeconds() const { return clock_->UnixNanos() / 1'000'000'000; }
  e2ee::Key32 ownKey() { return store_->LiveDeviceCopy().identity_key.pub; }

  std::unique_ptr<Registration> reg_;
  std::unique_ptr<e2ee::DeviceStore> store_;
  std::map<std::string, std::vector<std::string>> bodies_;
};

TEST_F(E2EERegistrationTest, RegistersAFreshDeviceAndGivesItItsJID) {
  Client& c = NewRegClient();
  // A device without a Facebook UUID gets one and keeps it.
  store_->WithLiveDevice([](e2ee::Device& d) { d.facebook_uuid = e2ee::UUID{}; });
  // A core::Error converts to true when it holds a failure, so ASSERT_FALSE here means that
  // registration succeeded.
  ASSERT_FALSE(c.RegisterE2EE(core::Context::Background(), kFBID));

  e2ee::Device d = store_->LiveDeviceCopy();
  ASSERT_TRUE(d.id);
  // The JID reads as user 100001, device 1, server msgr. The simulator handed out the 1 to the
  // account's first device.
  EXPECT_EQ(d.id->String(), "100001:1@msgr");
  EXPECT_NE(d.facebook_uuid, e2ee::UUID{});
  ASSERT_TRUE(d.account);
  EXPECT_EQ(d.account->account_signature_key(), std::string(32, '\0'));
  EXPECT_EQ(sink_->Count("ICDC registration successful"), 1u);
  EXPECT_EQ(sink_->Count(R"("jid":"100001:1@msgr")"), 1u);
  // Nothing is committed by registration itself.
  ASSERT_TRUE(store_->CommittedDevice());
  EXPECT_FALSE(store_->CommittedDevice()->id);

  // Both requests used the same UUID; the CAT is never logged.
  EXPECT_EQ(valueOf(lastForm("/v2/fb_icdc_fetch"), "device_id"), valueOf(lastForm("/v2/fb_register_v2"), "device_id"));
  EXPECT_EQ(sink_->Count("page-cat"), 0u);
  // One registration makes two requests, the fetch and the register call, and each logs one
  // request and one response line.
  EXPECT_EQ(sink_->Count(R"("message":"ICDC request")"), 2u);
  EXPECT_EQ(sink_->Count(R"("message":"ICDC response")"), 2u);

  // The same device registering again keeps its number and its UUID.
  const e2ee::UUID uuid = d.facebook_uuid;
  ASSERT_FALSE(c.RegisterE2EE(core::Context::Background(), kFBID));
  EXPECT_EQ(store_->LiveDeviceCopy().id->String(), "100001:1@msgr");
  EXPECT_EQ(store_->LiveDeviceCopy().facebook_uuid, uuid);
}

// An own key missing from the fetched list is added at the end and raises the sequence by one: two
// others at sequence 7 become three devices, index 2, sequence 8. A key already listed keeps its
// position and the sequence, so nothing grows and 7 is sent again. The empty list follows the
// first rule, giving one device, index 0, sequence 1.
TEST_F(E2EERegistrationTest, IdentityListRule) {
  struct Case {
    const char* name;
    std::vector<int> listed;  // -1: own key, else a fill byte
    int64_t seq;
    size_t devices;
    int64_t index;
    int64_t sent_seq;
  };
  const Case cases[] = {
      {"two others, own key absent", {1, 2}, 7, 3, 2, 8},
      {"own key at position 0", {-1, 2}, 7, 2, 0, 7},
      {"empty list", {}, 0, 1, 0, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto store = e2ee::newFreshInMemoryDeviceStore(e2ee::SystemRandom());
    ASSERT_TRUE(store.ok());
    store_ = std::move(*store);
    Client& c = NewRegClient();
    std::vector<e2ee::Key32> keys;
    // ownKey reads store_, so the list can be built only after this case's store is in place.
    for (int b : tc.listed) keys.push_back(b < 0 ? ownKey() : keyOf(static_cast<uint8_t>(b)));
    reg_->SeedIdentities(kFBID, keys, tc.seq);

    ASSERT_FALSE(c.RegisterE2EE(core::Context::Background(), kFBID));
    auto form = lastForm("/v2/fb_register_v2");
    EXPECT_EQ(valueOf(form, "icdc_seq"), std::to_string(tc.sent_seq));
    // The field is wrapped twice: base64 holds a signed list, and its details bytes hold the
    // serialized identity list. The devices, index, sequence and timestamp come from the inner
    // one.
    auto signed_bytes = metasim::DecodeStdBase64(valueOf(form, "icdc_list"));
    ASSERT_TRUE(signed_bytes);
    std::string why;
    auto signed_list = metasim::ParseWireSignedList(*signed_bytes, why);
    ASSERT_TRUE(signed_list && signed_list->details) << why;
    auto list = metasim::ParseWireIdentityList(*signed_list->details, why);
    ASSERT_TRUE(list) << why;
    EXPECT_EQ(list->devices.size(), tc.devices);
    EXPECT_EQ(list->signing_index, tc.index);
    // Sequence and timestamp travel both inside the signed list and as plain form fields, and the
    // two copies must agree.
    EXPECT_EQ(list->seq, tc.sent_seq);
    EXPECT_EQ(list->timestamp, nowSeconds());
    EXPECT_EQ(valueOf(form, "icdc_ts"), std::to_string(nowSeconds()));
    auto ihash = metasim::DecodeStdBase64(valueOf(form, "ihash"));
    ASSERT_TRUE(ihash);
    EXPECT_EQ(ihash->size(), 10u);
    // The simulator's own list must end at the sequence that was sent, which shows that it took
    // over the new list.
    EXPECT_EQ(reg_->List(kFBID).seq, tc.sent_seq);
  }
}

TEST_F(E2EERegistrationTest, FormValuesOfTheDevice) {
  store_->WithLiveDevice([](e2ee::Device& d) {
    // Four different bytes show which part is sent: the three low ones, high byte first. The
    // leading 01 is dropped, and three bytes need no base64 padding.
    d.signed_pre_key.key_id = 0x01020304;
    d.registration_id = 0xA1B2C3D4;
  });
  Client& c = NewRegClient();
  ASSERT_FALSE(c.RegisterE2EE(core::Context::Background(), kFBID));
  auto form = lastForm("/v2/fb_register_v2");
  std::vector<std::string> keys;
  for (const auto& [k, v] : form) keys.push_back(k);
  // ElementsAre checks the order as well as the set, so an extra, missing or moved field fails.
  // The names stand in ascending byte order.
  EXPECT_THAT(keys, ::testing::ElementsAre("app_id", "device_id", "e_ident", "e_keytype", "e_regid", "e_skey_id",
                                         "e_skey_sig", "e_skey_val", "fb_cat", "fbid", "icdc_list", "icdc_seq",
                                         "icdc_ts", "ihash"));
  EXPECT_EQ(valueOf(form, "e_skey_id"), "AgME");  // 02 03 04
  // The registration id goes out as four bytes, high byte first: A1 B2 C3 encode to obLD, and the
  // remaining D4 to 1A==.
  EXPECT_EQ(valueOf(form, "e_regid"), "obLD1A==");
  // This decodes to a single byte with the value 5.
  EXPECT_EQ(valueOf(form, "e_keytype"), "BQ==");
  EXPECT_EQ(valueOf(form, "fbid"), "100001");
  EXPECT_EQ(valueOf(form, "app_id"), std::to_string(kAppID));
  EXPECT_EQ(valueOf(form, "fb_cat"), "page-cat");
  const e2ee::Device d = store_->LiveDeviceCopy();
  EXPECT_EQ(valueOf(form, "e_ident"), core::Base64Encode(d.identity_key.pub.data(), 32));
  EXPECT_EQ(valueOf(form, "e_skey_val"), core::Base64Encode(d.signed_pre_key.key_pair.pub.data(), 32));
  EXPECT_EQ(valueOf(form, "e_skey_sig"), core::Base64Encode(d.signed_pre_key.signature->data(), 64));
}

TEST_F(E2EERegistrationTest, FailuresAndTheirTexts) {
  // Doubled braces are fmt's escape for literal ones, so only the inner pair is filled in. The
  // identity is one byte too long and is otherwise validly encoded, which leaves its length as the
  // one thing to reject.
  auto bad33 = fmt::format(R"({{"device_identities":["{}"],"icdc_seq":1,"status":200}})",
                           metasim::EncodeURLBase64(std::string(33, 'x')));
  // The two counts show how far the flow got: 1 and 0 means it stopped before registering, 1 and 1
  // means the register answer was refused without a retry. The error is compared as a prefix
  // because a parser may append its own detail.
  struct Case {
    const char* name;
    std::function<void(Registration&)> arrange;
    std::string error;
    int fetches, registers;
  };
  const Case cases[] = {
      {"33-byte identity", [&](Registration& r) { r.FailNext(Registration::Endpoint::kFetch, 200, bad33); },
       "failed to decode device identities: device identity is not 32 bytes long", 1, 0},
      {"fetch answers 403", [](Registration& r) { r.FailNext(Registration::Endpoint::kFetch, 403, "{}"); },
       "failed to fetch ICDC metadata: unexpected status code 403", 1, 0},
      {"fetch answers garbage", [](Registration& r) { r.FailNext(Registration::Endpoint::kFetch, 200, "{\"device_"); },
       "failed to fetch ICDC metadata: failed to unmarshal response: ", 1, 0},
      {"register answers 500 once", [](Registration& r) { r.FailNext(Registration::Endpoint::kRegister, 500, "oops"); },
       "unexpected status code 500", 1, 1},
      {"inner status 400", [](Registration& r) { r.InnerStatusNext(400); },
       "ICDC registration returned non-200 inner status 400", 1, 1},
      {"device number out of range",
       [](Registration& r) {
         // The other fields report success, so the number alone causes the refusal. 70000 is above
         // 65535, the largest value of 16 bits.
         r.FailNext(Registration::Endpoint::kRegister, 200,
                    R"({"icdc_success":true,"product":"msgr","status":200,"type":"x","wa_device_id":70000})");
       },
       "ICDC registration returned invalid device number 70000", 1, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Running SetUp again gives the case a new simulator and store, so its request counts start at
    // zero and no JID is left from the case before.
    SetUp();
    Client& c = NewRegClient();
    // The failure applies to the next matching request, so it has to be set before RegisterE2EE is
    // called.
    tc.arrange(*reg_);
    core::Error err = c.RegisterE2EE(core::Context::Background(), kFBID);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), ::testing::StartsWith(tc.error));
    EXPECT_EQ(reg_->Count(Registration::Endpoint::kFetch), tc.fetches);
    EXPECT_EQ(reg_->Count(Registration::Endpoint::kRegister), tc.registers);
    // A failed attempt must leave the live device without a JID, even when the failure shows up
    // only in the register answer.
    EXPECT_FALSE(store_->LiveDeviceCopy().id);
    // TearDown looks at the last simulator only, so each case checks its own before the next SetUp
    // replaces it.
    EXPECT_THAT(reg_->Violations(), ::testing::IsEmpty());
  }
}

// The client is built without SetDevice, and both entry points must return an error of their own
// instead of using a missing store.
TEST_F(E2EERegistrationTest, RegistrationNeedsADevice) {
  ClientSettings s = Settings();
  Client& c = NewTestClient(std::move(s));
  EXPECT_EQ(c.RegisterE2EE(core::Context::Background(), kFBID).Text(), "cannot register for E2EE without a device");
  EXPECT_EQ(c.PrepareE2EEClient(log_).error().Text(), "PrepareE2EEClient called without device");
}

// With 30 hours left the token is outside the 23-hour window, so each call counts as unnecessary.
// The counter decides between skipping, refreshing and refusing.
TEST_F(E2EERegistrationTest, CATRefreshWithThirtyHoursLeft) {
  Client& c = NewRegClient(nowSeconds() + 30 * 3600);
  auto ctx = core::Context::Background();
  // 1: no request; 2: a refresh; 3: no request; 4 and later: refused.
  EXPECT_FALSE(c.refreshCAT(ctx));
  EXPECT_EQ(reg_->Count(Registration::Endpoint::kCAT), 0);
  EXPECT_EQ(sink_->Count("Not refreshing CAT"), 1u);
  EXPECT_FALSE(c.refreshCAT(ctx));
  EXPECT_EQ(reg_->Count(Registration::Endpoint::kCAT), 1);
  EXPECT_EQ(sink_->Count("Refreshing CAT unnecessarily"), 1u);
  EXPECT_EQ(sink_->Count("Successfully refreshed crypto auth token"), 1u);
  EXPECT_EQ(c.catAndAppID().first, "metasim-cat-1");
  EXPECT_FALSE(c.refreshCAT(ctx));
  EXPECT_EQ(sink_->Count("Not refreshing CAT"), 2u);
  // Calls four and five are refused without a request, yet they still count, which is why the
  // counter reads 5 while the simulator has seen one refresh.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(c.refreshCAT(ctx).Text(), "repeated unnecessary CAT refreshes");
  EXPECT_EQ(sink_->Count("Failing CAT refresh call due to repeated requests"), 2u);
  EXPECT_EQ(reg_->Count(Registration::Endpoint::kCAT), 1);
  EXPECT_EQ(c.UnnecessaryCATRequests(), 5);
  EXPECT_EQ(sink_->Count(R"("unnecessary_requests":5)"), 1u);

  // Within 23 hours of expiry the counter starts again and the refresh goes
  // out.
  clock_->Advance(std::chrono::hours(2));
  // Two hours off the original 30 would leave 28, still outside the window. The expiry judged here
  // is therefore the one that came with metasim-cat-1.
  EXPECT_FALSE(c.refreshCAT(ctx));
  EXPECT_EQ(c.UnnecessaryCATRequests(), 0);
  EXPECT_EQ(reg_->Count(Registration::Endpoint::kCAT), 2);
  EXPECT_EQ(c.catAndAppID().first, "metasim-cat-2");
  // The refreshed CAT is what registration sends.
  ASSERT_FALSE(c.RegisterE2EE(ctx, kFBID));
  EXPECT_EQ(valueOf(lastForm("/v2/fb_register_v2"), "fb_cat"), "metasim-cat-2");
}

TEST_F(E2EERegistrationTest, CATAnswersWithoutAToken) {
  Client& c = NewRegClient(0);  // unknown expiration: always refreshed
  auto ctx = core::Context::Background();
  // Code 0 gives an answer with neither a token nor a reported error, so the client must notice
  // the missing token itself.
  reg_->CATErrorNext(0);
  EXPECT_EQ(c.refreshCAT(ctx).Text(), "didn't get CAT in response");
  EXPECT_EQ(sink_->Count("Response data for failed CAT query"), 1u);
  reg_->CATErrorNext(1357004);
  // With a nonzero code the error keeps its type, so callers can recover the ErrorResponse with As
  // instead of matching text.
  core::Error err = c.refreshCAT(ctx);
  EXPECT_EQ(err.Text(), "graphql error in CAT query 1357004: CAT refused");
  ASSERT_NE(core::As<types::ErrorResponse>(err), nullptr);
  reg_->FailNext(Registration::Endpoint::kCAT, 200, "{\"data\":");
  EXPECT_THAT(c.refreshCAT(ctx).Text(), ::testing::StartsWith("failed to parse response: "));
  // Three failed refreshes leave the old token in place. With an unknown expiration none of them
  // counts as unnecessary.
  EXPECT_EQ(c.catAndAppID().first, "page-cat");
  EXPECT_EQ(c.UnnecessaryCATRequests(), 0);
}

TEST_F(E2EERegistrationTest, ClientPayloadValues) {
  Client& c = NewRegClient();
  // The third value, 7, is the device number. The user part becomes the numeric username.
  store_->WithLiveDevice([](e2ee::Device& d) { d.id = e2ee::JID{"100001", 0, 7, "msgr"}; });
  e2ee::pb::ClientPayload p = c.getClientPayload();
  EXPECT_EQ(p.username(), 100001u);
  EXPECT_EQ(p.device(), 7u);
  EXPECT_EQ(p.fbcat(), "page-cat");
  EXPECT_EQ(p.fbuseragent(), std::string(e2eereg::kWebUserAgent));
  // The fixed length catches an accidental edit of the constant, which the comparison above would
  // let through.
  EXPECT_EQ(p.fbuseragent().size(), 101u);
  EXPECT_EQ(p.product(), 1);
  EXPECT_EQ(p.connecttype(), 1);
  EXPECT_EQ(p.connectreason(), 1);
  // Protobuf tracks whether a field was set, so an explicit false differs on the wire from an
  // absent field. The same holds for the zero secondary version and the empty OS version below.
  EXPECT_TRUE(p.has_passive());
  EXPECT_FALSE(p.passive());
  EXPECT_TRUE(p.pull());
  const auto& ua = p.useragent();
  EXPECT_EQ(ua.platform(), 32);
  EXPECT_EQ(ua.releasechannel(), 3);
  EXPECT_EQ(ua.appversion().primary(), 301u);
  EXPECT_TRUE(ua.appversion().has_secondary());
  EXPECT_EQ(ua.appversion().secondary(), 0u);
  EXPECT_EQ(ua.appversion().tertiary(), 2u);
  EXPECT_EQ(ua.mcc(), "000");
  EXPECT_EQ(ua.mnc(), "000");
  EXPECT_TRUE(ua.has_osversion());
  EXPECT_EQ(ua.osversion(), "");
  EXPECT_TRUE(ua.has_osbuildnumber());
  EXPECT_EQ(ua.manufacturer(), "Linux");
  EXPECT_EQ(ua.device(), "Chrome");
  EXPECT_EQ(ua.localelanguageiso6391(), "en");
  EXPECT_EQ(ua.localecountryiso31661alpha2(), "en");

  // A user part that is not an unsigned decimal gives username 0.
  store_->WithLiveDevice([](e2ee::Device& d) { d.id = e2ee::JID{"abc", 0, 3, "msgr"}; });
  EXPECT_EQ(c.getClientPayload().username(), 0u);
  store_->WithLiveDevice([](e2ee::Device& d) { d.id.reset(); });
  EXPECT_EQ(c.getClientPayload().device(), 0u);
}

TEST_F(E2EERegistrationTest, PreparedClientIsConfiguredWithTheHooks) {
  // One hour left lies within the 23-hour window, so the first RefreshCAT below sends a request
  // instead of being skipped as unnecessary.
  Client& c = NewRegClient(nowSeconds() + 3600);
  auto e2ee = c.PrepareE2EEClient(log_);
  ASSERT_TRUE(e2ee.ok()) << e2ee.error().Text();
  auto cfg = (*e2ee)->GetMessengerConfig();
  EXPECT_EQ(cfg.UserAgent, std::string(e2eereg::kWebUserAgent));
  EXPECT_EQ(cfg.BaseURL, web_.BaseURL());
  EXPECT_EQ(cfg.WebsocketURL, "wss://web-chat-e2ee.facebook.com/ws/chat");
  EXPECT_TRUE((*e2ee)->AutoReconnect());
  EXPECT_TRUE((*e2ee)->InitialAutoReconnect());
  EXPECT_EQ((*e2ee)->Store(), store_.get());
  auto payload = (*e2ee)->LoginPayload();
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->fbcat(), "page-cat");
  EXPECT_FALSE((*e2ee)->RefreshCAT(core::Context::Background()));
  EXPECT_EQ(reg_->Count(Registration::Endpoint::kCAT), 1);
  // The payload is built anew on each call, so a login after the refresh carries the new token and
  // not the one seen at preparation.
  EXPECT_EQ((*e2ee)->LoginPayload()->fbcat(), "metasim-cat-1");
  // The override CA (the test CA here) is also the chat server's root.
  auto roots = e2eews::ServerTrustFromPEM(testsupport::TestCA::Get().ca_cert_pem);
  ASSERT_TRUE(roots.ok());
  EXPECT_EQ((*e2ee)->GetServerTrust().roots, roots->roots);
  // Preparing the client only configures it; connecting is a separate step.
  EXPECT_FALSE((*e2ee)->IsConnected());
}

}  // namespace
}  // namespace corvane::client
