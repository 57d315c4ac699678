// The LightSpeed calls Meta sends for the world's changes: message inserts
// and upserts, message ranges, thread rows, the replacement of an optimistic
// message, edits, unsends, reactions, read marks, typing and sync
// transaction blocks. Each returns calls for testing::BuildLSPayload.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metasim/world.h"
#include "support/dgw/fake_ls_peer.h"
#include "support/lightspeed_payload.h"

namespace corvane::metasim {

using testing::LSCall;
using Calls = std::vector<LSCall>;

LSCall InsertMessageCall(const WorldMessage& m);
LSCall UpsertMessageCall(const WorldMessage& m);
LSCall ThreadCall(const WorldThread& t);
LSCall ReplaceOptimisticCall(const WorldMessage& m);
LSCall EditCall(const WorldMessage& m);
// The unsent message in place of the old one.
LSCall UnsendCall(const WorldMessage& m);
LSCall UpsertReactionCall(const WorldMessage& m, int64_t actor, const std::string& emoji, int64_t timestamp_ms);
LSCall DeleteReactionCall(const WorldMessage& m, int64_t actor);
// Another user read the thread.
LSCall ReadReceiptCall(int64_t thread, int64_t reader, int64_t watermark_ms, int64_t action_ms);
// The account's own read mark.
LSCall MarkThreadReadCall(int64_t thread, int64_t watermark_ms);
LSCall TypingCall(int64_t thread, int64_t sender, bool typing);

// A fetched page: its range, its messages as upserts with their reactions,
// and the thread row.
Calls PageCalls(const MessagePage& page, const WorldThread& thread);

// A sync transaction of `database` from `current` (none: a fresh sync) to
// `next`, with its closing block.
Calls SyncBlockCalls(int64_t database, const std::optional<std::string>& current, const std::string& next,
                     bool send_sync_params);

// The payload of `calls` with the procedures it calls. The calls are built
// by this tool, so failing to build them is a fault here; the payload then
// decodes into an empty table.
testsupport::LSAnswer AnswerOf(const Calls& calls);

}  // namespace corvane::metasim
