/*
 * Holds the threads and messages in memory and applies changes to them. Each thread keeps its
 * messages oldest first with rising timestamps; adding, seeding and paging all rely on that order.
 * A second index, `thread_of_`, leads from a message id to its thread, so whatever adds a message
 * must fill both. Changes run their checks before they touch anything, so a failed call leaves the
 * stored threads and messages as they were. There is no locking here; the caller has to serialise
 * access.
 */
#include "metasim/world.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace corvane::metasim {

using core::Error;
using core::Result;

namespace {

constexpr int64_t kSeedSpacingMs = 60000;

int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error noThread(int64_t key) { return Error::Format("metasim: no thread {}", key); }
Error noMessage(const std::string& id) { return Error::Format("metasim: no message {}", id); }

}  // namespace

// Without a clock function the system clock is used; passing one lets the caller control the
// timestamps.
World::World(std::function<int64_t()> now_ms) : now_ms_(now_ms ? std::move(now_ms) : systemNowMs) {}

int64_t World::NowMs() const { return now_ms_(); }

// Live and seeded messages in every thread draw from this one counter, so ids are unique across
// the whole world.
std::string World::nextID() { return fmt::format("mid.$metasim{}", next_message_++); }

// `thread_of_` has one entry per message, and unsending removes none, so unsent messages still use
// up room. Edits pass a count of 0, which leaves only the text length to matter in a full world.
Error World::checkRoom(size_t count, size_t bytes) const {
  if (thread_of_.size() + count > kMaxMessages) return Error::New("metasim: the world is full");
  if (bytes > kMaxTextBytes) return Error::New("metasim: text too long");
  return Error();
}

Result<WorldThread> World::AddThread(int64_t key, std::string name, int64_t type) {
  if (key <= 0) return Error::New("metasim: thread keys are positive");
  if (threads_.count(key)) return Error::Format("metasim: thread {} exists", key);
  if (threads_.size() >= kMaxThreads) return Error::New("metasim: the world is full");
  if (name.size() > kMaxTextBytes) return Error::New("metasim: text too long");
  WorldThread t;
  t.key = key;
  t.name = std::move(name);
  t.type = type;
  threads_[key] = t;
  return t;
}

Result<WorldMessage> World::AddMessage(int64_t thread, int64_t sender, std::string text, std::string otid) {
  auto it = threads_.find(thread);
  if (it == threads_.end()) return noThread(thread);
  CORVANE_RETURN_IF_ERROR(checkRoom(1, text.size()));
  WorldThread& t = it->second;
  WorldMessage m;
  m.id = nextID();
  // nextID has already moved the counter on, so the made-up otid is one ahead of the id:
  // "mid.$metasim5" goes with 7000000000000000006.
  m.otid = otid.empty() ? std::to_string(7000000000000000000LL + next_message_) : std::move(otid);
  m.thread = thread;
  m.sender = sender;
  // Timestamps rise strictly within a thread even when the clock stands still or steps back: with
  // the last message at 1000 and the clock at 1000, the new one gets 1001.
  m.timestamp_ms = std::max(now_ms_(), t.messages.empty() ? 1 : t.messages.back().timestamp_ms + 1);
  m.text = std::move(text);
  t.messages.push_back(m);
  thread_of_[m.id] = thread;
  return m;
}

Result<int64_t> World::SeedHistory(int64_t thread, int64_t count, int64_t sender) {
  auto it = threads_.find(thread);
  if (it == threads_.end()) return noThread(thread);
  if (count < 1 || count > kMaxSeed) return Error::Format("metasim: seed 1 to {} messages", kMaxSeed);
  CORVANE_RETURN_IF_ERROR(checkRoom(static_cast<size_t>(count), 0));
  WorldThread& t = it->second;
  int64_t oldest = t.messages.empty() ? now_ms_() : t.messages.front().timestamp_ms;
  // The earliest seeded message must still have a positive timestamp: 3 messages before 180001
  // start at 1 and fit, while before 180000 they would start at 0 and are refused.
  if (oldest - count * kSeedSpacingMs < 1) return Error::New("metasim: no room before the oldest message");
  std::vector<WorldMessage> older;
  // Counting down builds the batch oldest first. For a count of 3, "history 1" lies 180000 ms
  // before the oldest message and "history 3" 60000 ms before it. Their ids are newer than those
  // of messages already there, so id order is not time order.
  for (int64_t i = count; i >= 1; --i) {
    WorldMessage m;
    m.id = nextID();
    m.otid = std::to_string(7000000000000000000LL + next_message_);
    m.thread = thread;
    m.sender = sender;
    m.timestamp_ms = oldest - i * kSeedSpacingMs;
    m.text = fmt::format("history {}", count - i + 1);
    thread_of_[m.id] = thread;
    older.push_back(std::move(m));
  }
  t.messages.insert(t.messages.begin(), std::make_move_iterator(older.begin()), std::make_move_iterator(older.end()));
  return count;
}

