/*
 * Supplies a WebClient that has no connection: loading, connecting and waiting fail, and the
 * setters and Disconnect do nothing. The factory still checks for an endpoint table first, so an
 * unsupported platform fails at construction and not later.
 */
#include "bridge/unwired_web_client.h"

namespace corvane::bridge {

namespace {

class UnwiredWebClient final : public WebClient {
 public:
  void SetDevice(e2ee::Device*) override {}
  void SetEventHandler(WebEventHandler) override {}
  core::Result<PageLoad> LoadMessagesPage(const core::Context&) override {
    return core::Error::New("corvane-client: regular channel not linked into this build");
  }
  core::Error Connect(const core::Context&) override {
    return core::Error::New("corvane-client: regular channel not linked into this build");
  }
  void Disconnect() override {}
  bool IsSocketConnected() const override { return false; }
  // Fails at once without using the time limit, although the text speaks of a timeout.
  core::Error WaitUntilCanSendMessages(const core::Context&, core::Duration) override {
    return core::Error::New("timeout waiting for canSendMessages");
  }
};

}  // namespace

core::Result<std::unique_ptr<WebClient>> NewUnwiredWebClient(WebClientOptions options) {
  // Missing cookies count as the Unset platform, which avoids dereferencing a null pointer.
  types::Platform platform = options.cookies ? options.cookies->Platform() : types::Platform(types::Platform::Unset);
  if (!endpoints::BuildEndpointSet(options.hosts).TableFor(platform)) {
    return core::Error::New("corvane-client: endpoint base_url not found");
  }
  return std::unique_ptr<WebClient>(new UnwiredWebClient());
}

}  // namespace corvane::bridge
