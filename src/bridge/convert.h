// Message conversion: a wrapped LightSpeed message (its row with the
// blob, sticker and XMA rows gathered by the table's message wrapping)
// becomes the message record the host receives.
//
// Conversion never fails: unreadable numbers become 0 or drop a single
// mention, missing rows give missing members.
//
// Thread-safety: pure functions; the thread cache they read is itself safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/events.h"
#include "bridge/thread_cache.h"
#include "corvane/table/table.h"

namespace corvane::bridge {

// Sticker ids that stand for the platform's "like" thumbs-up.
inline constexpr int64_t kLikeStickerIds[] = {369239263222822, 369239343222814, 369239383222810};

// A decimal integer with an optional sign, nothing else; false (and `out`
// unspecified) otherwise.
bool parseInt64(std::string_view s, int64_t& out);

Message convertWrappedMessage(const table::WrappedMessage& wrapped, const ThreadCache& threads);

Attachment convertBlobAttachment(const table::LSInsertBlobAttachment& blob);

// The four inputs are the comma-separated lists of a message row.
std::vector<Mention> parseMentionsWithTypes(std::string_view offsets, std::string_view lengths, std::string_view ids,
                                            std::string_view types);

// The target of the platform's outbound link shim (".../l.php?u=..."), or
// the input unchanged.
std::string extractURLFromLPHP(std::string_view url);

}  // namespace corvane::bridge
