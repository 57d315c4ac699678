// Events of the E2EE client to host events: the raw event first, then the
// reaction to a rejected registration, then the event each kind means.
#include "bridge/client.h"
#include "bridge/e2ee_extract.h"
#include "e2ee/client/events.h"

namespace corvane::bridge {

namespace {

namespace ec = e2ee::client;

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
    const int64_t senderID = e2eeUserNumber(m->info.sender);
    if (isE2EEReactionMessage(*m)) {
      emit(event_type::kE2EEReaction, E2EEReaction{m->info.chat.String(), extractE2EEReactionMessageID(*m),
                                                   extractE2EEReaction(*m), senderID, m->info.sender.String()});
    } else if (isE2EEEditMessage(*m)) {
      E2EEEditInfo edit = extractE2EEEditInfo(*m);
      emit(event_type::kMessageEdit,
           MessageEditEvent{std::move(edit.MessageID), 0, std::move(edit.NewText), 1, m->info.timestampMs});
    } else if (isE2EERevokeMessage(*m)) {
      std::string id = extractE2EERevokedMessageID(*m);
      if (!id.empty()) emit(event_type::kMessageUnsend, E2EEMessageUnsend{true, std::move(id), m->info.chat.String()});
    } else if (auto out = extractE2EEMessage(*m, senderID)) {
      captureInboundE2EEMedia(*out);
      emit(event_type::kE2EEMessage, std::move(*out));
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
