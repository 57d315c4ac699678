// SchedulerJSDefineConfig: the page configuration of the messages page.
//
// The page defines JavaScript modules; each module whose configuration the
// client keeps has a member here named exactly like the module, and the page
// parser stores a module definition with SetModule(name, json). Keys the
// client reads are typed; keys and modules it does not read are kept as raw
// JSON so that nothing the page sent is lost.
//
// Thread-safety: a plain value (Configs guards the instance it owns).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.h"
#include "core/json_record.h"

namespace corvane::types {

using core::JsonField;
using core::kOmitEmpty;
using core::RawJson;

// The one typed key is appID; the rest stay raw JSON, so code that starts to need one of them must
// either parse it there or give it a real type here.
struct MqttWebConfig {
  // The initial value matters: decoding leaves absent keys alone, so 0 is what a reader sees until
  // a definition supplies the key. A 0 sent by the page looks the same.
  int64_t appID = 0;
  RawJson capabilities, chatVisibility, clientCapabilities, endpoint, fbid, hostNameOverride, pollingEndpoint,
      subscribedTopics;
  // Each entry ties a JSON key to a member pointer, and the decoder knows only what is listed. A
  // new key therefore needs both a member and an entry here; with the member alone it would stay
  // at its initial value. The entries have different types, hence a tuple and not an array.
  static constexpr auto JsonFields() {
    using T = MqttWebConfig;
    return std::make_tuple(JsonField("appID", &T::appID), JsonField("capabilities", &T::capabilities, kOmitEmpty),
                           JsonField("chatVisibility", &T::chatVisibility, kOmitEmpty),
                           JsonField("clientCapabilities", &T::clientCapabilities, kOmitEmpty),
                           JsonField("endpoint", &T::endpoint, kOmitEmpty), JsonField("fbid", &T::fbid, kOmitEmpty),
                           JsonField("hostNameOverride", &T::hostNameOverride, kOmitEmpty),
                           JsonField("pollingEndpoint", &T::pollingEndpoint, kOmitEmpty),
                           JsonField("subscribedTopics", &T::subscribedTopics, kOmitEmpty));
  }
};

// An empty clientID means that the module has not been stored yet or that its key was absent or
// empty; the record does not tell these cases apart.
struct MqttWebDeviceID {
  std::string clientID;
  static constexpr auto JsonFields() { return std::make_tuple(JsonField("clientID", &MqttWebDeviceID::clientID)); }
};

// The key ends in "Id" here and in "ID" in MqttWebDeviceID. The two modules are stored separately,
// so code that wants a device id has to pick the right member.
struct IGDMqttWebDeviceID {
  std::string clientId;
  static constexpr auto JsonFields() { return std::make_tuple(JsonField("clientId", &IGDMqttWebDeviceID::clientId)); }
};

struct BootloaderConfig {
  // False until the page says otherwise, so a page that never defines the module reads the same as
  // one that sends false.
  bool phdOn = false;
  RawJson btCutoffIndex, deferBootloads, earlyRequireLazy, fastPathForAlreadyRequired, hypStep4, jsRetries,
      jsRetryAbortNum, jsRetryAbortTime, silentDups, timeout, translationRetries, translationRetryAbortNum,
      translationRetryAbortTime;
  static constexpr auto JsonFields() {
    using T = BootloaderConfig;
    // Many members share the type RawJson, so an entry that pairs a key with the wrong one still
    // compiles. When editing, check that the key and the member in each entry agree.
    return std::make_tuple(
        JsonField("phdOn", &T::phdOn), JsonField("btCutoffIndex", &T::btCutoffIndex, kOmitEmpty),
        JsonField("deferBootloads", &T::deferBootloads, kOmitEmpty),
        JsonField("earlyRequireLazy", &T::earlyRequireLazy, kOmitEmpty),
        JsonField("fastPathForAlreadyRequired", &T::fastPathForAlreadyRequired, kOmitEmpty),
        JsonField("hypStep4", &T::hypStep4, kOmitEmpty), JsonField("jsRetries", &T::jsRetries, kOmitEmpty),
        JsonField("jsRetryAbortNum", &T::jsRetryAbortNum, kOmitEmpty),
        JsonField("jsRetryAbortTime", &T::jsRetryAbortTime, kOmitEmpty),
        JsonField("silentDups", &T::silentDups, kOmitEmpty), JsonField("timeout", &T::timeout, kOmitEmpty),
        JsonField("translationRetries", &T::translationRetries, kOmitEmpty),
        JsonField("translationRetryAbortNum", &T::translationRetryAbortNum, kOmitEmpty),
        JsonField("translationRetryAbortTime", &T::translationRetryAbortTime, kOmitEmpty));
  }
};

// Typed values come first, followed by keys carried along as raw JSON. Since a later definition is
// merged into the earlier one, fields can stem from different definitions: one that sends only hsi
// leaves spin_r and spin_t as they were.
struct SiteData {
  // The member drops the leading underscores because C++ reserves names containing a double
  // underscore; the JSON key in JsonFields keeps them.
  std::string spin_b;  // "__spin_b"
  int64_t spin_r = 0;  // "__spin_r"
  int64_t spin_t = 0;  // "__spin_t"
  std::string haste_session;
  std::string hsi;
  // A double, so a fraction such as 1.5 is kept.
  double pr = 0;
  // The raw key spin is a field of its own, apart from the three typed __spin_ keys.
  RawJson be_one_ahead, bl_hash_version, client_revision, comet_env, haste_site, is_comet, is_experimental_tier,
      is_jit_warmed_up, is_rtl, manifest_base_uri, manifest_origin, manifest_version_prefix, pkg_cohort, push_phase,
      semr_host_bucket, server_revision, skip_rd_bl, spin, tier, vip, wbloks_env;
  static constexpr auto JsonFields() {
    using T = SiteData;
    return std::make_tuple(
        JsonField("__spin_b", &T::spin_b), JsonField("__spin_r", &T::spin_r), JsonField("__spin_t", &T::spin_t),
        JsonField("haste_session", &T::haste_session), JsonField("hsi", &T::hsi), JsonField("pr", &T::pr),
        JsonField("be_one_ahead", &T::be_one_ahead, kOmitEmpty),
        JsonField("bl_hash_version", &T::bl_hash_version, kOmitEmpty),
        JsonField("client_revision", &T::client_revision, kOmitEmpty),
        JsonField("comet_env", &T::comet_env, kOmitEmpty), JsonField("haste_site", &T::haste_site, kOmitEmpty),
        JsonField("is_comet", &T::is_comet, kOmitEmpty),
        JsonField("is_experimental_tier", &T::is_experimental_tier, kOmitEmpty),
        JsonField("is_jit_warmed_up", &T::is_jit_warmed_up, kOmitEmpty), JsonField("is_rtl", &T::is_rtl, kOmitEmpty),
        JsonField("manifest_base_uri", &T::manifest_base_uri, kOmitEmpty),
        JsonField("manifest_origin", &T::manifest_origin, kOmitEmpty),
        JsonField("manifest_version_prefix", &T::manifest_version_prefix, kOmitEmpty),
        JsonField("pkg_cohort", &T::pkg_cohort, kOmitEmpty), JsonField("push_phase", &T::push_phase, kOmitEmpty),
        JsonField("semr_host_bucket", &T::semr_host_bucket, kOmitEmpty),
        JsonField("server_revision", &T::server_revision, kOmitEmpty), JsonField("skip_rd_bl", &T::skip_rd_bl, kOmitEmpty),
        JsonField("spin", &T::spin, kOmitEmpty), JsonField("tier", &T::tier, kOmitEmpty),
        JsonField("vip", &T::vip, kOmitEmpty), JsonField("wbloks_env", &T::wbloks_env, kOmitEmpty));
  }
};

// Holds a single text value and does not check it against a list of known classes, so readers must
// cope with an unfamiliar or empty one.
struct WebConnectionClassServerGuess {
  std::string connectionClass;
  static constexpr auto JsonFields() {
    return std::make_tuple(JsonField("connectionClass", &WebConnectionClassServerGuess::connectionClass));
  }
};

// Not a module of its own: it is the object nested under cryptoAuthToken in MessengerWebInitData
// and is decoded through its own field list.
struct CryptoAuthToken {
  std::string encrypted_serialized_cat;
  // In seconds, as the key says; convert before using it with millisecond times. Nothing here
  // checks it against a clock.
  int64_t expiration_time_in_seconds = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(JsonField("encrypted_serialized_cat", &CryptoAuthToken::encrypted_serialized_cat),
                           JsonField("expiration_time_in_seconds", &CryptoAuthToken::expiration_time_in_seconds));
  }
};

