// Client: the E2EE library's client object for one device.
//
// It is created over the device store that holds the live device, with a
// logger, and configured before it connects: the payload hook (the login's
// ClientPayload, asked for at every login so a refreshed CAT is used at
// once), the CAT refresh hook, the Messenger configuration (user agent,
// base URL, websocket URL), the proxy address and the two reconnection
// flags. The connection itself (websocket, Noise, login, stanzas) is not
// part of this object yet: Connect fails with "e2ee websocket connection
// not implemented" and the client never reports itself connected.
//
// The device is read and changed only through the store's live-device lock
// (DeviceStore::WithLiveDevice); the store outlives the client.
//
// Thread-safety: all methods may be called from any thread; the hooks are
// called without the client's lock held.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "e2ee/client/events.h"
#include "e2ee/device_store.h"
#include "e2ee/proto/client_payload.pb.h"

namespace corvane::e2ee::client {

// Where and as whom the client connects.
struct MessengerConfig {
  std::string UserAgent;
  std::string BaseURL;
  std::string WebsocketURL;
};

// Returns the login payload; called at every login.
using PayloadHook = std::function<pb::ClientPayload()>;
// Refreshes the CAT the payload carries.
using CATRefreshHook = std::function<core::Error(const core::Context& ctx)>;

// "e2ee websocket connection not implemented"
const core::Error& ErrConnectionNotImplemented();

class Client {
 public:
  // `store` holds the live device and must outlive the client.
  Client(DeviceStore* store, core::Logger log);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  DeviceStore* Store() const { return store_; }
  const core::Logger& Log() const { return log_; }

  void SetPayloadHook(PayloadHook hook);
  void SetCATRefreshHook(CATRefreshHook hook);
  void SetMessengerConfig(MessengerConfig config);
  MessengerConfig GetMessengerConfig() const;
  // Reconnect after a lost connection, and also when the first connection
  // fails.
  void SetAutoReconnect(bool on);
  void SetInitialAutoReconnect(bool on);
  bool AutoReconnect() const;
  bool InitialAutoReconnect() const;
  // The proxy the websocket is dialled through ("" for none). Schemes http,
  // https, socks5 and socks5h; anything else is refused ("unsupported proxy
  // scheme") and changes nothing.
  core::Error SetProxyAddress(const std::string& url);
  std::string ProxyAddress() const;

  // The payload of the next login, from the payload hook ("no payload hook
  // installed" without one).
  core::Result<pb::ClientPayload> LoginPayload() const;
  // Runs the CAT refresh hook ("no CAT refresh hook installed" without one).
  core::Error RefreshCAT(const core::Context& ctx) const;

  // Receives every event; set before Connect.
  void SetEventHandler(EventHandler handler);

  // Opens the connection: not available yet (ErrConnectionNotImplemented).
  core::Error Connect(const core::Context& ctx);
  bool IsConnected() const;
  void Disconnect();

 private:
  DeviceStore* const store_;
  const core::Logger log_;
  mutable std::mutex mu_;
  PayloadHook payload_hook_;          // guarded by mu_
  CATRefreshHook cat_refresh_hook_;   // guarded by mu_
  EventHandler event_handler_;        // guarded by mu_
  MessengerConfig config_;            // guarded by mu_
  std::string proxy_;                 // guarded by mu_
  bool auto_reconnect_ = false;       // guarded by mu_
  bool initial_auto_reconnect_ = false;  // guarded by mu_
};

}  // namespace corvane::e2ee::client
