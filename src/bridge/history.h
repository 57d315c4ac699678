// History reads: the collector behind readThreadHistory.
//
// A read goes backwards from now, one fetch task per page. The answer to a
// fetch can come back as the task's response table or as a table pushed on
// the socket, so the collector observes every table of its session (and
// the fetch results) and wakes the reader when a page of its thread has
// been taken in. The first stop reason set wins and never changes; the read
// is complete exactly when it stopped at the asked start time or at the
// start of the thread.
//
// Thread-safety: observe runs on the web client's event threads and on the
// request worker; one lock serialises it with await, finish and result. The
// wake queue holds one signal; a second wake while one is pending is
// dropped, which is harmless because the reader re-checks under the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bridge/api/regular.h"
#include "bridge/thread_cache.h"
#include "core/context.h"
#include "core/sync.h"
#include "corvane/table/table.h"

namespace corvane::bridge {

namespace history_stop {
inline constexpr std::string_view kExistingRange = "EXISTING_RANGE";
inline constexpr std::string_view kRangeInvalid = "RANGE_INVALID";
inline constexpr std::string_view kMessageCap = "MESSAGE_CAP";
inline constexpr std::string_view kNotLatest = "NOT_LATEST";
inline constexpr std::string_view kReachedSince = "REACHED_SINCE";
inline constexpr std::string_view kPageCap = "PAGE_CAP";
inline constexpr std::string_view kEndOfThread = "END_OF_THREAD";
inline constexpr std::string_view kTimeout = "TIMEOUT";
inline constexpr std::string_view kDisconnected = "DISCONNECTED";
inline constexpr std::string_view kRequestFailed = "REQUEST_FAILED";
}  // namespace history_stop

// A collector takes in at most this many distinct message ids.
inline constexpr size_t kHistoryHardCap = 500;

// Bounds of the history options.
inline constexpr int64_t kHistoryMaxAgeMs = 604'800'000;  // 7 days
inline constexpr int64_t kHistoryMaxMessages = 100;
inline constexpr int64_t kHistoryMaxPages = 3;
inline constexpr int64_t kHistoryMinTimeoutMs = 1000;
inline constexpr int64_t kHistoryMaxTimeoutMs = 10000;

// Whether the options are within their bounds at `now_ms`.
bool validHistoryOptions(const api::ReadThreadHistoryOptions& o, int64_t now_ms);

class historyCollector {
 public:
  struct Options {
    int64_t threadID = 0;
    int64_t sinceMs = 0;
    int64_t anchorMs = 0;
    int64_t maxMessages = 0;
    int64_t maxPages = 0;
    bool includeMessages = false;
    uint64_t session = 0;  // generation of the session the read belongs to
  };
  // The oldest accepted (timestamp, id): the reference of the next page.
  using Reference = std::pair<int64_t, std::string>;

  historyCollector(Options options, const ThreadCache& threads);

  uint64_t session() const { return opts_.session; }

  // Takes in a table when it is a page of this read.
  void observe(const table::LSTable* table);
  // Sets the stop reason unless one is set, and wakes the reader.
  void finish(std::string_view reason);
  // Waits until page `page` was accepted (its reference) or the read
  // finished (nullopt). When the context ends first, finishes with the
  // reason `reason_source` gives.
  std::optional<Reference> await(const core::Context& ctx, int64_t page,
                                 const std::function<std::string_view()>& reason_source);
  api::ReadThreadHistoryResult result() const;

 private:
  void stopLocked(std::string_view reason);
  // Takes in the table's page of this thread; true when the reader should
  // wake.
  bool takePageLocked(const table::LSTable& table);
  void wake();

  const Options opts_;
  const ThreadCache& threads_;
  core::SingleSlotQueue<bool> wake_;

  mutable std::mutex mu_;
  std::string stop_;  // guarded by mu_ (and everything below)
  int64_t pages_ = 0;
  bool first_has_more_after_ = false;
  int64_t newest_ms_ = 0;
  int64_t oldest_ms_ = 0;
  std::string oldest_id_;
  bool has_more_before_ = false;
  std::vector<Message> messages_;
  std::unordered_set<std::string> seen_;
};

}  // namespace corvane::bridge
