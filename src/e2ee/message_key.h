// The key that names one message of a chat (WACommon.MessageKey), as
// reactions, edits and revokes carry it.
//
// Thread-safety: pure function.
#pragma once

#include <optional>
#include <string_view>

#include "e2ee/jid.h"
#include "e2ee/proto/wa_common.pb.h"

namespace corvane::e2ee {

// The key of message `id` in `chat`. `sender` is the message's sender, or
// none for our own message. `own` is this account's user (and `own_lid`
// its LID user, when it has one).
//
// remoteJID = the chat's text form; ID = `id`; fromMe = true unless a
// sender is given whose user part differs from both own users (user and
// server compared); participant = never on the Messenger server, and on
// other servers (groups) the sender's user JID when the message is not
// from us.
pb::WACommon::MessageKey BuildMessageKey(const JID& chat, const std::optional<JID>& sender, std::string_view id,
                                         const JID& own, const std::optional<JID>& own_lid = std::nullopt);

}  // namespace corvane::e2ee
