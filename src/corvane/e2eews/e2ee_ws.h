// The E2EE library's transport on the web client's websocket: the
// production MessageDialer.
//
// Dialling is the DGW socket's (dgw::DialWebsocket): the profile proxy
// (http, https, socks5, socks5h) through corvane/tunnel, TLS with the
// browser profile restricted to HTTP/1.1 and the trust of ConfigureTrust
// (the override CA replaces the system store), then the RFC 6455 upgrade
// with the library's headers. WrapWsConnection adapts an open websocket to
// the library's MessageConn (loopback test servers use it for their end
// too).
//
// The dial settings come from a function called at every dial, so that a
// proxy or CA configured later applies; the library's own proxy address,
// when not empty, replaces the settings' proxy.
//
// Thread-safety: as MessageDialer and MessageConn (e2ee/client/transport.h).
#pragma once

#include <functional>
#include <memory>

#include "corvane/dgw/ws_conn.h"
#include "corvane/httpclient/websocket_dial.h"
#include "e2ee/client/transport.h"

namespace corvane::e2eews {

// A MessageConn over `ws`: binary messages only (a text message fails
// Receive), a Receive bounded by its context (which aborts the websocket
// when it ends first).
std::unique_ptr<e2ee::client::MessageConn> WrapWsConnection(std::shared_ptr<dgw::WsConnection> ws);

class WebsocketDialer final : public e2ee::client::MessageDialer {
 public:
  explicit WebsocketDialer(std::function<httpclient::WebsocketDialSettings()> settings)
      : settings_(std::move(settings)) {}
  core::Result<std::unique_ptr<e2ee::client::MessageConn>> Dial(const core::Context& ctx, const std::string& url,
                                                                 const e2ee::client::UpgradeHeaders& headers,
                                                                 const std::string& proxy,
                                                                 size_t max_message) override;

 private:
  std::function<httpclient::WebsocketDialSettings()> settings_;
};

// The trust roots of the chat server's certificate from a PEM bundle of CA
// certificates: the DER SubjectPublicKeyInfo of each certificate's key.
// An error when the bundle holds no certificate.
core::Result<e2ee::client::ServerTrust> ServerTrustFromPEM(std::string_view pem);

}  // namespace corvane::e2eews
