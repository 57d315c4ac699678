/*
 * Reads a thread's history backwards page by page, and runs single fetches for the host.
 * ReadThreadHistory registers a collector for the thread, sends a fetch, then blocks in await
 * until that page is counted or the read has stopped; the reference it gets back starts the next
 * fetch. Pages reach the collector from the fetch's own response or through feedHistoryCollectors.
 * mu_ guards a collector's progress and history_mu_ the map of running reads, and neither is taken
 * while the other is held.
 */
#include "bridge/history.h"

#include <algorithm>

#include "bridge/client.h"
#include "bridge/convert.h"

namespace corvane::bridge {

using core::Error;

// All bounds are inclusive. With now_ms at 1,700,000,000,000 the oldest sinceMs accepted is
// 1,699,395,200,000, exactly kHistoryMaxAgeMs earlier; a start in the future is refused.
bool validHistoryOptions(const api::ReadThreadHistoryOptions& o, int64_t now_ms) {
  return o.threadId > 0 && o.sinceMs > 0 && o.sinceMs <= now_ms && o.sinceMs >= now_ms - kHistoryMaxAgeMs &&
         o.maxMessages >= 1 && o.maxMessages <= kHistoryMaxMessages && o.maxPages >= 1 &&
         o.maxPages <= kHistoryMaxPages && o.timeoutMs >= kHistoryMinTimeoutMs && o.timeoutMs <= kHistoryMaxTimeoutMs;
}

// ---- the collector -------------------------------------------------------------

historyCollector::historyCollector(Options options, const ThreadCache& threads)
    : opts_(std::move(options)), threads_(threads) {}

void historyCollector::wake() { (void)wake_.TryPush(true); }

// The caller holds mu_. An empty stop_ means the read is still running, so a reason must not be
// empty.
void historyCollector::stopLocked(std::string_view reason) {
  if (stop_.empty()) stop_ = std::string(reason);
}

void historyCollector::finish(std::string_view reason) {
  {
    std::lock_guard lk(mu_);
    stopLocked(reason);
  }
  // Called after the lock is released, so the woken reader does not run straight into a held mu_.
  wake();
}

void historyCollector::observe(const table::LSTable* table) {
  bool woke = false;
  {
    std::lock_guard lk(mu_);
    // Once a reason is set, later tables are ignored, so the totals that result reports no longer
    // change.
    if (!table || !stop_.empty()) return;
    // Such a row for this thread ends the read at once, and a page in the same table is not taken
    // in.
    for (const auto& row : table->LSUpdateExistingMessageRange) {
      if (row && row->ThreadKey == opts_.threadID) {
        stopLocked(history_stop::kExistingRange);
        woke = true;
        break;
      }
    }
    if (!woke) woke = takePageLocked(*table);
  }
  if (woke) wake();
}

// Checks the whole page before changing any progress, so a bad page leaves the totals as they
// were. The caller holds mu_ and has checked that stop_ is empty. False means that the table
// brought nothing new for this read.
bool historyCollector::takePageLocked(const table::LSTable& table) {
  table::WrappedMessages wrapped = table::WrapMessages(table);
  auto it = wrapped.Upserts.find(opts_.threadID);
  if (it == wrapped.Upserts.end() || !it->second || !it->second->Range) return false;
  const table::UpsertMessages& group = *it->second;
  const table::LSInsertNewMessageRange& range = *group.Range;

  // An empty page may lack a MinMessageId, but a page with messages needs one, as it becomes part
  // of the next reference. One message without an id or outside the range spoils the whole page:
  // with a range of 100 to 200, a message at 201 is enough.
  bool valid = range.MinTimestampMs > 0 && range.MaxTimestampMs >= range.MinTimestampMs &&
               (group.Messages.empty() || !range.MinMessageId.empty());
  for (const auto& w : group.Messages) {
    if (!valid) break;
    const table::LSInsertMessage* m = w ? w->LSInsertMessage.get() : nullptr;
    valid = m && !m->MessageId.empty() && m->TimestampMs >= range.MinTimestampMs &&
            m->TimestampMs <= range.MaxTimestampMs;
  }
  if (!valid) {
    stopLocked(history_stop::kRangeInvalid);
    return true;
  }

  // Only the newest page can tell where the read began, so these two values are set once and later
  // pages leave them alone.
  if (pages_ == 0) {
    first_has_more_after_ = range.HasMoreAfter;
    newest_ms_ = range.MaxTimestampMs;
  } else {
    // A repeat of the page already taken in, or a page not older than it.
    if (range.MinTimestampMs == oldest_ms_ && range.MinMessageId == oldest_id_) return false;
    if (oldest_ms_ < range.MaxTimestampMsTemplate) return false;
  }
  // Reached only by a page that was accepted, so a repeated page neither counts towards maxPages
  // nor satisfies await.
  ++pages_;
  oldest_ms_ = range.MinTimestampMs;
  oldest_id_ = range.MinMessageId;
  has_more_before_ = range.HasMoreBefore;

  for (const auto& w : group.Messages) {
    const table::LSInsertMessage& m = *w->LSInsertMessage;
    // Neighbouring pages may share messages; an id counts once however often it comes.
    if (seen_.contains(m.MessageId)) continue;
    if (seen_.size() >= kHistoryHardCap) {
      stopLocked(history_stop::kMessageCap);
      return true;
    }
    seen_.insert(m.MessageId);
    // Without includeMessages the ids are still counted, so the caps and messageCount work the
    // same.
    if (opts_.includeMessages) messages_.push_back(convertWrappedMessage(*w, threads_));
  }

  // The order decides which reason is reported. A first page with newer messages after it ends the
  // read whatever else holds, and reaching sinceMs outranks the caps: with sinceMs 1000 and
  // oldest_ms_ 900 the read is complete even if maxMessages was reached too.
  if (first_has_more_after_) {
    stopLocked(history_stop::kNotLatest);
  } else if (opts_.sinceMs >= oldest_ms_) {
    stopLocked(history_stop::kReachedSince);
  } else if (has_more_before_) {
    // Tested after the whole page is in, so the result can exceed the limit: with maxMessages 20,
    // a first page of 30 messages returns all 30.
    if (static_cast<int64_t>(seen_.size()) >= opts_.maxMessages) {
      stopLocked(history_stop::kMessageCap);
    } else if (pages_ >= opts_.maxPages) {
      stopLocked(history_stop::kPageCap);
    }
  } else {
    stopLocked(history_stop::kEndOfThread);
  }
  return true;
}

std::optional<historyCollector::Reference> historyCollector::await(
    const core::Context& ctx, int64_t page, const std::function<std::string_view()>& reason_source) {
  while (true) {
    {
      std::lock_guard lk(mu_);
      // Tested before the page count: the last page both counts and sets a reason, and must not
      // lead to another fetch.
      if (!stop_.empty()) return std::nullopt;
      if (pages_ >= page) return Reference{oldest_ms_, oldest_id_};
    }
    // A signal may be left over from an earlier page, so waking proves nothing and the loop checks
    // again.
    auto woken = wake_.Pop(ctx);
    if (!woken.ok()) {
      finish(reason_source());
      return std::nullopt;
    }
  }
}

api::ReadThreadHistoryResult historyCollector::result() const {
  std::lock_guard lk(mu_);
  api::ReadThreadHistoryResult r;
  r.messages = messages_;
  // Pages were collected newest first, and the result is oldest first. Messages (100, "b"), (100,
  // "a") and (90, "c") come out as c, a, b. Messages older than sinceMs on the last page are kept.
  std::stable_sort(r.messages.begin(), r.messages.end(), [](const Message& a, const Message& b) {
    if (a.timestampMs != b.timestampMs) return a.timestampMs < b.timestampMs;
    return a.id < b.id;
  });
  api::HistoryCoverage& c = r.coverage;
  c.stop = stop_;
  c.complete = stop_ == history_stop::kReachedSince || stop_ == history_stop::kEndOfThread;
  c.oldestMs = oldest_ms_;
  c.newestMs = newest_ms_;
  c.hasMoreBefore = has_more_before_;
  c.firstHasMoreAfter = first_has_more_after_;
  c.anchorMs = opts_.anchorMs;
  c.pages = pages_;
  c.messageCount = static_cast<int64_t>(seen_.size());
  return r;
}

// ---- client operations ---------------------------------------------------------

socket::FetchMessagesTask Client::fetchTask(int64_t threadId, int64_t referenceTimestampMs,
                                            const std::string& referenceMessageId) const {
  socket::FetchMessagesTask task;
  task.thread_key = threadId;
  task.direction = 0;
  task.reference_timestamp_ms = referenceTimestampMs;
  task.reference_message_id = referenceMessageId;
  task.sync_group = 1;
  // Read each time a task is built, so each fetch carries the cursor applied by then.
  task.cursor = web_->LastAppliedCursor(1);
  return task;
}

core::Result<std::shared_ptr<table::LSTable>> Client::executeHistoryFetch(const core::Context& ctx, int64_t threadId,
                                                                          int64_t referenceTimestampMs,
                                                                          const std::string& referenceMessageId) {
  socket::FetchMessagesTask task = fetchTask(threadId, referenceTimestampMs, referenceMessageId);
  return web_->ExecuteTasks(ctx, {&task});
}

core::Result<api::FetchMessagesResult> Client::FetchMessages(const api::FetchMessagesOptions& options) {
  auto session = activeSession();
  if (!session) return Error::New("client not connected");
  socket::FetchMessagesTask task = fetchTask(options.threadId, options.referenceTimestampMs, options.referenceMessageId);
  auto table = web_->ExecuteTasks(session->ctx, {&task});
  if (!table.ok()) return table.error();
  api::FetchMessagesResult r;
  r.cursor = task.cursor;
  // A fetch can succeed without a table; then nothing is counted or handled.
  if (*table) {
    const table::LSTable& t = **table;
    r.upsertMessages = static_cast<int64_t>(t.LSUpsertMessage.size());
    r.insertMessages = static_cast<int64_t>(t.LSInsertMessage.size());
    r.newRanges = static_cast<int64_t>(t.LSInsertNewMessageRange.size());
    r.upsertThreads = static_cast<int64_t>(t.LSDeleteThenInsertThread.size());
    handleTable(session, t);
  }
  return r;
}

void Client::feedHistoryCollectors(const std::shared_ptr<clientSession>& session, const table::LSTable& table) {
  if (!session) return;
  // Copied under the lock and observed after it. The shared pointers keep a collector alive even
  // if its read ends and removes it from the map meanwhile.
  std::vector<std::shared_ptr<historyCollector>> running;
  {
    std::lock_guard lk(history_mu_);
    for (const auto& [thread, collector] : history_collectors_) {
      if (collector->session() == session->generation) running.push_back(collector);
    }
  }
  for (const auto& c : running) c->observe(&table);
}

core::Result<api::ReadThreadHistoryResult> Client::ReadThreadHistory(const api::ReadThreadHistoryOptions& options) {
  const int64_t now = clock_->UnixMillis();
  if (!validHistoryOptions(options, now)) return Error::New("invalid history request");
  auto session = activeSession();
  if (!session) return Error::New("client not connected");
  if (!historyFetch) return Error::New("history provider unavailable");

  auto collector = std::make_shared<historyCollector>(
      historyCollector::Options{options.threadId, options.sinceMs, now, options.maxMessages, options.maxPages,
                                options.includeMessages, session->generation},
      threads_);
  {
    std::lock_guard lk(history_mu_);
    // The map entry reserves the thread: a second read of it is refused before it sends anything.
    if (!history_collectors_.emplace(options.threadId, collector).second) {
      return Error::New("history read already running for this thread");
    }
  }
  auto [tctx, tcancel] = core::Context::WithTimeout(session->ctx, std::chrono::milliseconds(options.timeoutMs));
  auto reason = [&, tctx = tctx]() -> std::string_view {
    // Asked first because tctx derives from the session's context and ends with it, so a
    // disconnect would otherwise be reported as a failed request.
    if (session->ctx.Done()) return history_stop::kDisconnected;
    if (core::Is(tctx.Err(), core::DeadlineExceeded())) return history_stop::kTimeout;
    return history_stop::kRequestFailed;
  };

  // Page 1 starts at the present with no message id; later references come from the collector.
  historyCollector::Reference reference{now, ""};
  for (int64_t page = 1;; ++page) {
    auto table = historyFetch(tctx, options.threadId, reference.first, reference.second);
    if (!table.ok()) {
      collector->finish(tctx.Done() ? reason() : history_stop::kRequestFailed);
      break;
    }
    // Threads are cached before the page is observed, because converting its messages uses the
    // cache. Without a table here the reader simply waits for a pushed one.
    if (*table) {
      for (const auto& row : (*table)->LSDeleteThenInsertThread) {
        if (row) threads_.cacheThread(threadFromRow(*row));
      }
      collector->observe(table->get());
    }
    auto next = collector->await(tctx, page, reason);
    if (!next) break;
    reference = std::move(*next);
  }

  // The loop ends only after a stop reason is set, so this copy is final even though tables can
  // still arrive until the entry is erased.
  api::ReadThreadHistoryResult result = collector->result();
  tcancel();
  {
    std::lock_guard lk(history_mu_);
    history_collectors_.erase(options.threadId);
  }
  return result;
}

}  // namespace corvane::bridge
