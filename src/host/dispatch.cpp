#include "host/dispatch.h"

namespace corvane::host {

using core::Error;

const std::vector<std::string_view>& MethodNames() {
  static const std::vector<std::string_view> names = {
      "newClient", "connect", "disconnect", "isConnected",
      "sendMessage", "sendReaction", "editMessage", "unsendMessage", "sendTypingIndicator", "markRead",
      "fetchMessages", "readThreadHistory",
      "connectE2EE",
      "sendE2EEMessage", "sendE2EEReaction", "editE2EEMessage", "unsendE2EEMessage", "sendE2EETyping",
      "sendE2EEImage", "sendE2EEVideo", "sendE2EEAudio", "sendE2EEDocument", "sendE2EESticker",
      "downloadMedia", "downloadMediaBounded", "downloadE2EEMedia",
      "sendImage", "sendFile",
      "diagnoseRegularMedia", "diagnoseInboundMediaCapability", "diagnoseE2EEInboundMediaCapability",
  };
  return names;
}

const std::map<std::string, Dispatcher::Handler, std::less<>>& Dispatcher::table() {
  static const auto* t = [] {
    auto* m = new std::map<std::string, Handler, std::less<>>();
    for (std::string_view name : MethodNames()) (*m)[std::string(name)] = &Dispatcher::notAvailable;
    (*m)["newClient"] = &Dispatcher::newClient;
    (*m)["connect"] = &Dispatcher::connect;
    (*m)["disconnect"] = &Dispatcher::disconnect;
    (*m)["isConnected"] = &Dispatcher::isConnected;
    return m;
  }();
  return *t;
}

Dispatcher::Dispatcher(Output& output, Persistence& persistence, ProcessClientState& state, ClientFactory factory,
                       std::function<void(std::shared_ptr<AccountClient>)> start_pump)
    : output_(output),
      persistence_(persistence),
      state_(state),
      factory_(std::move(factory)),
      start_pump_(std::move(start_pump)) {}

void Dispatcher::Handle(const Request& req) {
  output_.RememberRequest(req);
  auto it = table().find(req.method);
  if (it == table().end()) {
    output_.Fail(req.id, Error::Format("unknown method: {}", req.method));
    return;
  }
  (this->*(it->second))(req);
}

void Dispatcher::newClient(const Request& req) {
  auto cfg = DecodeParams<ClientConfig>(req);
  if (!cfg.ok()) {
    output_.Fail(req.id, cfg.error());
    return;
  }
  cfg->persistDeviceData = [this](const core::Context& ctx, const std::string& data, uint64_t seq) {
    return persistence_.PersistDeviceData(ctx, data, seq);
  };
  auto created = state_.CreateNew([&]() -> core::Result<std::shared_ptr<AccountClient>> {
    if (!factory_) return Error::New("account client unavailable");
    return factory_(*cfg);
  });
  if (!created.ok()) {
    output_.Fail(req.id, created.error());
    return;
  }
  if (start_pump_) start_pump_(*created);
  output_.Ok(req.id, ReadyResult{true});
}

void Dispatcher::connect(const Request& req) {
  auto client = state_.Current();
  if (!client) {
    output_.Fail(req.id, Error::New("client not initialised"));
    return;
  }
  client->Logger().Info().Str("rpc", req.method).Msg("rpc: dispatch");
  auto user = client->Connect();
  if (!user.ok()) {
    output_.Fail(req.id, user.error());
    return;
  }
  output_.Ok(req.id, ConnectResult{*user});
}

void Dispatcher::disconnect(const Request& req) {
  if (auto client = state_.Current()) client->Disconnect();
  output_.Ok(req.id, core::EmptyObject{});
}

void Dispatcher::isConnected(const Request& req) {
  IsConnectedResult r;
  if (auto client = state_.Current()) {
    r.connected = client->IsConnected();
    r.e2eeConnected = client->IsE2EEConnected();
  }
  output_.Ok(req.id, r);
}

void Dispatcher::notAvailable(const Request& req) {
  auto client = state_.Current();
  if (!client) {
    output_.Fail(req.id, Error::New("client not initialised"));
    return;
  }
  auto params = DecodeParams<core::RawJson>(req);
  if (!params.ok()) {
    output_.Fail(req.id, params.error());
    return;
  }
  output_.Fail(req.id, Error::Format("method not available: {}", req.method));
}

}  // namespace corvane::host
