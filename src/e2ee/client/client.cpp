#include "e2ee/client/client.h"

#include <string_view>

namespace corvane::e2ee::client {

const core::Error& ErrConnectionNotImplemented() {
  static const core::Error err = core::Error::New("e2ee websocket connection not implemented");
  return err;
}

Client::Client(DeviceStore* store, core::Logger log) : store_(store), log_(std::move(log)) {}

void Client::SetPayloadHook(PayloadHook hook) {
  std::lock_guard lk(mu_);
  payload_hook_ = std::move(hook);
}

void Client::SetCATRefreshHook(CATRefreshHook hook) {
  std::lock_guard lk(mu_);
  cat_refresh_hook_ = std::move(hook);
}

void Client::SetEventHandler(EventHandler handler) {
  std::lock_guard lk(mu_);
  event_handler_ = std::move(handler);
}

void Client::SetMessengerConfig(MessengerConfig config) {
  std::lock_guard lk(mu_);
  config_ = std::move(config);
}

MessengerConfig Client::GetMessengerConfig() const {
  std::lock_guard lk(mu_);
  return config_;
}

void Client::SetAutoReconnect(bool on) {
  std::lock_guard lk(mu_);
  auto_reconnect_ = on;
}

void Client::SetInitialAutoReconnect(bool on) {
  std::lock_guard lk(mu_);
  initial_auto_reconnect_ = on;
}

bool Client::AutoReconnect() const {
  std::lock_guard lk(mu_);
  return auto_reconnect_;
}

bool Client::InitialAutoReconnect() const {
  std::lock_guard lk(mu_);
  return initial_auto_reconnect_;
}

core::Error Client::SetProxyAddress(const std::string& url) {
  if (!url.empty()) {
    const auto colon = url.find("://");
    const std::string_view scheme = colon == std::string::npos ? std::string_view() : std::string_view(url).substr(0, colon);
    if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
      return core::Error::New("unsupported proxy scheme");
  }
  std::lock_guard lk(mu_);
  proxy_ = url;
  return core::Error();
}

std::string Client::ProxyAddress() const {
  std::lock_guard lk(mu_);
  return proxy_;
}

core::Result<pb::ClientPayload> Client::LoginPayload() const {
  PayloadHook hook;
  {
    std::lock_guard lk(mu_);
    hook = payload_hook_;
  }
  if (!hook) return core::Error::New("no payload hook installed");
  return hook();
}

core::Error Client::RefreshCAT(const core::Context& ctx) const {
  CATRefreshHook hook;
  {
    std::lock_guard lk(mu_);
    hook = cat_refresh_hook_;
  }
  if (!hook) return core::Error::New("no CAT refresh hook installed");
  return hook(ctx);
}

core::Error Client::Connect(const core::Context& ctx) {
  if (core::Error err = ctx.Err()) return err;
  return ErrConnectionNotImplemented();
}

bool Client::IsConnected() const { return false; }

void Client::Disconnect() {}

}  // namespace corvane::e2ee::client
