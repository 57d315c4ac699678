/*
 * Builds the endpoint tables by joining fixed schemes and paths to the hosts in HostSettings. The
 * regular builder fills a table for one web domain, and the Messenger Lite builder starts from
 * such a table, then adds and overwrites entries. BuildEndpointSet makes all five tables from one
 * HostSettings, and the process-wide accessors read a single set built from the defaults.
 */
#include "corvane/endpoints/endpoints.h"

namespace corvane::endpoints {

Table makeFacebookEndpoints(const DomainHosts& domain, const HostSettings& settings) {
  const std::string base = "https://" + domain.web_host;
  Table t;
  t["host"] = domain.web_host;
  t["base_url"] = base;
  // The messenger domain serves messages at its root: its threads start at "/t/", those of the
  // other domains at "/messages/t/".
  t["messages"] = domain.is_messenger_domain ? base + "/" : base + "/messages";
  t["thread"] = domain.is_messenger_domain ? base + "/t/" : base + "/messages/t/";
  t["cookie_consent"] = base + "/cookie/consent/";
  t["graphql"] = base + "/api/graphql/";
  t["media_upload"] = base + "/ajax/mercury/upload.php?";
  t["web_push"] = base + "/push/register/service_worker/";
  t["dgw_lightspeed"] = "https://" + domain.dgw_host + "/ws/lightspeed";
  t["e2ee_ws_url"] = "wss://" + settings.e2ee_web_chat_host + "/ws/chat";
  t["icdc_fetch"] = "https://" + settings.e2ee_registration_host + "/v2/fb_icdc_fetch";
  t["icdc_register"] = "https://" + settings.e2ee_registration_host + "/v2/fb_register_v2";
  t["e2ee_media_domain"] = settings.e2ee_media_domain;
  return t;
}

Table makeMessengerLiteEndpoints(const DomainHosts& domain, const std::string& graph_host, bool double_slash_pwd_key,
                                 const HostSettings& settings) {
  Table t = makeFacebookEndpoints(domain, settings);
  const std::string graph = "https://" + graph_host;
  t["graph_graphql"] = graph + "/graphql";
  t["pwd_key"] = graph + (double_slash_pwd_key ? "//pwd_key_fetch" : "/pwd_key_fetch");
  t["session_for_app"] = graph + "/auth/create_session_for_app";
  t["v2.10"] = "https://" + settings.graph_host + "/v2.10";
  t["cat"] = "https://" + settings.messaging_web_host + "/messaging/lightspeed/cat";
  // These two keys are already set by the regular table; assigning them again moves registration
  // to the other host while the paths stay the same.
  t["icdc_fetch"] = "https://" + settings.whatsapp_registration_host + "/v2/fb_icdc_fetch";
  t["icdc_register"] = "https://" + settings.whatsapp_registration_host + "/v2/fb_register_v2";
  return t;
}

// The pointer leads into this set, so it is valid only as long as the set lives.
const Table* EndpointSet::TableFor(types::Platform platform) const {
  switch (platform.value()) {
    case types::Platform::Facebook: return &facebook;
    case types::Platform::Messenger: return &messenger;
    case types::Platform::FacebookTor: return &facebook_tor;
    case types::Platform::MessengerLite: return &messenger_lite;
    case types::Platform::MessengerLiteAndroid: return &messenger_lite_android;
    default: return nullptr;
  }
}

EndpointSet BuildEndpointSet(const HostSettings& s) {
  EndpointSet set;
  set.facebook = makeFacebookEndpoints(s.facebook, s);
  set.messenger = makeFacebookEndpoints(s.messenger, s);
  set.facebook_tor = makeFacebookEndpoints(s.facebook_tor, s);
  // Both Lite tables share the Facebook domain and differ only in the Graph host and the slashes
  // before "pwd_key_fetch".
  set.messenger_lite = makeMessengerLiteEndpoints(s.facebook, s.graph_host, false, s);
  set.messenger_lite_android = makeMessengerLiteEndpoints(s.facebook, s.graph_android_host, true, s);
  return set;
}

const EndpointSet& DefaultEndpoints() {
  // Initialisation of a local static runs once even when threads race here, and the references
  // handed out below stay valid until static destruction at exit.
  static const EndpointSet set = BuildEndpointSet(HostSettings{});
  return set;
}
const Table& FacebookEndpoints() { return DefaultEndpoints().facebook; }
const Table& MessengerEndpoints() { return DefaultEndpoints().messenger; }
const Table& FacebookTorEndpoints() { return DefaultEndpoints().facebook_tor; }
const Table& MessengerLiteEndpoints() { return DefaultEndpoints().messenger_lite; }
const Table& MessengerLiteAndroidEndpoints() { return DefaultEndpoints().messenger_lite_android; }

}  // namespace corvane::endpoints