// SetModule decodes into a copy of the whole record, so an error inside the nested token also
// discards the other keys of that definition, appId included. The member then still holds the
// previous appId and token together.
struct MessengerWebInitData {
  int64_t appId = 0;
  CryptoAuthToken cryptoAuthToken;
  RawJson accountKey, logoutToken, sessionId, userId, accountKeyV2;
  static constexpr auto JsonFields() {
    using T = MessengerWebInitData;
    return std::make_tuple(JsonField("appId", &T::appId), JsonField("cryptoAuthToken", &T::cryptoAuthToken),
                           JsonField("accountKey", &T::accountKey, kOmitEmpty),
                           JsonField("logoutToken", &T::logoutToken, kOmitEmpty),
                           JsonField("sessionId", &T::sessionId, kOmitEmpty), JsonField("userId", &T::userId, kOmitEmpty),
                           JsonField("accountKeyV2", &T::accountKeyV2, kOmitEmpty));
  }
};

// The type and the member of SchedulerJSDefineConfig that holds it share this name, so the
// member's declaration has to write types::LSD.
struct LSD {
  std::string token;
  static constexpr auto JsonFields() { return std::make_tuple(JsonField("token", &LSD::token)); }
};

// Merging applies here too: if a first definition sends token "a" with an async_get_token and a
// second only token "b", the record ends with "b" and the first async_get_token.
struct DTSGInitData {
  std::string token;
  RawJson async_get_token;
  static constexpr auto JsonFields() {
    return std::make_tuple(JsonField("token", &DTSGInitData::token),
                           JsonField("async_get_token", &DTSGInitData::async_get_token, kOmitEmpty));
  }
};

