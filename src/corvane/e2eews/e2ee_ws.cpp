/*
 * Carries end-to-end encryption messages over a websocket and loads the server's trust roots. Dial
 * opens the connection and wraps it in an adapter that sends and receives whole binary messages,
 * ties a blocking read to its context and closes the websocket when destroyed. ServerTrustFromPEM
 * stands apart and shares no state with the connection.
 */
#include "corvane/e2eews/e2ee_ws.h"

#include <openssl/bio.h>
#include <openssl/bytestring.h>
#include <openssl/mem.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace corvane::e2eews {

namespace {

class WsMessageConn final : public e2ee::client::MessageConn {
 public:
  explicit WsMessageConn(std::shared_ptr<dgw::WsConnection> ws) : ws_(std::move(ws)) {}
  ~WsMessageConn() override { Close(); }

  core::Error Send(const core::Context& ctx, std::vector<uint8_t> message) override {
    return ws_->Write(ctx, dgw::WsMessage{true, dgw::ByteSlice::FromVector(std::move(message))});
  }

  // Blocks until a message arrives, the connection fails or the context ends. The callback holds
  // its own reference to the websocket, so it does not depend on this object.
  core::Result<core::Bytes> Receive(const core::Context& ctx) override {
    if (core::Error e = ctx.Err()) return e;
    // Read has no bound of its own: the context's end drops the connection.
    auto reg = ctx.OnDone([ws = ws_] { ws->Abort(); });
    auto msg = ws_->Read();
    // Given up as soon as the read is over, so that a context ending later does not drop a
    // connection still in use.
    reg = core::Context::Registration();
    if (!msg.ok()) {
      // When the context has ended, the read error probably stems from the abort above, so the
      // context's text is added to it.
      if (core::Error e = ctx.Err()) return core::Error::Wrap(msg.error(), e.Text());
      return msg.error();
    }
    if (!msg->binary) {
      // 1003 is the standard status for a data type the endpoint cannot accept.
      ws_->CloseAndAbort(1003, "", core::SteadyClock::now() + std::chrono::seconds(1));
      return core::Error::New("unexpected text message");
    }
    return core::Bytes(msg->data.data(), msg->data.data() + msg->data.size());
  }

  void Close() override {
    // The exchange lets only the first call through, so an explicit Close followed by the
    // destructor sends one normal closure (1000).
    if (closed_.exchange(true)) return;
    ws_->CloseAndAbort(1000, "", core::SteadyClock::now() + std::chrono::seconds(1));
  }

 private:
  std::shared_ptr<dgw::WsConnection> ws_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<e2ee::client::MessageConn> WrapWsConnection(std::shared_ptr<dgw::WsConnection> ws) {
  return std::make_unique<WsMessageConn>(std::move(ws));
}

core::Result<std::unique_ptr<e2ee::client::MessageConn>> WebsocketDialer::Dial(
    const core::Context& ctx, const std::string& url, const e2ee::client::UpgradeHeaders& headers,
    const std::string& proxy, size_t max_message) {
  // The settings are asked for anew on each dial; a non-empty proxy argument overrides theirs.
  httpclient::WebsocketDialSettings s = settings_ ? settings_() : httpclient::WebsocketDialSettings{};
  if (!proxy.empty()) s.proxy_url = proxy;
  dgw::Headers h(headers.begin(), headers.end());
  auto ws = dgw::DialWebsocket(ctx, url, h, s, max_message);
  if (!ws.ok()) return ws.error();
  return WrapWsConnection(std::move(*ws));
}

core::Result<e2ee::client::ServerTrust> ServerTrustFromPEM(std::string_view pem) {
  e2ee::client::ServerTrust trust;
  // The BIO reads the caller's buffer in place, with an explicit length, so no terminating NUL is
  // needed.
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return core::Error::New("read CA bundle");
  for (;;) {
    bssl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // The certificate's own SubjectPublicKeyInfo bytes: the root key id is
    // a digest of exactly these.
    uint8_t* der = nullptr;
    // A null der makes the encoder allocate the buffer, which is freed once its bytes are copied
    // into the roots.
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
    if (len <= 0) continue;
    trust.roots.emplace_back(der, der + len);
    OPENSSL_free(der);
  }
  if (trust.roots.empty()) return core::Error::New("no E2EE server trust root configured");
  return trust;
}

}  // namespace corvane::e2eews
