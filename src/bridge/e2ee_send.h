// Sending on the E2EE channel: the pieces that do not need the client.
//
// The JID parser of every E2EE send, the test for a missing send
// acknowledgement, and the application messages of text, reactions, edits
// and unsends. The client's operations (sendE2EEMessage, ensureE2EEDMCtx,
// SendE2EEReaction, EditE2EEMessage, UnsendE2EEMessage, SendE2EETyping,
// executeE2EESend) are defined in e2ee_send.cpp; see client.h.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "e2ee/jid.h"
#include "e2ee/proto/consumer_application.pb.h"
#include "e2ee/proto/message_application.pb.h"
#include "e2ee/proto/wa_common.pb.h"

namespace corvane::bridge {

// How long an E2EE text or image send may take, thread creation and
// upload included.
inline constexpr int64_t kE2EESendTimeoutSeconds = 30;

// The thread type and folder of a one-to-one E2EE Messenger thread.
inline constexpr int64_t kE2EEThreadType = 15;

// A chat or sender JID as the host gives it. The empty text is the empty
// JID (no error); anything else goes through e2ee::ParseJID, whose error is
// returned as it is; a JID without a user part is refused with a message
// that shows the expected form.
core::Result<e2ee::JID> parseJID(std::string_view text);

// True when the error is the library's missing send acknowledgement: its
// text, in lower case, holds "timed out waiting for message send response".
bool isE2EESendResponseTimeout(const core::Error& err);

// The text message: payload.content.messageText.
e2ee::pb::ConsumerApplication buildE2EETextMessage(const std::string& text);

// The envelope metadata of a reply: quotedMessage with stanzaID and, when
// given, participant. None when `replyToId` is empty.
std::optional<e2ee::pb::MessageApplication::Metadata> buildE2EEReplyMetadata(const std::string& replyToId,
                                                                            const std::string& replyToSenderJid);

// payload.content.reactionMessage with the key and the emoji.
e2ee::pb::ConsumerApplication buildE2EEReaction(const e2ee::pb::WACommon::MessageKey& key, const std::string& emoji);

// payload.content.editMessage with the key, the new text and its time.
e2ee::pb::ConsumerApplication buildE2EEEdit(const e2ee::pb::WACommon::MessageKey& key, const std::string& newText,
                                            int64_t timestampMs);

// payload.applicationData.revoke with the key.
e2ee::pb::ConsumerApplication buildE2EERevoke(const e2ee::pb::WACommon::MessageKey& key);

}  // namespace corvane::bridge
