/*
 * Turns an event into its kind name and into a JSON object for raw events. Both functions work
 * from the alternative the variant holds: EventKindName uses its index to look up a table, and
 * EventJSON visits it with one lambda per kind that writes that kind's members into an object
 * opened and closed around the visit. Nothing is shared between calls.
 */
#include "e2ee/client/events.h"

#include <type_traits>

#include "core/json.h"

namespace corvane::e2ee::client {

namespace {

// Joins several lambdas into one callable by inheriting from each and bringing in their call
// operators, so that std::visit picks the lambda by the type of the alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas, which have no names that could be
// written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void jid(core::JsonWriter& w, std::string_view key, const JID& j) {
  w.Key(key);
  w.String(j.String());
}

// For OtherApplication the result points into the kind string inside `app`, so it must be used
// while that message is alive. The other two results are literals.
std::string_view applicationKind(const ApplicationMessage& app) {
  return std::visit(Overloaded{[](const pb::ConsumerApplication&) { return std::string_view("ConsumerApplication"); },
                               [](const pb::Armadillo&) { return std::string_view("Armadillo"); },
                               [](const OtherApplication& o) { return std::string_view(o.kind); }},
                    app);
}

}  // namespace

std::string_view EventKindName(const Event& event) {
  // The names must stand in the same order as the alternatives of Event, because the index selects
  // them: index 0 gives "Connected" and index 7 gives "Receipt". The assertion below compares the
  // counts alone, so a new kind needs its name at the matching place.
  static constexpr std::string_view kNames[] = {
      "Connected",         "Disconnected",         "LoggedOut", "ConnectFailure", "OfflineSyncCompleted",
      "MessengerMessage",  "UndecryptableMessage", "Receipt",   "ChatPresence",   "IdentityChanged",
      "DeviceListChanged"};
  static_assert(std::size(kNames) == std::variant_size_v<Event>);
  return kNames[event.index()];
}

std::string EventJSON(const Event& event) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  // There is no catch-all lambda, so a kind added to Event does not compile until it gets a form
  // here. Connected writes no members and comes out as an empty object.
  std::visit(Overloaded{
                 [](const Connected&) {},
                 [&](const Disconnected& e) {
                   w.Key("reason");
                   w.String(e.reason);
                 },
                 [&](const LoggedOut& e) {
                   w.Key("reason");
                   w.Int(e.reason);
                 },
                 [&](const ConnectFailure& e) {
                   w.Key("reason");
                   w.Int(e.reason);
                   // An empty server text leaves the member out, so a reader must not expect
                   // "message" to be present.
                   if (!e.message.empty()) {
                     w.Key("message");
                     w.String(e.message);
                   }
                 },
                 [&](const OfflineSyncCompleted& e) {
                   w.Key("count");
                   w.Uint(e.count);
                   w.Key("dropped");
                   w.Uint(e.dropped);
                 },
                 [&](const MessengerMessage& e) {
                   // Who, where and when, and the kind of content; never the
                   // content itself.
                   w.Key("info");
                   w.BeginObject();
                   jid(w, "chat", e.info.chat);
                   jid(w, "sender", e.info.sender);
                   jid(w, "senderDevice", e.info.senderDevice);
                   w.Key("id");
                   w.String(e.info.id);
                   w.Key("timestampMs");
                   w.Int(e.info.timestampMs);
                   w.EndObject();
                   w.Key("application");
                   w.String(applicationKind(e.application));
                   // The member appears for replies alone. Both presence checks are needed, since
                   // reading an unset protobuf submessage gives an empty default and would show as
                   // an empty quoted ID.
                   if (e.envelope.has_metadata() && e.envelope.metadata().has_quotedmessage()) {
                     w.Key("quotedStanzaID");
                     w.String(e.envelope.metadata().quotedmessage().stanzaid());
                   }
                 },
                 [&](const UndecryptableMessage& e) {
                   jid(w, "senderDevice", e.senderDevice);
                   w.Key("messageID");
                   w.String(e.messageID);
                   w.Key("reason");
                   w.String(e.reason);
                 },
                 [&](const Receipt& e) {
                   jid(w, "chat", e.chat);
                   jid(w, "sender", e.sender);
                   w.Key("messageIDs");
                   w.BeginArray();
                   for (const auto& id : e.messageIDs) w.String(id);
                   w.EndArray();
                   w.Key("type");
                   w.String(e.type);
                   w.Key("timestampMs");
                   w.Int(e.timestampMs);
                 },
                 [&](const ChatPresence& e) {
                   jid(w, "chat", e.chat);
                   jid(w, "sender", e.sender);
                   w.Key("state");
                   w.String(e.state);
                   w.Key("media");
                   w.String(e.media);
                 },
                 [&](const IdentityChanged& e) { jid(w, "device", e.device); },
                 [&](const DeviceListChanged& e) { jid(w, "user", e.user); },
             },
             event);
  w.EndObject();
  return out;
}

}  // namespace corvane::e2ee::client
