// Client: the web client of one Meta account, root of the regular channel.
//
// It owns the HTTP layer, the page configuration, the DGW socket and the
// sync manager, and shares the cookie store with its owner. Its life:
//
//   auto c = NewClient(cookies, settings, logger);   // no network
//   c->SetEventHandler(handler);
//   auto page = c->LoadMessagesPage(ctx);  // page, configuration, first sync
//   c->Connect(ctx);                       // starts the connection loop
//   ... ExecuteTasks / ExecuteStatelessTask / WaitUntilCanSendMessages ...
//   c->Disconnect();
//
// The connection loop runs on a thread of its own: it connects the socket,
// and on every connection sends the initial thread fetch (once per page
// load), syncs databases 1, 2, 95 and 104 over persistent streams and
// reports ConnectedEvent or ReconnectedEvent; when the connection ends it
// reports TransientDisconnectEvent and reconnects after a back-off of 2, 4,
// 8 ... 300 s (at once after a connection that lasted over 120 s), or stops
// with PermanentErrorEvent on a close with status 4003. Pushed tables and
// synced tables reach the event handler as table events, on the socket's
// frame-handler thread.
//
// Every timing of the loop and of the socket is a setting (ClientSettings),
// with the protocol's values as defaults, and so are the endpoint hosts and
// the trust anchors, so that tests and simulators can point the client at
// loopback servers.
//
// Lifetime: the owner keeps the client alive while any call into it runs;
// destroying the client stops the loop and joins its threads. The event
// handler must never destroy the client: the process then ends with a
// message saying so (a thread cannot join itself, and the loop would go on
// in freed memory).
//
// Thread-safety: every public method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "core/sync.h"
#include "corvane/client/events.h"
#include "corvane/cookies/cookies.h"
#include "corvane/dgw/socket.h"
#include "corvane/endpoints/endpoints.h"
#include "corvane/httpclient/client.h"
#include "corvane/httpclient/configs.h"
#include "corvane/httpclient/http_client.h"
#include "corvane/socket/payloads.h"
#include "corvane/socket/task.h"
#include "corvane/table/records_gen.h"

namespace corvane::e2ee {
class DeviceStore;
class RandomSource;
namespace pb {
class ClientPayload;
}
namespace client {
class Client;
class WALogger;
}
}  // namespace corvane::e2ee

namespace corvane::client {

class SyncManager;
class TaskManager;

// The logger a context carries: the frame handler reports through it. The
// connection loop adds the client's logger unless the caller's context
// already carries one.
inline const core::ContextKey<core::Logger> kContextLogger{};

// "client is nil"
const core::Error& ErrClientIsNil();
// "failed to ensure db 1 is synced"
const core::Error& ErrDB1NotSynced();

// The connection loop's timings (protocol values by default).
struct ConnectionTimings {
  // The first back-off is twice this; each later one doubles, up to
  // backoff_max.
  core::Duration backoff_start = std::chrono::seconds(1);
  core::Duration backoff_max = std::chrono::seconds(300);
  // A connection that lasted longer resets attempts and back-off.
  core::Duration stable_connection = std::chrono::seconds(120);
  // How long Disconnect waits for the loop to stop.
  core::Duration disconnect_wait = std::chrono::seconds(5);
  // How long a socket database sync waits for each answer.
  core::Duration sync_timeout = std::chrono::seconds(30);
};

struct ClientSettings {
  // Transport of the HTTP layer; its proxy and trust anchors also serve the
  // websocket dial.
  httpclient::HTTPSettings HTTP;
  bool LogRedactedBloksPayloads = false;
  // Hosts of the endpoint tables.
  endpoints::HostSettings Hosts;
  ConnectionTimings Timings;
  dgw::SocketTimings SocketTimings;
  // How the websocket is opened; the real dialer when empty.
  dgw::Dialer Dial;
  // Time of the loop's back-off and of the HTTP layer's retries; the system
  // clock when null.
  std::shared_ptr<core::Clock> Clock;
  // The source of the E2EE registration's device UUID; the system's secure
  // source when null.
  std::shared_ptr<e2ee::RandomSource> Random;
};

// The current user of a loaded page.
class UserInfo {
 public:
  virtual ~UserInfo() = default;
  virtual std::string GetName() const = 0;
  virtual std::string GetUsername() const = 0;
  virtual int64_t GetFBID() const = 0;
};

struct LoadPageResult {
  std::shared_ptr<UserInfo> User;
  // The page's initial LightSpeed data (or the GraphQL sync's tables).
  std::shared_ptr<table::LSTable> Tables;
};

class Client final : public httpclient::Client {
 public:
  // Use NewClient.
  Client(std::shared_ptr<cookies::Cookies> cookies, ClientSettings settings, core::Logger logger);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- httpclient::Client ---
  cookies::Cookies* GetCookies() const override { return cookies_.get(); }
  // The URL of the platform's table under `key`; "corvane-client: endpoint
  // <key> not found" for a key without entry.
  core::Result<std::string> GetEndpoint(std::string_view key) const override;
  core::Logger GetLogger() const override { return Logger; }
  types::Platform GetPlatform() const override { return Platform; }
  // False only when the page's ACCOUNT_ID is exactly "0".
  bool IsAuthenticated() const override;

