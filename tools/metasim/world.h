// The simulator's world: the account's threads and their messages, with
// reactions, edits, unsends and read marks, and the pages a message fetch
// reads from it.
//
// Timestamps come from a clock given at construction; every new message
// gets a timestamp later than the newest one of its thread, so a thread's
// messages stay in timestamp order (oldest first). Seeded history goes
// before the oldest message.
//
// The world is bounded: at most kMaxThreads threads, kMaxMessages messages
// in all and kMaxTextBytes per text; operations past a bound fail.
//
// Thread-safety: none; the simulator guards its world with a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/result.h"

namespace corvane::metasim {

// A media attachment of a message, as its blob row carries it.
struct WorldAttachment {
  std::string fbid;
  int64_t type = 2;  // the blob row's attachment type (2: image)
  std::string preview_url;
  std::string mime_type;
  std::string filename;
};

struct WorldMessage {
  std::string id;
  std::string otid;
  int64_t thread = 0;
  int64_t sender = 0;
  int64_t timestamp_ms = 0;
  std::string text;
  int64_t edit_count = 0;
  bool unsent = false;
  std::map<int64_t, std::string> reactions;  // actor -> emoji
  std::vector<WorldAttachment> attachments;
};

// Thread types as the thread rows carry them.
inline constexpr int64_t kOneToOne = 1;
inline constexpr int64_t kGroup = 2;

struct WorldThread {
  int64_t key = 0;
  std::string name;
  int64_t type = kOneToOne;
  // The account's own read mark.
  int64_t read_watermark_ms = 0;
  std::vector<WorldMessage> messages;  // oldest first
};

// One page of a message fetch: the newest messages older than the
// reference, and whether the thread holds more on either side.
struct MessagePage {
  int64_t thread = 0;
  std::vector<WorldMessage> messages;  // oldest first
  bool has_more_before = false;
  bool has_more_after = false;
  // The page's bounds; for an empty page both are the reference time.
  int64_t min_timestamp_ms = 0;
  int64_t max_timestamp_ms = 0;
};

inline constexpr size_t kMaxThreads = 10000;
inline constexpr size_t kMaxMessages = 100000;
inline constexpr size_t kMaxTextBytes = 65536;
// Messages one SeedHistory call may add.
inline constexpr int64_t kMaxSeed = 1000;

class World {
 public:
  // `now_ms`: Unix milliseconds; the system clock when empty.
  explicit World(std::function<int64_t()> now_ms = {});

  int64_t NowMs() const;

  // Adds a thread; fails when the key is not positive or already taken.
  core::Result<WorldThread> AddThread(int64_t key, std::string name, int64_t type);
  // A message at the end of the thread. An empty `otid` gets one made up.
  core::Result<WorldMessage> AddMessage(int64_t thread, int64_t sender, std::string text, std::string otid = "");
  // `count` messages from `sender` before the thread's oldest one, a minute
  // apart, the oldest first; returns how many were added.
  core::Result<int64_t> SeedHistory(int64_t thread, int64_t count, int64_t sender);
  // Replaces the text and counts the edit; unsent messages cannot change.
  core::Result<WorldMessage> Edit(const std::string& message_id, std::string text);
  core::Result<WorldMessage> Attach(const std::string& message_id, std::vector<WorldAttachment> attachments);
  // Marks the message unsent and clears its text and reactions.
  core::Result<WorldMessage> Unsend(const std::string& message_id);
  // Sets the actor's reaction; an empty emoji removes it.
  core::Result<WorldMessage> React(const std::string& message_id, int64_t actor, std::string emoji);
  // Moves the account's read mark of the thread (never backwards); 0 marks
  // up to the newest message.
  core::Result<WorldThread> MarkRead(int64_t thread, int64_t watermark_ms);

  // The newest `size` messages before the reference: before the message
  // `ref_id` when the thread holds it, else at or before `ref_ms` (0: the
  // newest messages).
  core::Result<MessagePage> Page(int64_t thread, int64_t ref_ms, const std::string& ref_id, size_t size) const;

  const WorldThread* Thread(int64_t key) const;
  const WorldMessage* Message(const std::string& id) const;
  std::vector<WorldThread> Threads() const;

 private:
  WorldMessage* find(const std::string& id);
  core::Error checkRoom(size_t texts, size_t bytes) const;
  std::string nextID();

  std::function<int64_t()> now_ms_;
  std::map<int64_t, WorldThread> threads_;
  std::map<std::string, int64_t> thread_of_;  // message id -> thread key
  int64_t next_message_ = 1;
};

}  // namespace corvane::metasim
