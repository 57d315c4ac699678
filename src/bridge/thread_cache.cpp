/*
 * Keeps a map of thread records by id behind a reader/writer lock, with lookups that return
 * copies, so no caller holds a reference into the map after the lock is released.
 */
#include "bridge/thread_cache.h"

#include <mutex>

namespace corvane::bridge {

Thread threadFromRow(const table::LSDeleteThenInsertThread& row) {
  Thread t;
  t.id = row.ThreadKey;
  t.type = row.ThreadType;
  t.name = row.ThreadName;
  t.lastActivityTimestampMs = row.LastActivityTimestampMs;
  t.snippet = row.Snippet;
  return t;
}

void ThreadCache::cacheThread(const Thread& thread) {
  if (thread.id == 0) return;
  std::unique_lock lk(mu_);
  // Replaces the whole record; fields of an older entry are not merged in.
  threads_[thread.id] = thread;
}

ThreadMeta ThreadCache::threadMeta(int64_t thread_key) const {
  std::shared_lock lk(mu_);
  auto it = threads_.find(thread_key);
  if (it == threads_.end()) return {};
  return {it->second.name, it->second.type};
}

std::optional<Thread> ThreadCache::Get(int64_t thread_key) const {
  std::shared_lock lk(mu_);
  auto it = threads_.find(thread_key);
  if (it == threads_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::bridge
