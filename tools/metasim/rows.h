// The LightSpeed calls Meta sends for the world's changes: message inserts
// and upserts, message ranges, thread rows, the replacement of an optimistic
// message, edits, unsends, reactions, read marks, typing and sync
// transaction blocks.
//
// Each call carries its arguments by position. The positions come from this
// file's own description of every procedure (rows.cpp), kept apart from the
// client's record descriptions, so a column the client reads from the wrong
// position shows up as a wrong value instead of passing on both sides.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metasim/world.h"
#include "support/dgw/fake_ls_peer.h"

namespace corvane::metasim {

// One stored-procedure call: its name and its arguments by position, each
// a LightSpeed step value (wire::I64, wire::Text, wire::Bool, null).
struct Call {
  std::string procedure;
  std::vector<std::string> args;
};
using Calls = std::vector<Call>;

// A procedure's columns: the position of each argument the simulator
// fills, and how many positions the record reads (the rest travel as null).
struct Procedure {
  const char* name;
  int width;
  std::vector<std::pair<std::string, int>> columns;
};
// The description of `name`; null when the simulator does not send it.
const Procedure* FindProcedure(const std::string& name);

Call InsertMessageCall(const WorldMessage& m);
// The blob attachment rows of a message (none without attachments).
Calls AttachmentCalls(const WorldMessage& m);
Call UpsertMessageCall(const WorldMessage& m);
Call ThreadCall(const WorldThread& t);
Call ReplaceOptimisticCall(const WorldMessage& m);
Call EditCall(const WorldMessage& m);
// The unsent message in place of the old one.
Call UnsendCall(const WorldMessage& m);
Call UpsertReactionCall(const WorldMessage& m, int64_t actor, const std::string& emoji, int64_t timestamp_ms);
Call DeleteReactionCall(const WorldMessage& m, int64_t actor);
// Another user read the thread.
Call ReadReceiptCall(int64_t thread, int64_t reader, int64_t watermark_ms, int64_t action_ms);
// The account's own read mark.
Call MarkThreadReadCall(int64_t thread, int64_t watermark_ms);
Call TypingCall(int64_t thread, int64_t sender, bool typing);

// A fetched page: its range, its messages as upserts with their reactions,
// and the thread row.
Calls PageCalls(const MessagePage& page, const WorldThread& thread);

// A sync transaction of `database` from `current` (none: a fresh sync) to
// `next`, with its closing block.
Calls SyncBlockCalls(int64_t database, const std::optional<std::string>& current, const std::string& next,
                     bool send_sync_params);

// The LightSpeed payload of `calls` ({"name":null,"step":[1,[5,...],...]})
// with the procedures it calls, in first-call order.
testsupport::LSAnswer AnswerOf(const Calls& calls);

}  // namespace corvane::metasim
