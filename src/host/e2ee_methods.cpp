// Handlers of the E2EE send methods: text (through sendMessage's E2EE
// branch), reactions, edits, unsends, typing and the five media sends.
#include "host/dispatch.h"

namespace corvane::host {

namespace api = bridge::api;
using core::Error;

namespace {

// Passed as the guard of sendE2EEMessage, so it runs after the params decode and before the
// dispatch line: a configured fault leaves no dispatch line and never reaches SendMessage. The
// host sees only BRIDGE_ERROR, because the text matches none of the errors SanitizeRPCError
// singles out.
Error faultGuard(AccountClient& c) { return c.FaultSend() ? Error::New("send fault configured") : Error(); }

}  // namespace

void Dispatcher::registerE2EEMethods() {
  Method<api::SendE2EEMessageParams>(
      "sendE2EEMessage",
      [](AccountClient& c, const api::SendE2EEMessageParams& p) {
        api::SendMessageOptions o;
        o.text = p.text;
        // The chat, reply and sender ids travel in the e2ee fields of the options shared with
        // regular sends, and this flag marks the message as an E2EE one.
        o.isE2EE = true;
        o.e2eeChatJid = p.chatJid;
        o.e2eeReplyToId = p.replyToId;
        o.e2eeReplyToSenderJid = p.replyToSenderJid;
        return c.SendMessage(o);
      },
      [](core::LogEvent& line, const api::SendE2EEMessageParams& p) { line.Str("chatJid", p.chatJid); },
      faultGuard);
  // This and the later Method() registrations pass neither log nor guard, so they write no
  // dispatch line and an error from the client goes straight to Fail.
  Method<api::SendE2EEReactionParams>("sendE2EEReaction", [](AccountClient& c, const api::SendE2EEReactionParams& p) {
    return c.SendE2EEReaction(p.chatJid, p.messageId, p.senderJid, p.emoji);
  });
  Method<api::EditE2EEMessageParams>("editE2EEMessage", [](AccountClient& c, const api::EditE2EEMessageParams& p) {
    return c.EditE2EEMessage(p.chatJid, p.messageId, p.newText);
  });
  Method<api::UnsendE2EEMessageParams>(
      "unsendE2EEMessage",
      [](AccountClient& c, const api::UnsendE2EEMessageParams& p) { return c.UnsendE2EEMessage(p.chatJid, p.messageId); });
  Method<api::SendE2EETypingParams>("sendE2EETyping", [](AccountClient& c, const api::SendE2EETypingParams& p) {
    return c.SendE2EETyping(p.chatJid, p.isTyping);
  });

  // Never a failure: the parameters are decoded before the client is
  // looked up, and every outcome is a result kind.
  CustomMethod<api::SendE2EEImageOptions, api::OutboundMediaSendResult>("sendE2EEImage", [this](const Request& req) {
    auto params = DecodeParams<api::SendE2EEImageOptions>(req);
    // Bad params are answered as permanent even while no client exists, since this check comes
    // first. The attempt id is empty because nothing was decoded to take it from.
    if (!params.ok()) {
      output_.Ok(req.id, api::OutboundMediaSendResult{api::kNoRemoteSendPermanent, "", false, "INVALID_MEDIA_REQUEST",
                                                      std::nullopt});
      return;
    }
    auto client = state_.Current();
    // From here on the decoded attemptId is echoed in the answer. A missing client is a transient
    // outcome here, where Method() would fail the request.
    if (!client) {
      output_.Ok(req.id, api::OutboundMediaSendResult{api::kNoRemoteSendTransient, params->attemptId, false,
                                                      "BRIDGE_OFFLINE", std::nullopt});
      return;
    }
    // Checked by hand because a guard error would end in Fail, and this method answers with Ok on
    // every path. Each early return matters too: falling through would send a second response for
    // the same id.
    if (client->FaultSend()) {
      output_.Ok(req.id, api::OutboundMediaSendResult{api::kNoRemoteSendTransient, params->attemptId, false,
                                                      "SEND_UNAVAILABLE", std::nullopt});
      return;
    }
    output_.Ok(req.id, client->SendE2EEImage(*params));
  });
  // The remaining media sends use the common shape again: the client is looked up before decoding,
  // and errors become failures instead of result kinds.
  Method<api::SendE2EEVideoOptions>(
      "sendE2EEVideo", [](AccountClient& c, const api::SendE2EEVideoOptions& p) { return c.SendE2EEVideo(p); });
  Method<api::SendE2EEAudioOptions>(
      "sendE2EEAudio", [](AccountClient& c, const api::SendE2EEAudioOptions& p) { return c.SendE2EEAudio(p); });
  Method<api::SendE2EEDocumentOptions>(
      "sendE2EEDocument", [](AccountClient& c, const api::SendE2EEDocumentOptions& p) { return c.SendE2EEDocument(p); });
  Method<api::SendE2EEStickerOptions>(
      "sendE2EESticker", [](AccountClient& c, const api::SendE2EEStickerOptions& p) { return c.SendE2EESticker(p); });
}

}  // namespace corvane::host
