// Fuzzes the web client's frame handler on a live client: the input is the
// payload of a data frame on a sync stream (a publish response whose
// LightSpeed payload the decoder runs). The first two bytes choose a request
// id that a sync waiter is registered under before the frame arrives, so
// both the answer hand-over and the push path are reached.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log.h"
#include "corvane/client/client.h"

namespace corvane::client {

struct ClientTestPeer {
  static auto addSyncWaiter(Client& c, int64_t id) { return c.addSyncWaiter(id); }
  static void clearSocketSyncWaiters(Client& c) { c.clearSocketSyncWaiters(); }
};

}  // namespace corvane::client

namespace {

using namespace corvane;

client::Client& liveClient() {
  static client::Client* c = [] {
    core::SetDefaultLogger(core::Logger());
    auto jar = std::make_shared<cookies::Cookies>(types::Platform::Messenger);
    client::ClientSettings s;
    s.Dial = [](const core::Context&, const std::string&, const dgw::Headers&,
                const httpclient::WebsocketDialSettings&) -> core::Result<std::shared_ptr<dgw::WsConnection>> {
      return core::Error::New("no network while fuzzing");
    };
    auto made = client::NewClient(jar, s, core::Logger());
    if (!made.ok()) std::abort();
    client::Client* raw = made->release();
    raw->SetEventHandler([](const core::Context&, const client::Event& e) {
      if (auto* t = std::get_if<client::TableEvent>(&e)) {
        // Touch what the bridge reads first.
        (void)table::NonNilFields(t->get());
      }
    });
    return raw;
  }();
  return *c;
}

}  // namespace

// The client dials through SocketOptions::Dial here; the TLS transport is not
// part of this target.
corvane::core::Result<std::shared_ptr<corvane::dgw::WsConnection>> corvane::dgw::DialWebsocket(
    const core::Context&, const std::string&, const dgw::Headers&, const httpclient::WebsocketDialSettings&,
    uint64_t) {
  return core::Error::New("fuzz: no network");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  client::Client& c = liveClient();
  const int64_t waiter_id = data[0] | (data[1] << 8);
  auto waiter = client::ClientTestPeer::addSyncWaiter(c, waiter_id);
  dgw::ByteSlice payload = dgw::ByteSlice::FromString(std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
  (void)c.handleFrame(core::Context::Background(), payload);
  if (auto answer = waiter->TryPop()) (void)answer->Parse(core::Logger());
  client::ClientTestPeer::clearSocketSyncWaiters(c);
  return 0;
}