// Only the ids and names are typed. The member names repeat the page's upper-case keys exactly,
// which makes a field easy to trace back to the page.
struct CurrentUserInitialData {
  // The ids are text, not integers as in MqttWebConfig::appID, so comparing APP_ID with that one
  // needs a conversion. Empty means not supplied.
  std::string ACCOUNT_ID, APP_ID, USER_ID, NAME, SHORT_NAME;
  // These are raw JSON and not bools: testing one means parsing its value first, and a key the
  // page left out has to be handled apart from an explicit false.
  RawJson HAS_SECONDARY_BUSINESS_PERSON, IS_BUSINESS_DOMAIN, IS_BUSINESS_PERSON_ACCOUNT,
      IS_DEACTIVATED_ALLOWED_ON_MESSENGER, IS_FACEBOOK_WORK_ACCOUNT, IS_MESSENGER_CALL_GUEST_USER,
      IS_MESSENGER_ONLY_USER, IS_WORKROOMS_USER, IS_WORK_MESSENGER_CALL_GUEST_USER, NON_FACEBOOK_USER_ID, IG_USER_EIMU,
      IS_INSTAGRAM_USER, IS_INSTAGRAM_BUSINESS_PERSON;
  static constexpr auto JsonFields() {
    using T = CurrentUserInitialData;
    return std::make_tuple(
        JsonField("ACCOUNT_ID", &T::ACCOUNT_ID), JsonField("APP_ID", &T::APP_ID), JsonField("USER_ID", &T::USER_ID),
        JsonField("NAME", &T::NAME), JsonField("SHORT_NAME", &T::SHORT_NAME),
        JsonField("HAS_SECONDARY_BUSINESS_PERSON", &T::HAS_SECONDARY_BUSINESS_PERSON, kOmitEmpty),
        JsonField("IS_BUSINESS_DOMAIN", &T::IS_BUSINESS_DOMAIN, kOmitEmpty),
        JsonField("IS_BUSINESS_PERSON_ACCOUNT", &T::IS_BUSINESS_PERSON_ACCOUNT, kOmitEmpty),
        JsonField("IS_DEACTIVATED_ALLOWED_ON_MESSENGER", &T::IS_DEACTIVATED_ALLOWED_ON_MESSENGER, kOmitEmpty),
        JsonField("IS_FACEBOOK_WORK_ACCOUNT", &T::IS_FACEBOOK_WORK_ACCOUNT, kOmitEmpty),
        JsonField("IS_MESSENGER_CALL_GUEST_USER", &T::IS_MESSENGER_CALL_GUEST_USER, kOmitEmpty),
        JsonField("IS_MESSENGER_ONLY_USER", &T::IS_MESSENGER_ONLY_USER, kOmitEmpty),
        JsonField("IS_WORKROOMS_USER", &T::IS_WORKROOMS_USER, kOmitEmpty),
        JsonField("IS_WORK_MESSENGER_CALL_GUEST_USER", &T::IS_WORK_MESSENGER_CALL_GUEST_USER, kOmitEmpty),
        JsonField("NON_FACEBOOK_USER_ID", &T::NON_FACEBOOK_USER_ID, kOmitEmpty),
        JsonField("IG_USER_EIMU", &T::IG_USER_EIMU, kOmitEmpty),
        JsonField("IS_INSTAGRAM_USER", &T::IS_INSTAGRAM_USER, kOmitEmpty),
        JsonField("IS_INSTAGRAM_BUSINESS_PERSON", &T::IS_INSTAGRAM_BUSINESS_PERSON, kOmitEmpty));
  }
};

