// E2EE device registration and the E2EE library's hooks: PrepareE2EEClient,
// getClientPayload, refreshCAT, doE2EERequest, fetchICDC and RegisterE2EE.
#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "core/base64.h"
#include "core/json.h"
#include "corvane/client/client.h"
#include "corvane/e2eereg/icdc.h"
#include "corvane/e2eews/e2ee_ws.h"
#include "corvane/e2eews/media_transfer.h"
#include "corvane/graphql/graphql.h"
#include "e2ee/client/client.h"
#include "e2ee/device_data.h"
#include "e2ee/device_store.h"
#include "e2ee/proto/client_payload.pb.h"
#include "e2ee/random_source.h"
#include "e2ee/uuid.h"

namespace corvane::client {

namespace {

using core::Error;
using e2eereg::kWebUserAgent;

// A refresh asked for while more than this remains of the CAT is needless.
constexpr int64_t kCATRefreshWindowSeconds = 23 * 3600;
// Logged answer bodies that are not JSON are cut to this many bytes first.
constexpr size_t kLoggedBodyLimit = 4096;

// The cut is made on the raw bytes before encoding, so even a long body gives at most 5464
// characters. A shorter body is encoded whole.
std::string base64Head(std::string_view body) { return core::Base64Encode(body.substr(0, kLoggedBodyLimit)); }

// The form values as a JSON object of key to list of values, the CAT left
// out: it is a credential and never logged.
std::string loggedForm(const std::map<std::string, std::string>& values) {
  std::map<std::string, std::vector<std::string>> shown;
  // Each value becomes a list of one, so fbid 12 is logged as "fbid":["12"]. Only the key fb_cat
  // is masked; a new form field that carries a credential needs its own case here.
  for (const auto& [k, v] : values) shown[k] = {k == "fb_cat" ? std::string("<redacted>") : v};
  return core::ToJson(shown);
}

// The account's identity list: a POST of fbid, CAT, app id and device
// UUID to the endpoint icdc_fetch.
core::Result<e2eereg::ICDCFetchResponse> fetchICDC(Client& c, const core::Context& ctx, int64_t fbid,
                                                   const e2ee::UUID& uuid) {
  auto [cat, app_id] = c.catAndAppID();
  auto body = c.doE2EERequest(ctx, "icdc_fetch", e2eereg::FetchForm(fbid, cat, app_id, uuid));
  if (!body.ok()) return body.error();
  e2eereg::ICDCFetchResponse r;
  if (Error e = core::FromJsonInto(*body, r)) return Error::Wrap(e, "failed to unmarshal response");
  return r;
}

}  // namespace

std::pair<std::string, int64_t> Client::catAndAppID() const {
  // A shared lock is enough for reading. Both values are copied out under it, so no caller holds
  // the lock during a request.
  std::shared_lock lk(configs_->mu);
  const auto& init = configs_->BrowserConfigTable.MessengerWebInitData;
  return {init.cryptoAuthToken.encrypted_serialized_cat, init.appId};
}

// Waits for a running refresh to end, because refreshCAT holds this mutex during its whole HTTP
// request.
int Client::UnnecessaryCATRequests() const {
  std::lock_guard lk(cat_refresh_mu_);
  return unnecessary_cat_requests_;
}

core::Result<std::shared_ptr<e2ee::client::Client>> Client::PrepareE2EEClient(core::Logger log) {
  return PrepareE2EEClient(std::make_shared<e2ee::client::CoreWALogger>(std::move(log)));
}

core::Result<std::shared_ptr<e2ee::client::Client>> Client::PrepareE2EEClient(
    std::shared_ptr<e2ee::client::WALogger> log) {
  e2ee::DeviceStore* store = GetDevice();
  if (!store) return Error::New("PrepareE2EEClient called without device");
  auto cli = std::make_shared<e2ee::client::Client>(store, std::move(log));
  // The hooks hold the web client by pointer: its owner keeps it alive
  // while the E2EE client runs.
  cli->SetPayloadHook([this] { return getClientPayload(); });
  cli->SetCATRefreshHook([this](const core::Context& ctx) { return refreshCAT(ctx); });
  auto base_url = GetEndpoint("base_url");
  if (!base_url.ok()) return base_url.error();
  auto ws_url = GetEndpoint("e2ee_ws_url");
  if (!ws_url.ok()) return ws_url.error();
  cli->SetMessengerConfig({std::string(kWebUserAgent), *base_url, *ws_url});
  cli->SetAutoReconnect(true);
  cli->SetInitialAutoReconnect(true);
  // The chat websocket is dialled like the DGW socket: the web client's
  // current proxy, TLS profile and trust.
  cli->SetDialer(std::make_shared<e2eews::WebsocketDialer>([this] { return GetHTTP()->GetWebsocketDialer(); }));
  // Media goes over HTTPS with the same proxy and trust, without cookies.
  auto media_domain = GetEndpoint("e2ee_media_domain");
  if (!media_domain.ok()) return media_domain.error();
  cli->SetMediaHost({*media_domain});
  // The settings are built anew each time the callable runs, so a changed proxy or trust anchor is
  // picked up. Fields not set here keep the defaults of HTTPSettings.
  cli->SetMediaTransfer(std::make_shared<e2eews::HTTPSMediaTransfer>([this] {
    const httpclient::WebsocketDialSettings ws = GetHTTP()->GetWebsocketDialer();
    httpclient::HTTPSettings s;
    s.proxy_addr = ws.proxy_url;
    s.root_ca_pem = ws.root_ca_pem;
    s.dial_timeout = std::chrono::seconds(30);
    s.response_header_timeout = std::chrono::seconds(30);
    return s;
  }));
  // The authority that vouches for the override host's TLS certificate
  // also certifies its chat server's Noise key; without an override no
  // root is configured and Connect refuses.
  const std::string ca = GetHTTP()->GetWebsocketDialer().root_ca_pem;
  // Unlike the two callables above, which ask for the dial settings when they run, this PEM is
  // read once: trust anchors changed later do not reach a client already prepared.
  if (!ca.empty()) {
    auto trust = e2eews::ServerTrustFromPEM(ca);
    if (!trust.ok()) return trust.error();
    cli->SetServerTrust(std::move(*trust));
  }
  return cli;
}

// Builds the payload from the live device and the page configuration, each read under its own
// lock, one after the other. Without a device or without a JID both username and device number
// stay 0.
e2ee::pb::ClientPayload Client::getClientPayload() const {
  uint64_t username = 0;
  uint32_t device = 0;
  if (e2ee::DeviceStore* store = GetDevice()) {
    store->WithLiveDevice([&](e2ee::Device& d) {
      if (!d.id) return;
      device = d.id->device;
      const std::string& user = d.id->user;
      auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), username);
      // The whole user text must be a number. "12ab" makes from_chars store 12 and stop at the a,
      // so the partial value is reset to 0; empty or overflowing text also ends as 0. The device
      // number set above is kept in each of these cases.
      if (ec != std::errc() || end != user.data() + user.size() || user.empty()) username = 0;
    });
  }
  const std::string cat = catAndAppID().first;

  e2ee::pb::ClientPayload p;
  p.set_username(username);
  p.set_device(device);
  p.set_fbcat(cat);
  p.set_fbuseragent(std::string(kWebUserAgent));
  p.set_product(e2ee::pb::ClientPayload::MESSENGER);
  p.set_connecttype(e2ee::pb::ClientPayload::WIFI_UNKNOWN);
  p.set_connectreason(e2ee::pb::ClientPayload::USER_ACTIVATED);
  p.set_passive(false);
  p.set_pull(true);
  auto* ua = p.mutable_useragent();
  ua->set_platform(e2ee::pb::ClientPayload::UserAgent::BLUE_WEB);
  ua->set_releasechannel(e2ee::pb::ClientPayload::UserAgent::DEBUG);
  auto* v = ua->mutable_appversion();
  v->set_primary(301);
  v->set_secondary(0);
  v->set_tertiary(2);
  ua->set_mcc("000");
  ua->set_mnc("000");
  ua->set_osversion("");
  ua->set_osbuildnumber("");
  ua->set_manufacturer("Linux");
  ua->set_device("Chrome");
  ua->set_localelanguageiso6391("en");
  ua->set_localecountryiso31661alpha2("en");
  return p;
}