  httpclient::HTTPClient* GetHTTP() const { return http_.get(); }
  httpclient::Configs* GetConfigs() const { return configs_.get(); }
  const std::shared_ptr<dgw::Socket>& GetSocket() const { return socket_; }
  // The sync manager of the last page load (never null).
  std::shared_ptr<SyncManager> GetSyncManager() const;

  // Installs the E2EE device: the store holding the live device record,
  // which E2EE registration reads and changes only under the store's
  // live-device lock. The store must outlive the client.
  void SetDevice(e2ee::DeviceStore* store);
  e2ee::DeviceStore* GetDevice() const;
  void SetEventHandler(EventHandler handler);
  // Delivers one event to the handler, if one is installed.
  void HandleEvent(const core::Context& ctx, const Event& event) const;

  // Loads and parses the messages page and sets up configuration, socket
  // ids and sync state from it.
  core::Result<LoadPageResult> LoadMessagesPage(const core::Context& ctx);
  // Starts the connection loop (ending a previous one). Fails when the page
  // is not loaded or not authenticated.
  core::Error Connect(const core::Context& ctx);
  // Stops the loop and the socket (the server gets a close frame with
  // status 1000); waits up to 5 s for the loop to end, except when called
  // from the event handler on the loop's or the socket's own threads, where
  // the loop ends once the handler returns.
  void Disconnect();
  // Waits until the socket is connected and has run its connect step.
  core::Error WaitUntilCanSendMessages(const core::Context& ctx, core::Duration timeout);
  // True while no connection loop runs.
  bool ConnectionLoopStopped() const { return connection_loop_stopped_.IsSet(); }

  // Sends the tasks as one batch and returns the server's result table.
  core::Result<std::shared_ptr<table::LSTable>> ExecuteTasks(const core::Context& ctx,
                                                             const std::vector<socket::Task*>& tasks);
  // Sends one stateless task without waiting for an answer.
  core::Error ExecuteStatelessTask(const core::Context& ctx, socket::Task& task);

  // The frame handler of the sync streams: answers waiting sync requests,
  // delivers pushes as table events.
  core::Error handleFrame(const core::Context& ctx, const dgw::ByteSlice& payload);

  // --- E2EE device registration (e2ee_registration.cpp) -------------------
  // A new, unconnected E2EE library client over the device, logging to
  // `log`, with the payload and CAT refresh hooks installed, the Messenger
  // configuration (fixed web identity, base_url, e2ee_ws_url) and automatic
  // reconnection (first connection included). Fails with
  // "PrepareE2EEClient called without device" when no device is installed.
  // The first form logs through the library's logger interface (the
  // bridge's safeWALogger); the second through a CoreWALogger over `log`.
  core::Result<std::shared_ptr<e2ee::client::Client>> PrepareE2EEClient(std::shared_ptr<e2ee::client::WALogger> log);
  core::Result<std::shared_ptr<e2ee::client::Client>> PrepareE2EEClient(core::Logger log);
  // Registers the device with Meta for the account `fbid`: fetches the
  // account's identity list, adds and signs this device's identity key and
  // registers it; on success the live device carries its new JID
  // ("<fbid>:<number>@msgr") and a placeholder account identity. Nothing is
  // persisted here.
  core::Error RegisterE2EE(const core::Context& ctx, int64_t fbid);
  // The login payload of the E2EE library (its payload hook).
  e2ee::pb::ClientPayload getClientPayload() const;
  // Refreshes the page configuration's CAT with "MAWCatQuery" (the E2EE
  // library's CAT refresh hook); refuses needless refreshes (see the .cpp).
  core::Error refreshCAT(const core::Context& ctx);
  // One POST of `values` (form-encoded, keys sorted) to the endpoint `key`
  // with the fixed web identity and no cookies, sent once; the body of a
  // 2xx answer is returned for the caller to decode.
  core::Result<std::string> doE2EERequest(const core::Context& ctx, std::string_view key,
                                          const std::map<std::string, std::string>& values);
  // The page configuration's CAT text and MessengerWebInitData app id.
  std::pair<std::string, int64_t> catAndAppID() const;
  // Unnecessary CAT refresh requests counted so far (for tests).
  int UnnecessaryCATRequests() const;

