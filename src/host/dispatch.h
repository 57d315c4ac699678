// Method dispatch: the fixed table of host methods and the handlers of the
// account lifecycle methods (newClient, connect, disconnect, isConnected).
//
// Every handler ends with exactly one success or failure response. Method
// names match exactly (case-sensitive); anything else fails.
//
// Thread-safety: Handle runs on the request worker only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_record.h"
#include "host/account_client.h"
#include "host/client_config.h"
#include "host/client_state.h"
#include "host/output.h"
#include "host/persistence.h"

namespace corvane::host {

// Builds the account client from its configuration.
using ClientFactory = std::function<core::Result<std::shared_ptr<AccountClient>>(const ClientConfig&)>;

// Decodes a request's params into T: absent params fail, null gives
// defaults, a type mismatch fails.
template <typename T>
core::Result<T> DecodeParams(const Request& req) {
  if (req.params.text.empty()) return core::Error::New("unexpected end of JSON input");
  return core::FromJson<T>(req.params.text);
}

struct ReadyResult {
  bool ready = false;
  static constexpr auto JsonFields() { return std::make_tuple(core::JsonField("ready", &ReadyResult::ready)); }
};

struct ConnectResult {
  UserInfo user;
  static constexpr auto JsonFields() { return std::make_tuple(core::JsonField("user", &ConnectResult::user)); }
};

struct IsConnectedResult {
  bool connected = false;
  bool e2eeConnected = false;
  static constexpr auto JsonFields() {
    using core::JsonField;
    return std::make_tuple(JsonField("connected", &IsConnectedResult::connected),
                           JsonField("e2eeConnected", &IsConnectedResult::e2eeConnected));
  }
};

// Every method of the host protocol, in a fixed order.
const std::vector<std::string_view>& MethodNames();

class Dispatcher {
 public:
  Dispatcher(Output& output, Persistence& persistence, ProcessClientState& state, ClientFactory factory,
             std::function<void(std::shared_ptr<AccountClient>)> start_pump);

  void Handle(const Request& req);

 private:
  using Handler = void (Dispatcher::*)(const Request&);
  static const std::map<std::string, Handler, std::less<>>& table();

  void newClient(const Request& req);
  void connect(const Request& req);
  void disconnect(const Request& req);
  void isConnected(const Request& req);
  // Methods whose operations this build does not offer yet.
  void notAvailable(const Request& req);

  Output& output_;
  Persistence& persistence_;
  ProcessClientState& state_;
  ClientFactory factory_;
  std::function<void(std::shared_ptr<AccountClient>)> start_pump_;
};

}  // namespace corvane::host
