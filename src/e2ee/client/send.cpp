// Sending: Messenger messages, chat presence and message keys.
#include "e2ee/client/client.h"

#include "e2ee/message_key.h"

namespace corvane::e2ee::client {

core::Result<SendResponse> Client::SendFBMessage(const core::Context&, const JID&, const pb::ConsumerApplication&,
                                                 const pb::MessageApplication::Metadata*, const SendOptions&) {
  return core::Error::New("not implemented yet");
}

core::Error Client::SendChatPresence(const core::Context&, std::string_view, std::string_view, const JID&) {
  return core::Error::New("not implemented yet");
}

pb::WACommon::MessageKey Client::BuildMessageKey(const JID& chat, const std::optional<JID>& sender,
                                                 std::string_view id) const {
  (void)chat;
  (void)sender;
  (void)id;
  return {};
}

}  // namespace corvane::e2ee::client