// All three are plain text and are not interpreted here; an empty string stands for a key that was
// absent as well as for one sent empty.
struct LSPlatformMessengerSyncParams {
  std::string mailbox, contact, e2ee;
  static constexpr auto JsonFields() {
    using T = LSPlatformMessengerSyncParams;
    return std::make_tuple(JsonField("mailbox", &T::mailbox), JsonField("contact", &T::contact),
                           JsonField("e2ee", &T::e2ee));
  }
};

// Only id is decoded. The data value stays raw, so a change in its shape on the page does not make
// the module fail to decode.
struct PolarisViewer {
  std::string id;
  RawJson data;
  static constexpr auto JsonFields() {
    return std::make_tuple(JsonField("id", &PolarisViewer::id), JsonField("data", &PolarisViewer::data, kOmitEmpty));
  }
};

// Here appId is text, whereas MqttWebConfig::appID and MessengerWebInitData::appId are integers.
// Changing the type to match them would change which JSON this record accepts.
struct DGWWebConfig {
  std::string appId;
  RawJson appVersion, dgwVersion, endpoint, fbId, authType;
  static constexpr auto JsonFields() {
    using T = DGWWebConfig;
    return std::make_tuple(JsonField("appId", &T::appId), JsonField("appVersion", &T::appVersion, kOmitEmpty),
                           JsonField("dgwVersion", &T::dgwVersion, kOmitEmpty),
                           JsonField("endpoint", &T::endpoint, kOmitEmpty), JsonField("fbId", &T::fbId, kOmitEmpty),
                           JsonField("authType", &T::authType, kOmitEmpty));
  }
};

// One member for each module that is kept. SetModule looks a name up in JsonFields, copies the
// matching member, decodes the JSON into the copy and moves it back only on success. Modules may
// arrive in any order and more than once, and storing one does not touch the others.
struct SchedulerJSDefineConfig {
  // The types:: prefix is required. The member has the same name as its type, and an unqualified
  // name would change its meaning within the class.
  types::MqttWebConfig MqttWebConfig;
  types::MqttWebDeviceID MqttWebDeviceID;
  types::IGDMqttWebDeviceID IGDMqttWebDeviceID;
  // A module kept raw has no keys to merge, so a later definition replaces the earlier one as a
  // whole.
  RawJson WebDevicePerfClassData;
  types::BootloaderConfig BootloaderConfig;
  RawJson CurrentBusinessUser;
  types::SiteData SiteData;
  RawJson InstagramWebPushInfo, InstagramSecurityConfig, PolarisSiteData, SprinkleConfig, USIDMetadata;
  types::WebConnectionClassServerGuess WebConnectionClassServerGuess;
  RawJson MessengerWebRegion;
  types::MessengerWebInitData MessengerWebInitData;
  types::LSD LSD;
  RawJson IntlViewerContext, IntlCurrentLocale;
  types::DTSGInitData DTSGInitData;
  // A different module from DTSGInitData despite the similar name. It is kept raw, so its content
  // does not reach DTSGInitData.token.
  RawJson DTSGInitialData;
  types::CurrentUserInitialData CurrentUserInitialData;
  types::LSPlatformMessengerSyncParams LSPlatformMessengerSyncParams;
  RawJson ServerNonce, InitialCookieConsent, InstagramPasswordEncryption, XIGSharedData, RelayAPIConfigDefaults;
  types::PolarisViewer PolarisViewer;
  types::DGWWebConfig DGWWebConfig;

