// Endpoint tables: for each platform a fixed map from endpoint key
// ("base_url", "graphql", "dgw_lightspeed", ...) to an absolute URL.
//
// Paths, schemes and keys are fixed here; the hosts are settings
// (HostSettings), whose defaults are Meta's production hosts, so that tests
// and simulators can point every table at loopback. The process-wide tables
// (FacebookEndpoints() ...) are built once from the default settings on
// first use and never change; a web client that is given other settings
// builds its own EndpointSet with BuildEndpointSet().
//
// There is no table for Instagram or Unset: TableFor() gives null for them
// and every lookup fails.
//
// Thread-safety: tables are immutable after construction; the process-wide
// ones are built under a once-flag.
#pragma once

#include <map>
#include <string>

#include "corvane/types/platform.h"

namespace corvane::endpoints {

using Table = std::map<std::string, std::string>;

// The hosts of one web domain. Hosts may carry a port ("127.0.0.1:8443").
struct DomainHosts {
  std::string web_host;  // W: base URL is https://W
  std::string dgw_host;  // the DGW gateway host
  bool is_messenger_domain = false;  // messages/thread live at "/" and "/t/"
};

struct HostSettings {
  DomainHosts facebook{"www.facebook.com", "gateway.facebook.com", false};
  DomainHosts messenger{"www.messenger.com", "gateway.messenger.com", true};
  DomainHosts facebook_tor{"www.facebookwkhpilnemxj7asaniu7vnjjbiltxjqhye3mhbshg7kx5tfyd.onion",
                           "gateway.facebookwkhpilnemxj7asaniu7vnjjbiltxjqhye3mhbshg7kx5tfyd.onion", false};
  // Hosts of the Facebook web domain used by every table.
  std::string e2ee_web_chat_host = "web-chat-e2ee.facebook.com";
  std::string e2ee_registration_host = "reg-e2ee.facebook.com";
  // The E2EE media connection's hosts must be this domain or lie below it.
  std::string e2ee_media_domain = "e2ee.fbcdn.net";
  // Messenger Lite.
  std::string graph_host = "graph.facebook.com";
  std::string graph_android_host = "b-graph.facebook.com";
  std::string messaging_web_host = "web.facebook.com";
  std::string whatsapp_registration_host = "v.whatsapp.net";
};

// The regular table of one domain.
Table makeFacebookEndpoints(const DomainHosts& domain, const HostSettings& settings);
// A Messenger Lite table: the Facebook domain's table with the Graph API
// keys of `graph_host`; `double_slash_pwd_key` writes "//pwd_key_fetch".
Table makeMessengerLiteEndpoints(const DomainHosts& domain, const std::string& graph_host, bool double_slash_pwd_key,
                                 const HostSettings& settings);

struct EndpointSet {
  Table facebook;
  Table messenger;
  Table facebook_tor;
  Table messenger_lite;
  Table messenger_lite_android;

  // The table of a platform, or null when it has none.
  const Table* TableFor(types::Platform platform) const;
};

EndpointSet BuildEndpointSet(const HostSettings& settings);

// The process-wide tables built from the default HostSettings.
const EndpointSet& DefaultEndpoints();
const Table& FacebookEndpoints();
const Table& MessengerEndpoints();
const Table& FacebookTorEndpoints();
const Table& MessengerLiteEndpoints();
const Table& MessengerLiteAndroidEndpoints();

}  // namespace corvane::endpoints
