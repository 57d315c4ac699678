// Decrypted Messenger messages of the E2EE channel to host records.
//
// The message schemas are read as the peer writes them: the consumer
// application (text, media, location, links, reactions, edits, revokes),
// Messenger's extended content (link cards), the media transports nested
// in SubProtocol bytes, and the envelope's quoted message. Nothing here
// fails: absent members give empty values, a transport that does not
// decode leaves its attachment with its type (and a document's file name)
// only, an unreadable number gives 0 or skips one mention.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/events.h"
#include "e2ee/client/events.h"

namespace corvane::bridge {

namespace pb = e2ee::pb;
using e2ee::client::MessengerMessage;

// The ExtendedContentMessage type of live location sharing, which the
// bridge drops.
inline constexpr int kLocationSharingTargetType = 2003;

struct E2EEEditInfo {
  std::string MessageID;
  std::string NewText;
};

// The user part of a JID read as a signed decimal number; 0 when empty or
// not a number.
int64_t e2eeUserNumber(const e2ee::JID& jid);

std::optional<E2EEMessage> extractE2EEMessage(const MessengerMessage& msg, int64_t senderID);

std::string extractE2EEText(const MessengerMessage& msg);
// Empty when the text mentions nobody.
std::vector<Mention> extractE2EEMentions(const pb::WACommon::MessageText& text);
std::optional<ReplyTo> extractE2EEReplyTo(const MessengerMessage& msg);

bool isE2EEReactionMessage(const MessengerMessage& msg);
std::string extractE2EEReaction(const MessengerMessage& msg);
std::string extractE2EEReactionMessageID(const MessengerMessage& msg);

bool isE2EEEditMessage(const MessengerMessage& msg);
E2EEEditInfo extractE2EEEditInfo(const MessengerMessage& msg);

bool isE2EERevokeMessage(const MessengerMessage& msg);
std::string extractE2EERevokedMessageID(const MessengerMessage& msg);

Attachment extractE2EEImageAttachment(const pb::ConsumerApplication::ImageMessage& m);
Attachment extractE2EEVideoAttachment(const pb::ConsumerApplication::VideoMessage& m);
Attachment extractE2EEAudioAttachment(const pb::ConsumerApplication::AudioMessage& m);
Attachment extractE2EEDocumentAttachment(const pb::ConsumerApplication::DocumentMessage& m);
Attachment extractE2EEStickerAttachment(const pb::ConsumerApplication::StickerMessage& m);
std::optional<Attachment> extractArmadilloLinkAttachment(const pb::WAArmadilloXMA::ExtendedContentMessage& m);

}  // namespace corvane::bridge