// Looks up the thread, then scans its messages one by one. Indexing `threads_` creates no entry
// here, because ids are recorded only for threads that exist. The const Message relies on this
// when it casts const away.
WorldMessage* World::find(const std::string& id) {
  auto where = thread_of_.find(id);
  if (where == thread_of_.end()) return nullptr;
  for (WorldMessage& m : threads_[where->second].messages) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

const WorldMessage* World::Message(const std::string& id) const { return const_cast<World*>(this)->find(id); }

// Replaces the whole list; attachments set earlier are not kept.
Result<WorldMessage> World::Attach(const std::string& message_id, std::vector<WorldAttachment> attachments) {
  WorldMessage* m = find(message_id);
  if (!m) return core::Error::Format("metasim: no message {}", message_id);
  m->attachments = std::move(attachments);
  return *m;
}

Result<WorldMessage> World::Edit(const std::string& message_id, std::string text) {
  WorldMessage* m = find(message_id);
  if (!m) return noMessage(message_id);
  if (m->unsent) return Error::Format("metasim: message {} is unsent", message_id);
  CORVANE_RETURN_IF_ERROR(checkRoom(0, text.size()));
  m->text = std::move(text);
  ++m->edit_count;
  return *m;
}

// The message keeps its place, id and timestamp, so it still counts in pages. Later edits and
// reactions are refused, but unsending it again succeeds.
Result<WorldMessage> World::Unsend(const std::string& message_id) {
  WorldMessage* m = find(message_id);
  if (!m) return noMessage(message_id);
  m->unsent = true;
  m->text.clear();
  m->reactions.clear();
  return *m;
}

Result<WorldMessage> World::React(const std::string& message_id, int64_t actor, std::string emoji) {
  WorldMessage* m = find(message_id);
  if (!m) return noMessage(message_id);
  if (m->unsent) return Error::Format("metasim: message {} is unsent", message_id);
  // The limit counts bytes, not characters.
  if (emoji.size() > 64) return Error::New("metasim: reaction too long");
  if (emoji.empty()) {
    m->reactions.erase(actor);
  } else {
    m->reactions[actor] = std::move(emoji);
  }
  return *m;
}

Result<WorldThread> World::MarkRead(int64_t thread, int64_t watermark_ms) {
  auto it = threads_.find(thread);
  if (it == threads_.end()) return noThread(thread);
  WorldThread& t = it->second;
  if (watermark_ms == 0) watermark_ms = t.messages.empty() ? now_ms_() : t.messages.back().timestamp_ms;
  // The watermark never moves back: at 5000, marking 3000 leaves 5000.
  t.read_watermark_ms = std::max(t.read_watermark_ms, watermark_ms);
  return t;
}

// Takes up to `size` messages ending just before `end`. With 50 messages and a size of 20, a call
// without a reference returns indexes 30 to 49; passing the id of message 30 next returns 10 to
// 29.
Result<MessagePage> World::Page(int64_t thread, int64_t ref_ms, const std::string& ref_id, size_t size) const {
  auto it = threads_.find(thread);
  if (it == threads_.end()) return noThread(thread);
  const auto& all = it->second.messages;
  // `end` is one past the newest message of the page.
  size_t end = 0;
  auto by_id = std::find_if(all.begin(), all.end(), [&](const WorldMessage& m) { return m.id == ref_id; });
  // A known id wins over `ref_ms`, and its own message is left out, so successive pages do not
  // overlap. An unknown id falls through to the time reference.
  if (!ref_id.empty() && by_id != all.end()) {
    end = static_cast<size_t>(by_id - all.begin());
  } else if (ref_ms <= 0) {
    // No reference: the newest page, even messages stamped a moment ahead
    // of the clock.
    end = all.size();
    // Only an empty page uses this value, as both of its timestamp bounds.
    ref_ms = now_ms_();
  } else {
    while (end < all.size() && all[end].timestamp_ms <= ref_ms) ++end;
  }
  // Compared first because the unsigned subtraction would wrap when fewer than `size` messages are
  // left.
  size_t begin = end > size ? end - size : 0;
  MessagePage p;
  p.thread = thread;
  p.messages.assign(all.begin() + static_cast<std::ptrdiff_t>(begin), all.begin() + static_cast<std::ptrdiff_t>(end));
  p.has_more_before = begin > 0;
  p.has_more_after = end < all.size();
  p.min_timestamp_ms = p.messages.empty() ? ref_ms : p.messages.front().timestamp_ms;
  p.max_timestamp_ms = p.messages.empty() ? ref_ms : p.messages.back().timestamp_ms;
  return p;
}

// The pointer leads into the stored thread, so later changes show through it; Threads() returns
// copies instead.
const WorldThread* World::Thread(int64_t key) const {
  auto it = threads_.find(key);
  return it == threads_.end() ? nullptr : &it->second;
}

std::vector<WorldThread> World::Threads() const {
  std::vector<WorldThread> out;
  out.reserve(threads_.size());
  for (const auto& [k, t] : threads_) out.push_back(t);
  return out;
}

}  // namespace corvane::metasim