// Decides whether a refresh is due, asks for a new token and stores it in the page configuration.
// The mutex is held from the check to the store, so concurrent calls queue up, and a caller that
// waited judges the expiration left by the one before it.
core::Error Client::refreshCAT(const core::Context& ctx) {
  std::lock_guard lk(cat_refresh_mu_);
  int64_t expiration = 0;
  {
    // Held just for the read: keeping it would deadlock with the exclusive lock taken further
    // down.
    std::shared_lock clk(configs_->mu);
    expiration = configs_->BrowserConfigTable.MessengerWebInitData.cryptoAuthToken.expiration_time_in_seconds;
  }
  const int64_t now = clock_->UnixNanos() / 1'000'000'000;
  // The window is 82800 s. With 82801 s left the request counts as needless; with exactly 82800 s,
  // or with an expired token, it goes ahead.
  if (expiration - now > kCATRefreshWindowSeconds) {
    ++unnecessary_cat_requests_;
    core::LogEvent line = Logger.Warn();
    line.Int("expiration", expiration).Int("unnecessary_requests", unnecessary_cat_requests_);
    // Needless calls are treated by their count: the first and third return success without a
    // request, the second refreshes all the same, the fourth and later ones fail. The second does
    // not reset the count, even when it brings a new token; only a refresh that is due does.
    if (unnecessary_cat_requests_ == 2) {
      line.Msg("Refreshing CAT unnecessarily");
    } else if (unnecessary_cat_requests_ >= 4) {
      line.Msg("Failing CAT refresh call due to repeated requests");
      return Error::New("repeated unnecessary CAT refreshes");
    } else {
      line.Msg("Not refreshing CAT");
      return Error();
    }
  } else {
    unnecessary_cat_requests_ = 0;
  }

  Logger.Info().Int("prev_expiration", expiration).Msg("Refreshing crypto auth token");
  httpclient::RequestResult r = http_->MakeGraphQLRequest(ctx, graphql::kMAWCatQuery, core::RawJson{"{}"});
  if (r.err) return Error::Wrap(r.err, "failed to send request");
  auto answer = core::FromJson<e2eereg::CATAnswer>(r.body);
  if (!answer.ok()) {
    Logger.Debug().Str("resp_data", base64Head(r.body)).Msg("Response data for failed CAT query");
    return Error::Wrap(answer.error(), "failed to parse response");
  }
  // An answer with a missing or empty token never overwrites the stored one; it falls through to
  // the error paths below.
  if (const types::CryptoAuthToken* token = answer->Token(); token && !token->encrypted_serialized_cat.empty()) {
    {
      // Text and expiration change under one exclusive lock, so a reader never sees the new token
      // with the old expiration. The lock order is cat_refresh_mu_ first, then the configuration
      // lock.
      std::unique_lock clk(configs_->mu);
      auto& cat = configs_->BrowserConfigTable.MessengerWebInitData.cryptoAuthToken;
      cat.encrypted_serialized_cat = token->encrypted_serialized_cat;
      cat.expiration_time_in_seconds = token->expiration_time_in_seconds;
    }
    Logger.Info().Msg("Successfully refreshed crypto auth token");
    return Error();
  }
  Logger.Debug().RawJSON("resp_data", r.body).Msg("Response data for failed CAT query");
  if (answer->ErrorCode != 0) {
    const types::ErrorResponse& er = *answer;
    return Error::WithCause("graphql error in CAT query " + er.Text(), er.AsError());
  }
  return Error::New("didn't get CAT in response");
}

