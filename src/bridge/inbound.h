// Inbound handling of the regular channel: every event of the Meta web
// client (connection changes and decoded LightSpeed tables) becomes host
// events.
//
// handleEvent emits a raw copy of every event first, then the connection
// events; handleTable maps table rows to events in a fixed order of row
// kinds, with two deduplication rules: a message id is emitted at most once
// per table (the per-table emitted-id set), and the removal of the same
// reaction by the same actor is reported once within kUnreactionWindow.
//
// The handler does not know sessions: the caller passes the emission
// function of the session the work was admitted for, and feeds running
// history reads before handing over a table.
//
// Thread-safety: handleEvent and handleTable may run on several threads at
// once (pushed tables on the web client's threads, fetched ones on the
// request worker). The reaction-removal table has its own reader/writer
// lock, never held while emitting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bridge/thread_cache.h"
#include "bridge/web_client.h"
#include "core/clock.h"
#include "core/json_record.h"
#include "corvane/table/table.h"

namespace corvane::bridge {

// Queues one event of the session the work belongs to.
using EmitFunc = std::function<void(std::string_view type, core::JsonAny data)>;

// A removal of the same reaction reported this recently is dropped.
inline constexpr int64_t kUnreactionWindowMs = 500;
// Removal records older than this are forgotten when a new one is stored.
inline constexpr int64_t kUnreactionRetentionMs = 5000;

// Message for a transient disconnect that carries no error.
inline constexpr std::string_view kDisconnectedWithoutError = "connection closed without error";

class InboundHandler {
 public:
  // `fbid` gives the account's user id (readers of the account's own read
  // marks).
  InboundHandler(ThreadCache& threads, std::shared_ptr<core::Clock> clock, std::function<int64_t()> fbid);

  // The raw event, then the connection event. A table goes to `on_table`
  // (which feeds history reads and calls handleTable).
  void handleEvent(const WebEvent* event, const EmitFunc& emit,
                   const std::function<void(const table::LSTable&)>& on_table) const;

  // Rows of one table to events (the thread rows are cached first).
  void handleTable(const table::LSTable& table, const EmitFunc& emit);

 private:
  // True when the removal should be reported; records it.
  bool admitUnreaction(const std::string& key, int64_t now_ms);

  ThreadCache& threads_;
  std::shared_ptr<core::Clock> clock_;
  std::function<int64_t()> fbid_;
  std::shared_mutex unreactions_mu_;
  std::unordered_map<std::string, int64_t> recent_unreactions_;  // guarded by unreactions_mu_
};

// The kind name of a web event for raw events: "nil" for none.
std::string getEventTypeName(const WebEvent* event);

}  // namespace corvane::bridge
