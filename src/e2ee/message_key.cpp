/*
 * Fills a protobuf message key, settling first whether the message is ours because the participant
 * field depends on that answer.
 */
#include "e2ee/message_key.h"

namespace corvane::e2ee {

namespace {

bool sameUser(const JID& a, const JID& b) { return a.user == b.user && a.server == b.server; }

}  // namespace

pb::WACommon::MessageKey BuildMessageKey(const JID& chat, const std::optional<JID>& sender, std::string_view id,
                                         const JID& own, const std::optional<JID>& own_lid) {
  pb::WACommon::MessageKey key;
  key.set_remotejid(chat.String());
  key.set_id(std::string(id));
  bool from_me = true;
  if (sender && !sender->IsEmpty()) {
    from_me = sameUser(*sender, own) || (own_lid && sameUser(*sender, *own_lid));
  }
  key.set_fromme(from_me);
  // from_me can be false only when sender holds a value, so this dereference cannot meet an empty
  // optional.
  if (!from_me && chat.server != kMessengerServer) key.set_participant(sender->UserJID().String());
  return key;
}

}  // namespace corvane::e2ee
