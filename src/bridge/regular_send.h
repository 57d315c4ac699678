// Sending on the regular channel: the pieces of a message task that do not
// need the client.
//
// The client's operations (SendMessage, SendReaction, EditMessage,
// UnsendMessage, SendTypingIndicator, MarkRead, performRegularSend,
// nextOTID) are defined in regular_send.cpp; see client.h.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "bridge/api/regular.h"
#include "corvane/socket/tasks.h"

namespace corvane::bridge {

// The thread source type and send attribution of every regular send.
inline constexpr int64_t kThreadSourceType = 65537;

// Send types of a message task.
inline constexpr int64_t kSendTypeText = 1;
inline constexpr int64_t kSendTypeSticker = 2;
inline constexpr int64_t kSendTypeMedia = 3;
inline constexpr int64_t kSendTypeLink = 7;

// Comma-separated ids, offsets and lengths, one "p" type per id. Offsets
// and lengths missing at an id's position are left out, so those lists may
// be shorter.
socket::MentionData buildMentionData(const std::vector<int64_t>& ids, const std::vector<int64_t>& offsets,
                                     const std::vector<int64_t>& lengths);

// The message task of `options` with its OTID.
socket::SendMessageTask buildSendMessageTask(const api::SendMessageOptions& options, int64_t otid);

}  // namespace corvane::bridge
