// The events the web client hands to its event handler.
//
// A table event carries a LightSpeed table the server pushed or a socket
// sync returned; the four connection events report the state of the DGW
// connection as the connection loop sees it.
//
// Thread-safety: plain values; tables are read-only once delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include "core/context.h"
#include "core/error.h"
#include "corvane/table/records_gen.h"

namespace corvane::client {

// The first successful connection after a page load.
struct ConnectedEvent {};
// Every later successful connection.
struct ReconnectedEvent {};
// The connection ended and the loop will retry.
struct TransientDisconnectEvent {
  core::Error Err;  // may be empty
  int64_t ConnectionAttempts = 0;
};
// The connection ended in a way that must not be retried; the loop stopped.
struct PermanentErrorEvent {
  core::Error Err;
};

using TableEvent = std::shared_ptr<const table::LSTable>;

using Event = std::variant<TableEvent, ConnectedEvent, ReconnectedEvent, TransientDisconnectEvent, PermanentErrorEvent>;

// "LSTable", "ConnectedEvent", "ReconnectedEvent", "TransientDisconnectEvent"
// or "PermanentErrorEvent".
std::string_view EventTypeName(const Event& event);

// Called from the connection loop and from the socket's frame handler; must
// not block for long.
using EventHandler = std::function<void(const core::Context&, const Event&)>;

}  // namespace corvane::client