  const core::Logger Logger;
  const types::Platform Platform;

 private:
  friend class SyncManager;
  friend class TaskManager;
  friend struct ClientTestPeer;
  friend core::Result<std::unique_ptr<Client>> NewClient(std::shared_ptr<cookies::Cookies>, ClientSettings,
                                                         core::Logger);

  struct EncodedRequest {
    std::string json;
    int64_t request_id = 0;
  };
  using WaiterQueue = core::SingleSlotQueue<socket::PublishResponseData>;
  struct LoopHandle {
    core::CancelFunc cancel;
    core::Event done;
  };

  core::Error init();
  core::Result<EncodedRequest> encodeLSRequest(const std::string& payload, int64_t type);
  // The answer for types 1 to 3; nothing for type 4.
  core::Result<std::optional<socket::PublishResponseData>> makeLSRequest(const core::Context& ctx,
                                                                        const std::string& payload, int64_t type);
  core::Result<std::shared_ptr<table::LSTable>> setupConfigs(const core::Context& ctx,
                                                             std::shared_ptr<table::LSTable> page_tables);
  void updateSocketIDs();
  core::Error onSocketConnect(const core::Context& ctx);
  core::Error sendInitialThreadFetch(const core::Context& ctx);
  void connectionLoop(core::Context ctx, std::shared_ptr<LoopHandle> self, std::shared_ptr<LoopHandle> previous);
  // True on the connection loop's thread, the threads of its database
  // syncs and the socket's threads.
  bool onOwnThread() const;
  // The client whose connection loop (or one of its syncs) runs on this
  // thread, if any.
  static thread_local const Client* own_thread_of_;
  // Registers a waiter for `request_id`, closing one already there.
  std::shared_ptr<WaiterQueue> addSyncWaiter(int64_t request_id);
  // Removes the waiter if it is still the one registered.
  void removeSyncWaiter(int64_t request_id, const std::shared_ptr<WaiterQueue>& queue);
  void clearSocketSyncWaiters();
  int64_t versionID() const;
  std::string appID() const;

  ClientSettings settings_;
  std::shared_ptr<core::Clock> clock_;
  endpoints::EndpointSet endpoint_set_;
  const endpoints::Table* endpoints_ = nullptr;
  std::shared_ptr<cookies::Cookies> cookies_;
  std::unique_ptr<httpclient::Configs> configs_;
  std::unique_ptr<httpclient::HTTPClient> http_;
  std::shared_ptr<dgw::Socket> socket_;

  std::atomic<bool> socket_was_synced_{false};
  std::atomic<bool> socket_was_connected_{false};
  std::atomic<uint32_t> packets_sent_{0};
  std::atomic<int64_t> next_task_id_{-1};

  mutable std::mutex waiters_mu_;
  std::map<int64_t, std::shared_ptr<WaiterQueue>> socket_sync_waiters_;  // guarded by waiters_mu_

  mutable std::mutex mu_;
  EventHandler event_handler_;                     // guarded by mu_
  std::shared_ptr<SyncManager> sync_manager_;      // guarded by mu_
  e2ee::DeviceStore* device_ = nullptr;            // guarded by mu_
  std::shared_ptr<LoopHandle> stop_current_connections_;  // guarded by mu_
  std::vector<std::pair<std::shared_ptr<LoopHandle>, std::thread>> loops_;  // guarded by mu_

  core::Event connection_loop_stopped_;
  core::Event can_send_messages_;

  // Serialises CAT refreshes (they may come from the E2EE library's
  // threads) and guards the counter of needless ones.
  mutable std::mutex cat_refresh_mu_;
  int unnecessary_cat_requests_ = 0;  // guarded by cat_refresh_mu_
};

// Builds a client for the cookie store's platform. Errors: "corvane:
// platform must be set in cookies", "corvane-client: endpoint base_url not
// found" (a platform without endpoint table).
core::Result<std::unique_ptr<Client>> NewClient(std::shared_ptr<cookies::Cookies> cookies, ClientSettings settings,
                                                core::Logger logger);

}  // namespace corvane::client

namespace corvane {
// The web client is known as corvane::Client to its users.
using client::Client;
using client::ClientSettings;
using client::NewClient;
}  // namespace corvane
