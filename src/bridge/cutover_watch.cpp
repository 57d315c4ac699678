/*
 * Picks reports of a skipped cutover procedure out of the log and remembers them until someone
 * asks. A log sink reads each line, takes the OTID from its JSON and records it under the current
 * generation. rejected() then answers for a generation and OTID. Verdicts expire and are limited
 * in number; a mutex guards them, as writer and asker may be on different threads.
 */
#include "bridge/cutover_watch.h"

#include "core/json.h"

namespace corvane::bridge {

namespace {

constexpr int64_t kTTLNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(kCutoverVerdictTTL).count();

// The second element of "data" when the line is a skipped cutover procedure;
// "" otherwise.
std::string cutoverOTID(std::string_view line) {
  core::JsonReader r(line);
  if (r.BeginObject()) return {};
  std::string name, reference, otid;
  bool have_reference = false, have_otid = false;
  for (;;) {
    auto more = r.NextMember(name);
    if (!more.ok()) return {};
    if (!*more) break;
    if (name == "reference_name") {
      auto s = r.ReadString();
      if (!s.ok()) return {};
      reference = std::move(*s);
      have_reference = true;
    } else if (name == "data") {
      // A repeated "data" member starts afresh, so the last one counts.
      if (r.Peek() != core::JsonKind::kArray || r.BeginArray()) return {};
      otid.clear();
      have_otid = false;
      for (int i = 0;; ++i) {
        auto next = r.NextElement();
        if (!next.ok()) return {};
        if (!*next) break;
        // Index 1 is the OTID: ["a","42"] gives "42". Other elements still have to be read to move
        // the reader on.
        if (i == 1 && r.Peek() == core::JsonKind::kString) {
          auto s = r.ReadString();
          if (!s.ok()) return {};
          otid = std::move(*s);
          have_otid = true;
        } else if (!r.ReadRaw().ok()) {
          return {};
        }
      }
    } else if (!r.ReadRaw().ok()) {
      return {};
    }
  }
  // The reference is checked last because members may come in any order.
  if (!r.AtEnd() || !have_reference || reference != kCutoverProcedure || !have_otid) return {};
  return otid;
}

}  // namespace

CutoverRejectionWatch::CutoverRejectionWatch(std::shared_ptr<core::Clock> clock) : clock_(std::move(clock)) {}

void CutoverRejectionWatch::record(uint64_t generation, const std::string& otid) {
  if (generation == 0 || otid.empty()) return;
  std::lock_guard lk(mu_);
  const int64_t now = clock_->UnixNanos();
  // Expired entries go first so that they do not take up room under the limit.
  std::erase_if(seen_, [&](const auto& entry) { return now - entry.second > kTTLNanos; });
  // At the limit the new verdict is dropped and the older ones stay.
  if (seen_.size() >= kCutoverMaxVerdicts) return;
  seen_[Key(generation, otid)] = now;
}

// Asking consumes the verdict: a second call returns false unless it was recorded again. An
// expired one is removed too, but answers false.
bool CutoverRejectionWatch::rejected(uint64_t generation, const std::string& otid) {
  if (generation == 0 || otid.empty()) return false;
  std::lock_guard lk(mu_);
  auto it = seen_.find(Key(generation, otid));
  if (it == seen_.end()) return false;
  const int64_t at = it->second;
  seen_.erase(it);
  return clock_->UnixNanos() - at <= kTTLNanos;
}

void CutoverRejectionWatch::purgeGeneration(uint64_t generation) {
  if (generation == 0) return;
  std::lock_guard lk(mu_);
  std::erase_if(seen_, [&](const auto& entry) { return entry.first.first == generation; });
}

size_t CutoverRejectionWatch::Size() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

CutoverLogWatcher::CutoverLogWatcher(std::shared_ptr<core::LogSink> console,
                                     std::shared_ptr<CutoverRejectionWatch> watch,
                                     std::function<uint64_t()> current_generation)
    : console_(std::move(console)), watch_(std::move(watch)), current_generation_(std::move(current_generation)) {}

// The cheap substring test spares other lines the JSON parse. The console gets a fixed text, never
// the line itself, and unmatched lines are dropped.
void CutoverLogWatcher::Write(std::string_view line) {
  if (line.find(kCutoverProcedure) == std::string_view::npos) return;
  std::string otid = cutoverOTID(line);
  if (otid.empty()) return;
  uint64_t generation = current_generation_ ? current_generation_() : 0;
  if (generation == 0) return;
  watch_->record(generation, otid);
  if (console_) console_->Write(kCutoverConsoleLine);
}

// Replaces the default logger, so its lines now end in this sink.
void watchCutoverRejections(std::shared_ptr<core::LogSink> console, std::shared_ptr<CutoverRejectionWatch> watch,
                            std::function<uint64_t()> current_generation) {
  auto sink = std::make_shared<CutoverLogWatcher>(std::move(console), std::move(watch), std::move(current_generation));
  core::SetDefaultLogger(core::Logger(std::move(sink), core::LogLevel::kTrace, true));
}

}  // namespace corvane::bridge
