/*
 * Maps method names to handlers and answers each request through the shared Output. The
 * constructor fills the table; Handle then looks up a request's method and runs its handler.
 * newClient decodes the configuration, ties device persistence to it, has the client state build
 * the client and starts the event pump. The other handlers shown here work on that client.
 */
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

Dispatcher::Dispatcher(Output& output, Persistence& persistence, ProcessClientState& state, ClientFactory factory,
                       std::function<void(std::shared_ptr<AccountClient>)> start_pump)
    : output_(output),
      persistence_(persistence),
      state_(state),
      factory_(std::move(factory)),
      start_pump_(std::move(start_pump)) {
  registerMethods();
}

// Order matters: the loop first gives each listed name a failing handler, and the registrations
// after it supply the working ones under the same names. Run the other way round, the loop would
// come last and mark working methods unavailable.
void Dispatcher::registerMethods() {
  // Methods whose client operations this build does not offer yet keep the
  // common shape (client check, params decoded) and then fail.
  for (std::string_view name : MethodNames()) {
    // Copying `name` is enough, since the view points at a string literal that outlives the
    // handler.
    Method<core::RawJson>(name, [name](AccountClient&, const core::RawJson&) {
      return Error::Format("method not available: {}", name);
    });
    shapes_[std::string(name)].available = false;
  }
  CustomMethod<ClientConfig, ReadyResult>("newClient", [this](const Request& req) { newClient(req); });
  CustomMethod<NoParams, core::EmptyObject>("disconnect", [this](const Request& req) { disconnect(req); });
  CustomMethod<NoParams, IsConnectedResult>("isConnected", [this](const Request& req) { isConnected(req); });
  Method<NoParams>(
      "connect",
      [](AccountClient& c, const NoParams&) -> core::Result<ConnectResult> {
        auto user = c.Connect();
        if (!user.ok()) return user.error();
        return ConnectResult{*user};
      },
      LogRPCOnly<NoParams>());
  Method<NoParams>(
      "connectE2EE", [](AccountClient& c, const NoParams&) { return c.ConnectE2EE(); }, LogRPCOnly<NoParams>());
  registerRegularMethods();
  registerMediaMethods();
  registerE2EEMethods();
}

void Dispatcher::Handle(const Request& req) {
  // Comes before the lookup, so a request with an unknown method is remembered too.
  output_.RememberRequest(req);
  auto it = handlers_.find(req.method);
  if (it == handlers_.end()) {
    output_.Fail(req.id, Error::Format("unknown method: {}", req.method));
    return;
  }
  it->second(req);
}

void Dispatcher::newClient(const Request& req) {
  if (req.params.text.empty()) {
    output_.Fail(req.id, Error::New("unexpected end of JSON input"));
    return;
  }
  auto cfg = bridge::api::DecodeClientConfig(req.params.text);
  if (!cfg.ok()) {
    output_.Fail(req.id, cfg.error());
    return;
  }
  // Set after decoding and before the factory sees the configuration. It captures this dispatcher,
  // which must therefore outlive any client that may still call it.
  cfg->persistDeviceData = [this](const core::Context& ctx, const std::string& data, uint64_t seq) {
    return persistence_.PersistDeviceData(ctx, data, seq);
  };
  // The factory runs inside CreateNew, under the state's lock; capturing by reference works
  // because the lambda is used only during that call.
  auto created = state_.CreateNew([&]() -> core::Result<std::shared_ptr<AccountClient>> {
    if (!factory_) return Error::New("account client unavailable");
    return factory_(*cfg);
  });
  if (!created.ok()) {
    output_.Fail(req.id, created.error());
    return;
  }
  // The pump starts before the reply is written, so the client's first events may reach the host
  // ahead of the ready result.
  if (start_pump_) start_pump_(*created);
  output_.Ok(req.id, ReadyResult{true});
}

void Dispatcher::disconnect(const Request& req) {
  // The client stays in the state, so a later newClient still fails with "client already created".
  // Without a client the request succeeds all the same.
  if (auto client = state_.Current()) client->Disconnect();
  output_.Ok(req.id, core::EmptyObject{});
}

void Dispatcher::isConnected(const Request& req) {
  IsConnectedResult r;
  // Without a client the result goes out as constructed, not as a failure. The local reference
  // keeps the client alive across both queries.
  if (auto client = state_.Current()) {
    r.connected = client->IsConnected();
    r.e2eeConnected = client->IsE2EEConnected();
  }
  output_.Ok(req.id, r);
}

}  // namespace corvane::host