core::Result<std::string> Client::doE2EERequest(const core::Context& ctx, std::string_view key,
                                                const std::map<std::string, std::string>& values) {
  auto url = GetEndpoint(key);
  if (!url.ok()) return Error::Wrap(url.error(), "failed to prepare request");
  auto base_url = GetEndpoint("base_url");
  if (!base_url.ok()) return Error::Wrap(base_url.error(), "failed to prepare request");
  auto messages = GetEndpoint("messages");
  if (!messages.ok()) return Error::Wrap(messages.error(), "failed to prepare request");
  const std::string body = httpclient::EncodeForm(values);

  // Registration requests carry no cookies: only these headers, in this
  // order.
  types::Headers h;
  h.Add("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  h.Add("accept-language", "en-US,en;q=0.9");
  h.Add("User-Agent", std::string(kWebUserAgent));
  h.Add("sec-fetch-dest", "empty");
  h.Add("sec-fetch-mode", "cors");
  h.Add("sec-fetch-site", "cross-site");
  h.Add("origin", *base_url);
  h.Add("referer", *messages + "/");

  if (Logger.Enabled(core::LogLevel::kTrace)) {
    Logger.Trace().Str("url", *url).RawJSON("body", loggedForm(values)).Msg("ICDC request");
  }
  httpclient::RequestResult r = http_->SendOnce(ctx, *url, "POST", std::move(h), body);
  // Logged before r.err is looked at, so that when a response comes together with an error, its
  // status and body are still traced.
  if (r.response) {
    auto line = Logger.Trace();
    line.Str("url", *url).Int("status_code", r.response->StatusCode);
    if (line.Enabled()) {
      // ValidateJson returns an error for bad JSON, so the negation selects valid bodies. These
      // are logged whole, other bodies as base64 of their first 4096 bytes.
      if (!core::ValidateJson(r.body)) {
        line.RawJSON("response_body", r.body);
      } else {
        line.Str("response_body", base64Head(r.body));
      }
    }
    line.Msg("ICDC response");
  }
  if (r.err) return r.err;
  return std::move(r.body);
}

// Registers in two requests: fetch the account's identity list, then send back a signed list. The
// live-device lock is taken for three short steps and never held during a request. A failure
// before the last step leaves the JID and account identity as they were, though a newly made UUID
// stays in the device.
core::Error Client::RegisterE2EE(const core::Context& ctx, int64_t fbid) {
  e2ee::DeviceStore* store = GetDevice();
  if (!store) return Error::New("cannot register for E2EE without a device");

  // What the registration sends of the device, read under the live-device
  // lock; a missing UUID is made and kept in the device.
  std::shared_ptr<e2ee::RandomSource> random = settings_.Random ? settings_.Random : e2ee::SystemRandom();
  e2ee::UUID uuid{};
  e2eereg::RegistrationKeys keys;
  Error err = store->WithLiveDevice([&](e2ee::Device& d) -> Error {
    // The UUID is made once and reused, so both requests and a later attempt name the same one. It
    // is stored before the signature check, so it stays even when that check fails.
    if (d.facebook_uuid == e2ee::UUID{}) {
      auto fresh = e2ee::NewUUIDv4(*random);
      if (!fresh.ok()) return Error::Wrap(fresh.error(), "failed to generate device UUID");
      d.facebook_uuid = *fresh;
    }
    if (!d.signed_pre_key.signature) return Error::New("signed pre-key has no signature");
    uuid = d.facebook_uuid;
    keys.registration_id = d.registration_id;
    keys.identity = d.identity_key.pub;
    keys.signed_pre_key_id = d.signed_pre_key.key_id;
    keys.signed_pre_key = d.signed_pre_key.key_pair.pub;
    keys.signed_pre_key_signature = *d.signed_pre_key.signature;
    return Error();
  });
  if (err) return err;

  auto fetched = fetchICDC(*this, ctx, fbid, uuid);
  if (!fetched.ok()) return Error::Wrap(fetched.error(), "failed to fetch ICDC metadata");
  auto identities = e2eereg::DeviceIdentityBytes(*fetched);
  if (!identities.ok()) return Error::Wrap(identities.error(), "failed to decode device identities");

  e2eereg::IdentityListPlan plan = e2eereg::PlanIdentityList(std::move(*identities), keys.identity, fetched->icdc_seq);
  // One reading of the clock serves the signed list and the form, so the two timestamps cannot
  // differ.
  const int64_t timestamp = clock_->UnixNanos() / 1'000'000'000;
  auto details = e2eereg::MarshalIdentityList(plan, timestamp);
  if (!details.ok()) return Error::Wrap(details.error(), "failed to marshal ICDC identity list");
  // The signature covers exactly the bytes in details, and the same bytes go into the signed list;
  // marshalling the plan a second time could give bytes the signature does not match. Signing
  // happens inside the lock so that the private key is not copied out.
  auto signature = store->WithLiveDevice(
      [&](e2ee::Device& d) { return e2ee::SignXEdDSA(d.identity_key.priv, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(details->data()), details->size())); });
  if (!signature.ok()) return Error::Wrap(signature.error(), "failed to sign ICDC identity list");
  auto signed_list = e2eereg::MarshalSignedIdentityList(*details, *signature);
  if (!signed_list.ok()) return Error::Wrap(signed_list.error(), "failed to marshal signed ICDC identity list");

  const auto ihash = e2eereg::calculateIdentitiesHash(plan.devices);
  // Read again instead of reusing the value of the fetch, since a refresh may have replaced the
  // token meanwhile.
  auto [cat, app_id] = catAndAppID();
  auto body = doE2EERequest(ctx, "icdc_register",
                            e2eereg::RegisterForm(fbid, cat, app_id, uuid, keys, *signed_list, timestamp, plan.seq, ihash));
  if (!body.ok()) return body.error();
  e2eereg::ICDCRegisterResponse registered;
  if (Error e = core::FromJsonInto(*body, registered)) return Error::Wrap(e, "failed to unmarshal response");
  // The answer carries a status of its own: a 2xx HTTP answer can still report a failed
  // registration here.
  if (registered.status != 200)
    return Error::Format("ICDC registration returned non-200 inner status {}", registered.status);
  // The device number is a 16-bit JID member; a number outside it cannot
  // name a device.
  if (registered.wa_device_id < 1 || registered.wa_device_id > 65535)
    return Error::Format("ICDC registration returned invalid device number {}", registered.wa_device_id);

  // The range check above makes the cast lossless; 65536 would otherwise become 0. With fbid
  // 1000123 and device number 7 the JID reads 1000123:7@msgr.
  e2ee::JID jid{std::to_string(fbid), 0, static_cast<uint16_t>(registered.wa_device_id),
                std::string(e2ee::kMessengerServer)};
  // Both fields are set in one locked step, so no reader under the lock finds the new JID without
  // its account identity.
  store->WithLiveDevice([&](e2ee::Device& d) {
    d.id = jid;
    d.account = e2ee::PlaceholderDeviceIdentity();
  });
  Logger.Info().Str("jid", jid.String()).Msg("ICDC registration successful");
  return Error();
}

}  // namespace corvane::client
