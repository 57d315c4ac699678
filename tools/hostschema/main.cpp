// corvane-host-schema: prints the bridge's method table as JSON, one object
// with a member per host method in the table's order:
//
//   {"methods":[{"name":"sendMessage","available":true,"params":{...},"result":{...}},...],
//    "events":[{"type":"message","data":{...}},...]}
//
// The shapes come from the records the handlers decode and answer and the
// event payload records the account client writes (host/schema.h), so the
// host protocol's reference and the typed host clients can be checked
// against what the binary really reads and writes. It builds the same
// dispatcher as the bridge and handles no request.
#include <cstdio>
#include <string>
#include <utility>

#include "bridge/events.h"
#include "core/json.h"
#include "host/client_state.h"
#include "host/dispatch.h"
#include "host/output.h"
#include "host/persistence.h"

int main() {
  using namespace corvane;
  // Nothing is ever written: no request reaches the dispatcher.
  host::Output output(-1, core::Logger());
  host::Persistence persistence(output);
  host::ProcessClientState state;
  host::Dispatcher dispatcher(output, persistence, state, nullptr, nullptr);

  std::string out = "{\"methods\":[";
  bool first = true;
  for (std::string_view name : host::MethodNames()) {
    auto it = dispatcher.Shapes().find(name);
    if (it == dispatcher.Shapes().end()) {
      std::fprintf(stderr, "corvane-host-schema: %.*s has no handler\n", static_cast<int>(name.size()), name.data());
      return 1;
    }
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    core::JsonWriter::AppendString(out, name);
    out += ",\"available\":";
    out += it->second.available ? "true" : "false";
    out += ",\"params\":" + it->second.params + ",\"result\":" + it->second.result + "}";
  }
  if (dispatcher.Shapes().size() != host::MethodNames().size()) {
    std::fprintf(stderr, "corvane-host-schema: handlers outside the method list\n");
    return 1;
  }
  // Which payload record each event type carries ("null" for none).
  namespace ev = bridge::event_type;
  const std::pair<std::string_view, std::string> events[] = {
      {ev::kRaw, host::DescribeShape<bridge::RawEvent>()},
      {ev::kReady, host::DescribeShape<core::EmptyObject>()},
      {ev::kReconnected, "null"},
      {ev::kError, host::DescribeShape<bridge::ErrorEvent>()},
      {ev::kThreadInfo, host::DescribeShape<bridge::Thread>()},
      {ev::kMessageSync, host::DescribeShape<bridge::Message>()},
      {ev::kMessage, host::DescribeShape<bridge::Message>()},
      {ev::kMessageEdit, host::DescribeShape<bridge::MessageEditEvent>()},
      {ev::kMessageUnsend, "{\"oneOf\":[" + host::DescribeShape<bridge::MessageUnsend>() + "," +
                               host::DescribeShape<bridge::E2EEMessageUnsend>() + "]}"},
      {ev::kReadReceipt, host::DescribeShape<bridge::ReadReceiptEvent>()},
      {ev::kReaction, host::DescribeShape<bridge::ReactionEvent>()},
      {ev::kTyping, host::DescribeShape<bridge::TypingEvent>()},
      {ev::kDisconnected, host::DescribeShape<bridge::E2EEDisconnected>()},
      {ev::kE2EEConnected, "null"},
      {ev::kE2EEMessage, host::DescribeShape<bridge::E2EEMessage>()},
      {ev::kE2EEReaction, host::DescribeShape<bridge::E2EEReaction>()},
      {ev::kE2EEReceipt, host::DescribeShape<bridge::E2EEReceipt>()},
  };
  out += "],\"events\":[";
  first = true;
  for (const auto& [type, data] : events) {
    if (!first) out += ',';
    first = false;
    out += "{\"type\":";
    core::JsonWriter::AppendString(out, type);
    out += ",\"data\":" + data + "}";
  }
  out += "]}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
