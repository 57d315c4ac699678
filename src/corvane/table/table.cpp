/*
 * Turns a decoded table into the forms its users need: lookups by name, JSON text, and messages
 * joined with their attachments and reactions. Two indexes are built from TableLists() on first
 * use, and SPToDepMap filters a payload's procedure names through one of them. WrapMessages
 * performs the join in passes over the row lists, linked by a map of thread keys and a map of
 * message ids; later passes look up what earlier ones stored, so their order matters.
 */
#include "corvane/table/table.h"

#include <charconv>
#include <unordered_map>

#include "core/json.h"
#include "core/json_record.h"

namespace corvane::table {

const ListDesc* FindTableList(std::string_view name) {
  // Built once, under the language's thread-safe static initialisation, and never freed, so
  // lookups still work while other statics are being destroyed. Keys and pointers refer into
  // TableLists(), which must therefore not change afterwards.
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const ListDesc*>();
    for (const ListDesc& l : TableLists()) m->emplace(l.name, &l);
    return m;
  }();
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

const DependencyMap& StoredProcedureMap() {
  static const DependencyMap* map = [] {
    auto* m = new DependencyMap();
    for (const ListDesc& l : TableLists()) {
      // Lists that no stored procedure fills have an empty name here and must not become an entry.
      // If two lists named the same procedure, emplace would keep the first.
      if (!l.procedure.empty()) m->emplace(std::string(l.procedure), std::string(l.name));
    }
    return m;
  }();
  return *map;
}

DependencyMap SPToDepMap(const std::vector<std::string>& procedures, const core::Logger& logger) {
  const DependencyMap& known = StoredProcedureMap();
  DependencyMap out;
  for (const std::string& name : procedures) {
    auto it = known.find(name);
    if (it == known.end()) {
      logger.Warn().Str("dependency", name).Msg("Unknown dependency in sp");
      continue;
    }
    // A procedure listed twice yields one entry, since emplace ignores a key already present.
    out.emplace(it->first, it->second);
  }
  return out;
}

std::vector<std::string_view> NonNilFields(const LSTable* table) {
  if (!table) return {};
  return table->NonNilFields();
}

std::string TableToJson(const LSTable& table) {
  std::string out;
  core::JsonWriter w(out);
  table.WriteJson(w);
  return out;
}

bool LSTable::JsonExceedsLimit(int64_t& budget, int depth) const {
  if (depth > core::kJsonEstimateMaxDepth) return true;
  std::string out;
  core::JsonWriter w(out);
  // The size is measured by writing the table out in full and charging the exact byte count to the
  // budget.
  WriteJson(w);
  return core::JsonCharge(budget, static_cast<int64_t>(out.size()));
}

// OtherUserId wins when set. Otherwise ResultId is read as a decimal id, but only for the thread
// types listed; 0 means no id.
int64_t LSInsertSearchResult::GetFBID() const {
  if (OtherUserId != 0) return OtherUserId;
  switch (ThreadType) {
    case 1: case 7: case 10: case 13: case 15: case 201: {
      int64_t id = 0;
      const char* b = ResultId.data();
      const char* e = b + ResultId.size();
      auto [p, ec] = std::from_chars(b, e, id);
      // The whole text must be a number that fits int64_t: "123" gives 123, while "123a", an empty
      // string or an overflowing value gives 0.
      if (ec != std::errc() || p != e) return 0;
      return id;
    }
    default:
      return 0;
  }
}

std::string LSIssueNewTask::GetLabel() const { return std::to_string(Context); }

core::Result<std::string> LSIssueNewTask::PayloadJSON() const {
  if (core::Error e = core::ValidateJson(TaskValue)) return e;
  // Compact: drop white space outside strings. The text is valid JSON, so
  // a quote outside a string always opens one.
  std::string out;
  out.reserve(TaskValue.size());
  bool in_string = false;
  for (size_t i = 0; i < TaskValue.size(); ++i) {
    char c = TaskValue[i];
    if (in_string) {
      out += c;
      // An escape is copied as a pair, so the quote in \" does not end the string. Thus {"a": "x
      // \" y"} becomes {"a":"x \" y"}, keeping the spaces inside the string.
      if (c == '\\' && i + 1 < TaskValue.size()) {
        out += TaskValue[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

WrappedMessages WrapMessages(const LSTable& t, const core::Logger& logger) {
  WrappedMessages result;
  std::unordered_map<std::string, std::shared_ptr<WrappedMessage>> by_id;
  auto& groups = result.Upserts;

  // Must run first: the read marks and the upserted messages below find their group by thread key.
  // A second range for the same thread replaces the first.
  for (const auto& range : t.LSInsertNewMessageRange) {
    auto g = std::make_shared<UpsertMessages>();
    g->Range = range;
    groups[range->ThreadKey] = std::move(g);
  }

  // The last read mark of a thread decides whether its range counts as read.
  auto mark = [&](int64_t thread_key, int64_t watermark) {
    auto it = groups.find(thread_key);
    if (it == groups.end()) return;
    // Each mark overwrites the previous one, so the last across the three lists decides. With a
    // newest message at 500, a watermark of 500 counts as read and a later one of 499 undoes it.
    it->second->MarkRead = watermark >= it->second->Range->MaxTimestampMs;
  };
  for (const auto& r : t.LSMarkThreadRead) mark(r->ThreadKey, r->LastReadWatermarkTimestampMs);
  for (const auto& r : t.LSMarkThreadReadV2) mark(r->ThreadKey, r->LastReadWatermarkTimestampMs);
  for (const auto& r : t.LSDeleteThenInsertThread) mark(r->ThreadKey, r->LastReadWatermarkTimestampMs);

  for (const auto& up : t.LSUpsertMessage) {
    auto wm = std::make_shared<WrappedMessage>();
    wm->LSInsertMessage = up->ToInsert();
    wm->IsUpsert = true;
    auto it = groups.find(up->ThreadKey);
    if (it != groups.end()) {
      it->second->Messages.push_back(wm);
    } else {
      logger.Warn()
          .Int("thread_id", up->ThreadKey)
          .Str("message_id", up->MessageId)
          .Msg("Got upsert message for thread without corresponding message range");
    }
    // Registered even when no group took the message, so its attachments still find a wrapper and
    // log no second warning.
    by_id[up->MessageId] = std::move(wm);
  }

  if (!t.LSUpsertMessage.empty()) {
    // Runs before the inserted messages enter by_id, so reactions attach to upserted messages
    // only. Others are passed over without a log line.
    for (const auto& r : t.LSUpsertReaction) {
      auto it = by_id.find(r->MessageId);
      if (it != by_id.end() && it->second->IsUpsert) it->second->Reactions.push_back(r);
    }
  }

  for (const auto& m : t.LSInsertMessage) {
    auto wm = std::make_shared<WrappedMessage>();
    wm->LSInsertMessage = m;
    result.Inserts.push_back(wm);
    // If an upserted message has the same id, this entry replaces it, and the attachments below go
    // to the inserted wrapper.
    by_id[m->MessageId] = std::move(wm);
  }

  auto attach = [&](const std::string& message_id, const std::string& attachment_id, const char* warning) {
    auto it = by_id.find(message_id);
    if (it == by_id.end()) {
      logger.Warn().Str("message_id", message_id).Str("attachment_id", attachment_id).Msg(warning);
      return static_cast<WrappedMessage*>(nullptr);
    }
    // The raw pointer stays valid because by_id shares ownership until the function returns.
    return it->second.get();
  };
  for (const auto& a : t.LSInsertBlobAttachment) {
    if (auto* wm = attach(a->MessageId, a->AttachmentFbid, "Got blob attachment in table without corresponding message"))
      wm->BlobAttachments.push_back(a);
  }
  for (const auto& a : t.LSInsertAttachment) {
    if (auto* wm = attach(a->MessageId, a->AttachmentFbid, "Got attachment in table without corresponding message"))
      wm->Attachments.push_back(a);
  }
  std::unordered_map<std::string, std::shared_ptr<const LSInsertAttachmentCta>> ctas;
  // Indexed by attachment id before the XMA loop needs it; for a repeated id the last row is kept.
  for (const auto& c : t.LSInsertAttachmentCta) ctas[c->AttachmentFbid] = c;
  for (const auto& a : t.LSInsertXmaAttachment) {
    if (auto* wm = attach(a->MessageId, a->AttachmentFbid, "Got XMA attachment in table without corresponding message")) {
      WrappedXMA x;
      x.LSInsertXmaAttachment = a;
      auto it = ctas.find(a->AttachmentFbid);
      if (it != ctas.end()) x.CTA = it->second;
      wm->XMAAttachments.push_back(std::move(x));
    }
  }
  for (const auto& a : t.LSInsertStickerAttachment) {
    if (auto* wm = attach(a->MessageId, a->AttachmentFbid,
                          "Got sticker attachment in table without corresponding message"))
      wm->Stickers.push_back(a);
  }
  return result;
}

}  // namespace corvane::table
