// The thread cache: the name and type of every thread the client has seen.
//
// Messages carry their thread's name and type from here. Entries are added
// or replaced, never removed, for the client's whole life, so they survive
// disconnects. Rows of the page's initial table and of pushed tables feed
// it.
//
// Thread-safety: all members are safe from any thread (one reader/writer
// lock; never held while calling out).
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "bridge/events.h"
#include "corvane/table/records_gen.h"

namespace corvane::bridge {

struct ThreadMeta {
  std::string name;
  int64_t type = 0;
};

// The thread record of a delete-then-insert thread row.
Thread threadFromRow(const table::LSDeleteThenInsertThread& row);

class ThreadCache {
 public:
  // Stores the record under its id; ignored for id 0.
  void cacheThread(const Thread& thread);
  // (name, type) of a cached thread, or ("", 0).
  ThreadMeta threadMeta(int64_t thread_key) const;
  std::optional<Thread> Get(int64_t thread_key) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, Thread> threads_;  // guarded by mu_
};

}  // namespace corvane::bridge
