// Method dispatch: the table of host methods and their handlers.
//
// Every handler ends with exactly one success or failure response. Method
// names match exactly (case-sensitive); anything else fails. Most methods
// share one shape, which Method() builds from a typed call: fetch the
// client ("client not initialised" without one), decode the params into
// the method's record (absent params fail, null gives defaults), write the
// dispatch log line when the method has one, call the client, and answer
// ok with the result or fail with the error. Each method is registered in
// one place, registerMethods().
//
// Thread-safety: Handle runs on the request worker only; the table is
// filled in the constructor and read-only afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "bridge/api/account_client.h"
#include "bridge/api/client_config.h"
#include "core/json_record.h"
#include "host/client_state.h"
#include "host/output.h"
#include "host/persistence.h"
#include "host/schema.h"

namespace corvane::host {

using bridge::api::ClientConfig;

// Builds the account client from its configuration.
using ClientFactory = std::function<core::Result<std::shared_ptr<AccountClient>>(const ClientConfig&)>;

// Decodes a request's params into T: absent params fail, null gives
// defaults, a type mismatch fails.
template <typename T>
core::Result<T> DecodeParams(const Request& req) {
  if (req.params.text.empty()) return core::Error::New("unexpected end of JSON input");
  return core::FromJson<T>(req.params.text);
}

template <typename T>
struct ResultValue;
template <typename T>
struct ResultValue<core::Result<T>> {
  using type = T;
};

// The parameter record of a method that reads no params.
struct NoParams {};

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

// What a method's handler reads and answers, as shapes of host/schema.h:
// `params` is "null" for a method that reads no params. A method whose operation this build does not offer
// yet is not `available` and has "any" for both.
struct MethodShape {
  bool available = true;
  std::string params;
  std::string result;
};

class Dispatcher {
 public:
  Dispatcher(Output& output, Persistence& persistence, ProcessClientState& state, ClientFactory factory,
             std::function<void(std::shared_ptr<AccountClient>)> start_pump);

  void Handle(const Request& req);

  // Adds the fields of a method's dispatch log line (after `rpc`).
  template <typename P>
  using DispatchFields = std::function<void(core::LogEvent&, const P&)>;

  // Registers `name` with the common handler shape. `call` takes the client
  // and the decoded params and returns core::Result<R> (answered as R) or
  // core::Error (answered as {}). With `log`, the dispatch line "rpc:
  // dispatch" is written through the client's logger at info level before
  // the call. A `guard` error, checked after decoding and before the
  // dispatch line, fails the request.
  template <typename P, typename Call>
  void Method(std::string_view name, Call call, std::optional<DispatchFields<P>> log = std::nullopt,
              std::function<core::Error(AccountClient&)> guard = nullptr) {
    using Ret = std::invoke_result_t<const Call&, AccountClient&, const P&>;
    if constexpr (std::is_same_v<Ret, core::Error>) {
      describe<P, core::EmptyObject>(name);
    } else {
      describe<P, typename ResultValue<Ret>::type>(name);
    }
    handlers_[std::string(name)] = [this, call = std::move(call), log = std::move(log),
                                    guard = std::move(guard)](const Request& req) {
      auto client = state_.Current();
      if (!client) {
        output_.Fail(req.id, core::Error::New("client not initialised"));
        return;
      }
      P params{};
      if constexpr (!std::is_same_v<P, NoParams>) {
        auto decoded = DecodeParams<P>(req);
        if (!decoded.ok()) {
          output_.Fail(req.id, decoded.error());
          return;
        }
        params = std::move(*decoded);
      }
      if (guard) {
        if (core::Error err = guard(*client)) {
          output_.Fail(req.id, err);
          return;
        }
      }
      if (log) {
        auto line = client->Logger().Info();
        line.Str("rpc", req.method);
        (*log)(line, params);
        line.Msg("rpc: dispatch");
      }
      if constexpr (std::is_same_v<Ret, core::Error>) {
        if (core::Error err = call(*client, params)) {
          output_.Fail(req.id, err);
        } else {
          output_.Ok(req.id, core::EmptyObject{});
        }
      } else {
        auto result = call(*client, params);
        if (!result.ok()) {
          output_.Fail(req.id, result.error());
        } else {
          output_.Ok(req.id, std::move(*result));
        }
      }
    };
  }

  // Registers a handler written by hand (not the common shape), with the
  // records it reads (P; NoParams for none) and answers (R). Every handler
  // registers through Method or CustomMethod, so Shapes() is complete.
  template <typename P, typename R>
  void CustomMethod(std::string_view name, std::function<void(const Request&)> handler) {
    describe<P, R>(name);
    handlers_[std::string(name)] = std::move(handler);
  }

  // The shape of every registered method, by name.
  const std::map<std::string, MethodShape, std::less<>>& Shapes() const { return shapes_; }

  // A dispatch line with no field beyond `rpc`.
  template <typename P>
  static DispatchFields<P> LogRPCOnly() {
    return [](core::LogEvent&, const P&) {};
  }

 private:
  using Handler = std::function<void(const Request&)>;

  template <typename P, typename R>
  void describe(std::string_view name) {
    MethodShape& shape = shapes_[std::string(name)];
    shape.available = true;
    if constexpr (std::is_same_v<P, NoParams>) {
      shape.params = "null";
    } else {
      shape.params = DescribeShape<P>();
    }
    shape.result = DescribeShape<R>();
  }

  void registerMethods();
  // The regular channel's methods (regular_methods.cpp).
  void registerRegularMethods();
  // The media methods (media_methods.cpp).
  void registerMediaMethods();
  // The E2EE send methods (e2ee_methods.cpp).
  void registerE2EEMethods();
  void newClient(const Request& req);
  void disconnect(const Request& req);
  void isConnected(const Request& req);

  Output& output_;
  Persistence& persistence_;
  ProcessClientState& state_;
  ClientFactory factory_;
  std::function<void(std::shared_ptr<AccountClient>)> start_pump_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, MethodShape, std::less<>> shapes_;
};

}  // namespace corvane::host
