// Events of the E2EE client to host events: the raw event first, then the
// reaction to a rejected registration, then the event each kind means.
#include <atomic>
#include <memory>

#include "bridge/client.h"
#include "bridge/e2ee_extract.h"
#include "core/sync.h"
#include "e2ee/client/events.h"

namespace corvane::bridge {

namespace {

namespace ec = e2ee::client;

// How long a message's event may wait for the pump before its delivery is
// left unacknowledged.
constexpr core::Duration kMessageOutputWait = std::chrono::seconds(30);

// Whether an event's frame was written: set while the pump encodes it
// (which it does only under an output admission, so the bytes go out),
// done when the last copy of the event is gone, written or dropped.
struct OutputTrack {
  std::atomic<bool> written{false};
  core::Event done;
};

// The payload of a message's event, reporting its fate to `track`. It
// encodes and is measured exactly as the record it carries.
template <typename T>
class Tracked {
 public:
  Tracked(T value, std::shared_ptr<OutputTrack> track) : value_(std::move(value)), track_(std::move(track)) {}
  Tracked(Tracked&& other) noexcept : value_(std::move(other.value_)), track_(std::move(other.track_)) {}
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (track_) track_->done.Set();
  }
  void WriteJson(core::JsonWriter& w) const {
    core::WriteJson(w, value_);
    if (track_) track_->written.store(true);
  }
  bool JsonExceedsLimit(int64_t& budget, int depth) const { return core::JsonExceedsLimit(value_, budget, depth); }

 private:
  T value_;
  std::shared_ptr<OutputTrack> track_;
};

// Login refusals that mean the server no longer accepts this device's
// registration.
bool registrationRejected(const ec::Event& event) {
  if (const auto* out = std::get_if<ec::LoggedOut>(&event)) return out->reason == 401;
  if (const auto* fail = std::get_if<ec::ConnectFailure>(&event)) return fail->reason == 415 || fail->reason == 418;
  return false;
}

}  // namespace

void Client::captureInboundE2EEMedia(const E2EEMessage& message) {
  captureDiagnosticE2EEMedia(message.chatJid, message.senderJid, message.id, message.timestampMs, message.attachments);
}

bool Client::handleE2EEEvent(const std::shared_ptr<clientSession>& session, const ec::Event* event) {
  bool queued = true;
  auto emit = [&](std::string_view type, core::JsonAny data) {
    queued = emitSessionEvent(session, type, std::move(data)) && queued;
  };

  RawEvent raw;
  raw.from = std::string(kRawFromE2EE);
  raw.type = event ? std::string(e2ee::client::EventKindName(*event)) : std::string("nil");
  if (event) raw.data = core::RawJson{e2ee::client::EventJSON(*event)};
  emit(event_type::kRaw, std::move(raw));
  if (!event) return queued;

  if (registrationRejected(*event)) forgetE2EERegistration(session);

  if (std::holds_alternative<ec::Disconnected>(*event)) {
    emit(event_type::kDisconnected, E2EEDisconnected{});
  } else if (std::holds_alternative<ec::Connected>(*event)) {
    emit(event_type::kE2EEConnected, core::JsonAny());
  } else if (const auto* r = std::get_if<ec::Receipt>(event)) {
    emit(event_type::kE2EEReceipt, E2EEReceipt{r->chat.String(), r->messageIDs, r->sender.String(), r->type});
  } else if (const auto* m = std::get_if<ec::MessengerMessage>(event)) {
    // The library commits and acknowledges the delivery once this returns
    // true: the message's event must have reached the output by then, or
    // a disconnect could drop it from the queue after the server forgot it.
    std::shared_ptr<OutputTrack> track;
    auto emitMessage = [&](std::string_view type, auto value) {
      if (events_pumped_.load(std::memory_order_relaxed)) track = std::make_shared<OutputTrack>();
      emit(type, Tracked<decltype(value)>(std::move(value), track));
    };
    const int64_t senderID = e2eeUserNumber(m->info.sender);
    if (isE2EEReactionMessage(*m)) {
      emitMessage(event_type::kE2EEReaction, E2EEReaction{m->info.chat.String(), extractE2EEReactionMessageID(*m),
                                                          extractE2EEReaction(*m), senderID, m->info.sender.String()});
    } else if (isE2EEEditMessage(*m)) {
      E2EEEditInfo edit = extractE2EEEditInfo(*m);
      emitMessage(event_type::kMessageEdit,
                  MessageEditEvent{std::move(edit.MessageID), 0, std::move(edit.NewText), 1, m->info.timestampMs});
    } else if (isE2EERevokeMessage(*m)) {
      std::string id = extractE2EERevokedMessageID(*m);
      if (!id.empty()) {
        emitMessage(event_type::kMessageUnsend, E2EEMessageUnsend{true, std::move(id), m->info.chat.String()});
      }
    } else if (auto out = extractE2EEMessage(*m, senderID)) {
      captureInboundE2EEMedia(*out);
      emitMessage(event_type::kE2EEMessage, std::move(*out));
    }
    // The pump takes every queued event in turn, writing or dropping it; a
    // closing session makes it drop at once. A host that stops reading holds
    // the pump, so the wait also ends with the session and after a bound:
    // the delivery is then not acknowledged and comes again (a duplicate at
    // worst, never a loss).
    if (track) {
      auto [wait_ctx, cancel] = core::Context::WithTimeout(session->ctx, kMessageOutputWait);
      const bool done = !track->done.Wait(wait_ctx);
      cancel();
      queued = queued && done && track->written.load();
    }
  }
  return queued;
}

void Client::forgetE2EERegistration(const std::shared_ptr<clientSession>& session) {
  if (core::Error err = device_store_->ForgetRegistration(session->storeCtx)) {
    logger_.Warn()
        .Str("err_class", "E2EE_REGISTRATION_FORGET_FAILED")
        .Msg("e2ee registration was rejected but could not be forgotten");
    return;
  }
  logger_.Warn()
      .Str("err_class", "E2EE_REGISTRATION_REJECTED")
      .Msg("e2ee device registration rejected; it will register again on the next start");
}

}  // namespace corvane::bridge