  // Stores one module definition (its configuration object as JSON text)
  // into the member named `module`: keys present overwrite, keys absent keep
  // earlier values. Unknown module names are ignored and reported as false;
  // a definition that does not fit the member's record is an error (the
  // decoding error itself) and leaves the member as it was.
  core::Result<bool> SetModule(std::string_view module, std::string_view json);

  // Besides describing the record as JSON, this list is SetModule's lookup table. The name must
  // match the page's module name exactly, case included: "SiteData" is stored, "sitedata" returns
  // false. A member without an entry here can't be reached by SetModule, and its definitions are
  // ignored without an error.
  static constexpr auto JsonFields() {
    using T = SchedulerJSDefineConfig;
    // SetModule stops at the first entry whose name matches, so names must be unique; a second
    // entry with the same name would never receive anything.
    return std::make_tuple(
        JsonField("MqttWebConfig", &T::MqttWebConfig), JsonField("MqttWebDeviceID", &T::MqttWebDeviceID),
        JsonField("IGDMqttWebDeviceID", &T::IGDMqttWebDeviceID),
        JsonField("WebDevicePerfClassData", &T::WebDevicePerfClassData, kOmitEmpty),
        JsonField("BootloaderConfig", &T::BootloaderConfig),
        JsonField("CurrentBusinessUser", &T::CurrentBusinessUser, kOmitEmpty), JsonField("SiteData", &T::SiteData),
        JsonField("InstagramWebPushInfo", &T::InstagramWebPushInfo, kOmitEmpty),
        JsonField("InstagramSecurityConfig", &T::InstagramSecurityConfig, kOmitEmpty),
        JsonField("PolarisSiteData", &T::PolarisSiteData, kOmitEmpty),
        JsonField("SprinkleConfig", &T::SprinkleConfig, kOmitEmpty),
        JsonField("USIDMetadata", &T::USIDMetadata, kOmitEmpty),
        JsonField("WebConnectionClassServerGuess", &T::WebConnectionClassServerGuess),
        JsonField("MessengerWebRegion", &T::MessengerWebRegion, kOmitEmpty),
        JsonField("MessengerWebInitData", &T::MessengerWebInitData), JsonField("LSD", &T::LSD),
        JsonField("IntlViewerContext", &T::IntlViewerContext, kOmitEmpty),
        JsonField("IntlCurrentLocale", &T::IntlCurrentLocale, kOmitEmpty),
        JsonField("DTSGInitData", &T::DTSGInitData), JsonField("DTSGInitialData", &T::DTSGInitialData, kOmitEmpty),
        JsonField("CurrentUserInitialData", &T::CurrentUserInitialData),
        JsonField("LSPlatformMessengerSyncParams", &T::LSPlatformMessengerSyncParams),
        JsonField("ServerNonce", &T::ServerNonce, kOmitEmpty),
        JsonField("InitialCookieConsent", &T::InitialCookieConsent, kOmitEmpty),
        JsonField("InstagramPasswordEncryption", &T::InstagramPasswordEncryption, kOmitEmpty),
        JsonField("XIGSharedData", &T::XIGSharedData, kOmitEmpty),
        JsonField("RelayAPIConfigDefaults", &T::RelayAPIConfigDefaults, kOmitEmpty),
        JsonField("PolarisViewer", &T::PolarisViewer), JsonField("DGWWebConfig", &T::DGWWebConfig));
  }
};

}  // namespace corvane::types
