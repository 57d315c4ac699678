/*
 * Checks a client's requests against tables of expected members and records each departure as a
 * line of text. ReadPageFacts pulls ids, cursors and sync parameters out of the served page, and
 * an Inspector built from them judges the GraphQL sync query, the socket envelopes, the task
 * batches, the stateless tasks and the sync queries. Findings gather in a local list and reach
 * violation() under mu_; violation and syncQuery need mu_ held, while task and checkTaskPayload
 * take it themselves and must be called without it. Cursors and flags handed to the client have to
 * be reported through Issued and Told before it uses them, or its next query counts as wrong.
 */
#include "metasim/checks.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace corvane::metasim {

namespace {

namespace json = boost::json;

// The databases the client keeps, with their initial sync-parameter flag
// and channel.
struct InitialDatabase {
  // Becomes the key in the Inspector's rules_, so an id listed twice would keep just the later
  // row.
  int64_t id;
  // Whether a query for this database is expected to carry sync_params (true) or to go by cursor
  // alone (false), until the page or Told adds the other choice.
  bool params;
  // Picks the parameter text in paramsText: 1 is the mailbox text, 2 the contact text, other
  // values the e2ee text.
  int64_t channel;
};
// A database missing here has no rule, and syncQuery reports a query for it. Row {95, false, 2}
// means that 95 starts out syncing by cursor and, once parameters are allowed, must send the
// contact text.
constexpr InitialDatabase kInitialStore[] = {
    {1, false, 1},    {2, true, 2},     {95, false, 2},   {5, true, 0},     {6, true, 0},     {7, true, 0},
    {16, true, 0},    {26, true, 0},    {28, true, 0},    {89, true, 0},    {104, true, 0},   {120, true, 0},
    {140, true, 0},   {141, true, 0},   {142, true, 0},   {143, true, 0},   {145, true, 0},   {196, true, 0},
    {197, true, 0},   {198, true, 0},   {202, true, 0},
};
// Database 7 always sends this text.
constexpr std::string_view kDatabase7Params = R"({"mnet_rank_types":[44]})";

// The records of the client's requests, member by member in order.
const std::vector<Member> kEnvelope = {
    {"app_id", Kind::Text}, {"payload", Kind::Text}, {"request_id", Kind::Int}, {"type", Kind::Int}};
// The order of the entries is itself checked by CheckMembers, here and in the tables below. A
// third value of true means the member must be left out when zero or empty. "data_trace_id" is
// listed so that TaskBatch can reject it with its own message, and "tasks" is Any because
// TaskBatch tests for a list itself.
const std::vector<Member> kBatchMembers = {{"epoch_id", Kind::Int},
                                        {"data_trace_id", Kind::Text, true},
                                        {"tasks", Kind::Any, true},
                                        {"version_id", Kind::Decimal}};
// "failure_count" has to be present and null; leaving it out is reported as missing. "payload" is
// text that holds another JSON object, which checkTaskPayload parses.
const std::vector<Member> kTaskEntry = {{"failure_count", Kind::Null},
                                        {"label", Kind::Decimal},
                                        {"payload", Kind::Text},
                                        {"queue_name", Kind::Text},
                                        {"task_id", Kind::Int}};
// Unlike a batch entry this has no queue or task id, and it carries the version itself because
// there is no batch around it to do so.
const std::vector<Member> kStateless = {
    {"label", Kind::Decimal}, {"payload", Kind::Text}, {"version", Kind::Decimal}};
// Over the socket "sync_params" and "last_applied_cursor" are always written, as null when unused.
// The GraphQL form below instead leaves "sync_params" out.
const std::vector<Member> kDatabaseQuery = {{"database", Kind::Int},
                                            {"last_applied_cursor", Kind::TextOrNull},
                                            {"sync_params", Kind::TextOrNull},
                                            {"epoch_id", Kind::Int},
                                            {"data_trace_id", Kind::Text, true},
                                            {"version", Kind::Int},
                                            {"failure_count", Kind::Null}};
// "requestId" must be written even when it is 0, the first id a client uses, so it is not marked
// as left out when zero.
const std::vector<Member> kGraphQLVariables = {{"deviceId", Kind::Text, true},
                                               {"includeChatVisibility", Kind::Bool},
                                               {"requestId", Kind::Int},
                                               {"requestPayload", Kind::Text, true},
                                               {"requestType", Kind::Int}};
// Whether "sync_params" is present decides, in GraphQL(), if the query counts as one with
// parameters or one by cursor.
const std::vector<Member> kGraphQLInner = {{"database", Kind::Int, true},
                                           {"epoch_id", Kind::Int},
                                           {"sync_params", Kind::Text, true},
                                           {"last_applied_cursor", Kind::TextOrNull},
                                           {"version", Kind::Int, true}};

// Task payloads by label.
const std::map<int64_t, std::vector<Member>>& taskPayloads() {
  // Built once, on the first call, and never changed afterwards, so the returned reference and
  // iterators into it stay valid without a lock. A label with no entry is reported by
  // checkTaskPayload as one the client does not send, so a new task kind needs its members here
  // and its queue name there.
  static const std::map<int64_t, std::vector<Member>> all = {
      {kLabelSendMessage,
       {{"thread_id", Kind::Int},
        {"otid", Kind::Decimal},
        {"source", Kind::Int},
        {"send_type", Kind::Int},
        {"attachment_fbids", Kind::IntList, true},
        {"sync_group", Kind::Int},
        {"reply_metadata",
         Kind::Object,
         true,
         {{"reply_source_id", Kind::Text}, {"reply_source_type", Kind::Int}, {"reply_type", Kind::Int}}},
        {"mention_data",
         Kind::Object,
         true,
         {{"mention_ids", Kind::Text},
          {"mention_offsets", Kind::Text},
          {"mention_lengths", Kind::Text},
          {"mention_types", Kind::Text}}},
        {"text", Kind::Text, true},
        {"hot_emoji_size", Kind::Int, true},
        {"sticker_id", Kind::Int, true},
        {"initiating_source", Kind::Int, true},
        {"skip_url_preview_gen", Kind::Int},
        {"text_has_links", Kind::Int},
        {"strip_forwarded_msg_caption", Kind::Int, true},
        {"forwarded_msg_id", Kind::Text, true},
        {"multitab_env", Kind::Int},
        {"url", Kind::Text, true},
        {"attribution_app_id", Kind::Int, true}}},
      {kLabelSendReaction,
       {{"thread_key", Kind::Int, true},
        {"timestamp_ms", Kind::Int},
        {"message_id", Kind::Text},
        {"actor_id", Kind::Int},
        {"reaction", Kind::Text},
        {"reaction_style", Kind::Any},
        {"sync_group", Kind::Int},
        {"send_attribution", Kind::Int}}},
      {kLabelDeleteMessage, {{"message_id", Kind::Text}}},
      {kLabelEditMessage, {{"message_id", Kind::Text}, {"text", Kind::Text}}},
      {kLabelThreadMarkRead,
       {{"thread_id", Kind::Int}, {"last_read_watermark_ts", Kind::Int}, {"sync_group", Kind::Int}}},
      {kLabelFetchMessages,
       {{"thread_key", Kind::Int},
        {"direction", Kind::Int},
        {"reference_timestamp_ms", Kind::Int},
        {"reference_message_id", Kind::Text},
        {"sync_group", Kind::Int},
        {"cursor", Kind::Text}}},
      {kLabelFetchThreads,
       {{"is_after", Kind::Int},
        {"parent_thread_key", Kind::Int},
        {"reference_thread_key", Kind::Int},
        {"reference_activity_timestamp", Kind::Int},
        {"additional_pages_to_fetch", Kind::Int},
        {"cursor", Kind::TextOrNull},
        {"messaging_tag", Kind::Any},
        {"sync_group", Kind::Int}}},
      {kLabelCreateWhatsAppThread,
       {{"wa_jid", Kind::Int},
        {"offline_thread_key", Kind::Int},
        {"thread_type", Kind::Int},
        {"folder_type", Kind::Int},
        {"bump_timestamp_ms", Kind::Int},
        {"tam_thread_subtype", Kind::Int}}},
      {kLabelUpdatePresence,
       {{"thread_key", Kind::Int, true},
        {"is_group_thread", Kind::Int},
        {"is_typing", Kind::Int},
        {"attribution", Kind::Int},
        {"sync_group", Kind::Int},
        {"thread_type", Kind::Int}}},
  };
  return all;
}

// The words complete the message "member ... must be ..." in CheckMembers, which is why they carry
// their article.
const char* kindName(Kind k) {
  switch (k) {
    case Kind::Int: return "an integer";
    case Kind::Text: return "a text";
    case Kind::Decimal: return "a text holding a decimal number";
    case Kind::Bool: return "a boolean";
    case Kind::Null: return "null";
    case Kind::Any: return "any value";
    case Kind::TextOrNull: return "a text or null";
    case Kind::IntList: return "a list of integers";
    case Kind::Object: return "an object";
  }
  return "?";
}

// Values above INT64_MAX are refused so that intValue can convert without changing the sign.
bool isInt(const json::value& v) {
  return v.is_int64() || (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(INT64_MAX));
}

// Call it only after isInt has accepted the value; as_uint64 throws on other kinds.
int64_t intValue(const json::value& v) { return v.is_int64() ? v.as_int64() : static_cast<int64_t>(v.as_uint64()); }

// Accepts one leading minus and 1 to 19 digits. 19 is the length of INT64_MAX, but a 19-digit text
// can still exceed it, so a caller that converts the text must cope with a failed conversion.
bool isDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Tests the outer kind alone; members inside an object are left to the recursion in CheckMembers.
// An empty list passes as IntList, and the separate omit_zero test is what rejects it.
bool ofKind(const json::value& v, Kind k) {
  switch (k) {
    case Kind::Int: return isInt(v);
    case Kind::Text: return v.is_string();
    case Kind::Decimal: return v.is_string() && isDecimal(v.as_string());
    case Kind::Bool: return v.is_bool();
    case Kind::Null: return v.is_null();
    case Kind::Any: return true;
    case Kind::TextOrNull: return v.is_string() || v.is_null();
    case Kind::IntList:
      return v.is_array() && std::all_of(v.as_array().begin(), v.as_array().end(), isInt);
    case Kind::Object: return v.is_object();
  }
  return false;
}

// Decides what "left out when empty" means: null, integer 0, empty text, false, an empty list or
// an empty object. A floating-point 0.0 does not count.
bool isZero(const json::value& v) {
  if (v.is_null()) return true;
  if (isInt(v)) return intValue(v) == 0;
  if (v.is_string()) return v.as_string().empty();
  if (v.is_bool()) return !v.as_bool();
  if (v.is_array()) return v.as_array().empty();
  if (v.is_object()) return v.as_object().empty();
  return false;
}

// Keeps messages short: a text over 80 bytes becomes its first 77 plus three dots, 80 again.
std::string shown(const json::value& v) {
  std::string s = json::serialize(v);
  if (s.size() > 80) s = s.substr(0, 77) + "...";
  return s;
}

// Returns nothing both for broken JSON and for valid JSON of another kind, such as a list, and
// adds exactly one line to `out` in either case. On success `out` is untouched.
std::optional<json::object> parseObject(std::string_view text, const std::string& where, std::vector<std::string>& out) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_object()) {
    std::string head(text.substr(0, 80));
    out.push_back(fmt::format("{}: not a JSON object: {}", where, head));
    return std::nullopt;
  }
  return std::move(v.as_object());
}

// Epoch ids are milliseconds << 22 | counter << 12 | 42.
bool validEpoch(int64_t epoch) { return epoch > 0 && (epoch & 0xFFF) == 42; }

// Gives an empty text for a member that is absent or of another kind. Callers run CheckMembers as
// well, which is where the absence or the wrong kind gets reported.
std::string stringOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Gives 0 for a member that is absent or not an integer, so 0 alone does not prove that the client
// sent a 0.
int64_t intOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && isInt(*v) ? intValue(*v) : 0;
}

// Text after `key` up to the next quote, in `page` (JSON as the page
// writes it).
std::string quotedAfter(std::string_view page, std::string_view key) {
  // Finds the first occurrence only and copies the text raw, with no unescaping, so it suits plain
  // ids; literalAt is the one for texts that may contain escapes.
  auto at = page.find(key);
  if (at == std::string_view::npos) return "";
  at += key.size();
  auto end = page.find('"', at);
  return end == std::string_view::npos ? "" : std::string(page.substr(at, end - at));
}

// A JSON string literal starting at `at` (its opening quote), decoded.
std::string literalAt(std::string_view page, size_t at) {
  // Anything but a quote here, such as null, yields an empty text.
  if (at >= page.size() || page[at] != '"') return "";
  size_t end = at + 1;
  while (end < page.size() && page[end] != '"') end += page[end] == '\\' ? 2 : 1;
  // The scan steps over a backslash together with the character after it, so an escaped quote does
  // not end the literal. A backslash as the last byte moves `end` one past the size, hence >= and
  // not ==.
  if (end >= page.size()) return "";
  json::error_code ec;
  // The slice includes both quotes, which makes it a complete JSON text that the parser can
  // decode.
  json::value v = json::parse(json::string_view(page.data() + at, end - at + 1), ec);
  return !ec && v.is_string() ? std::string(v.as_string()) : "";
}

}  // namespace

std::string FormDecode(std::string_view in) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    // Both hex digits must be there: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" at the end or
    // "%zz" is copied as it stands.
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
      i += 2;
    } else {
      // Only a literal plus turns into a space. "%2B" was handled above and stays a plus.
      out += in[i] == '+' ? ' ' : in[i];
    }
  }
  return out;
}

void CheckMembers(const json::object& o, const std::vector<Member>& members, const std::string& where,
                  std::vector<std::string>& out) {
  // Walks the object in the order it was sent and moves `next` forward through `members`. With
  // members a, b, c (none optional) and an object b, a, c, the b reports a as missing and sets
  // next to 2, then a is reported as out of order, and c passes. A swap therefore gives two lines.
  size_t next = 0;  // the first member that may still come
  auto missing = [&](size_t upto) {
    for (; next < upto; ++next) {
      if (!members[next].omit_zero) out.push_back(fmt::format("{}: member \"{}\" is missing", where, members[next].name));
    }
  };
  for (const auto& [key, value] : o) {
    auto it = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.name == key; });
    if (it == members.end()) {
      out.push_back(fmt::format("{}: unknown member \"{}\"", where, std::string_view(key)));
      // An unknown member leaves `next` alone, so it does not disturb the order check of those
      // that follow.
      continue;
    }
    const size_t at = static_cast<size_t>(it - members.begin());
    // `next` does not move back here, otherwise the members in between would be reported again.
    if (at < next) {
      out.push_back(fmt::format("{}: member \"{}\" out of order", where, std::string_view(key)));
    } else {
      missing(at);
      next = at + 1;
    }
    if (!ofKind(value, it->kind)) {
      out.push_back(fmt::format("{}: member \"{}\" must be {}, got {}", where, it->name, kindName(it->kind), shown(value)));
      // Skipping the rest matters for Object: as_object() below would throw on a value of another
      // kind.
      continue;
    }
    if (it->omit_zero && isZero(value)) {
      out.push_back(fmt::format("{}: member \"{}\" must be left out when empty, got {}", where, it->name, shown(value)));
    }
    // The path grows with the depth, so a fault inside reply_metadata is reported under
    // "payload.reply_metadata".
    if (it->kind == Kind::Object) CheckMembers(value.as_object(), it->nested, where + "." + it->name, out);
  }
  // Reports the required members after the last one seen; for an empty object that is all the
  // required ones.
  missing(members.size());
}

PageFacts ReadPageFacts(std::string_view page) {
  PageFacts f;
  // A fact the page does not contain stays empty, and the Inspector then skips the comparison that
  // needs it.
  f.app_id = quotedAfter(page, R"("APP_ID":")");
  f.device_id = quotedAfter(page, R"("clientID":")");
  // The preload's inner request, JSON inside JSON: `\"version\":N`.
  const std::string_view key = R"(\"version\":)";
  // Reads digits up to the first other character. The bound prevents overflow: below INT64_MAX /
  // 10 = 922337203685477580 the largest step is 922337203685477579 * 10 + 9, which still fits.
  if (auto at = page.find(key); at != std::string_view::npos) {
    for (size_t i = at + key.size(); i < page.size() && page[i] >= '0' && page[i] <= '9' && f.version < INT64_MAX / 10;
         ++i) {
      f.version = f.version * 10 + (page[i] - '0');
    }
  }
  if (auto at = page.find("\"LSPlatformMessengerSyncParams\""); at != std::string_view::npos) {
    // The search starts at the parameter block, since names as common as "contact" may occur
    // earlier in the page.
    std::string_view rest = page.substr(at);
    for (auto [name, into] : {std::pair{std::string_view(R"("mailbox":)"), &f.mailbox},
                              std::pair{std::string_view(R"("contact":)"), &f.contact},
                              std::pair{std::string_view(R"("e2ee":)"), &f.e2ee}}) {
      auto p = rest.find(name);
      if (p != std::string_view::npos) *into = literalAt(rest, p + name.size());
    }
  }
  // The preloaded answer's sync blocks (a LightSpeed payload, JSON text
  // inside JSON): what they tell the client about each database.
  const std::string_view call = R"([5,\"executeFirstBlockForSyncTransaction\",)";
  // Each round handles one call: find its closing bracket, remove one level of escaping, parse the
  // result and read the arguments by position.
  for (size_t at = page.find(call); at != std::string_view::npos; at = page.find(call, at + 1)) {
    size_t end = at;
    // The call text begins with a bracket, so depth is 1 after the first character and returns to
    // 0 at the bracket that closes the call; nested pairs such as [19,"7"] go to 2 and back.
    for (int depth = 0; end < page.size(); ++end) {
      if (page[end] == '[') ++depth;
      if (page[end] == ']' && --depth == 0) break;
    }
    // The page ended inside the call, so there is no complete call left to read.
    if (end >= page.size()) break;
    std::string text;
    for (size_t i = at; i <= end; ++i) {
      // Drops the backslash and keeps the next character as it is, even if that is another
      // backslash. So \" becomes a plain quote, and \\\" becomes \", still escaped for the parser
      // below.
      if (page[i] == '\\' && i + 1 <= end) ++i;
      text += page[i];
    }
    json::error_code ec;
    json::value v = json::parse(text, ec);
    // Index 10 is the highest one read below, so a shorter call is skipped before it can be
    // indexed.
    if (ec || !v.is_array() || v.as_array().size() < 11) continue;
    const json::array& args = v.as_array();
    auto i64 = [](const json::value& x) -> int64_t {
      // An integer argument arrives as a pair whose second element is the number as text, for
      // example [19,"95"] for 95. Any other shape gives 0.
      if (!x.is_array() || x.as_array().size() != 2 || !x.as_array()[1].is_string()) return 0;
      int64_t n = 0;
      const json::string& t = x.as_array()[1].as_string();
      std::from_chars(t.data(), t.data() + t.size(), n);
      return n;
    };
    // Arguments from position 0: DatabaseID, EpochID, CurrentCursor,
    // NextCursor, SyncStatus, SendSyncParams, MinTimeToSync,
    // CanIgnoreTimestamp, SyncChannel.
    const int64_t db = i64(args[2]);
    // Elements 0 and 1 of the array are the opcode and the name, so argument position p is at
    // index p + 2: the database at 2, the two cursors at 4 and 5, the flag at 7 and the channel at
    // 10.
    if (db <= 0) continue;
    // Both the current and the next cursor are kept, since the client may send either back. An
    // argument that is not a text adds nothing.
    for (size_t c : {4, 5}) {
      if (args[c].is_string()) f.cursors[db].insert(std::string(args[c].as_string()));
    }
    if (args[7].is_bool()) f.told[db].insert({args[7].as_bool(), i64(args[10])});
  }
  return f;
}

Inspector::Inspector(PageFacts facts, std::string platform, std::string base_url)
    : facts_(std::move(facts)), platform_(std::move(platform)), base_url_(std::move(base_url)) {
  // Each database starts with exactly one flag and one channel. The sets only grow later, so what
  // was allowed once stays allowed; syncQuery also relies on the channel set never being empty.
  for (const InitialDatabase& d : kInitialStore) rules_[d.id] = {{d.params}, {d.channel}};
  // Reads facts_, because the parameter `facts` has already been moved from.
  issued_ = facts_.cursors;
  for (const auto& [db, told] : facts_.told) {
    auto it = rules_.find(db);
    // Blocks for databases outside kInitialStore are ignored and do not make those databases
    // acceptable.
    if (it == rules_.end()) continue;
    for (const auto& [flag, channel] : told) {
      it->second.params_flags.insert(flag);
      it->second.channels.insert(channel);
    }
  }
}

void Inspector::OnViolation(std::function<void(const std::string&)> f) {
  std::lock_guard lk(mu_);
  on_violation_ = std::move(f);
}

// Requires mu_. The callback runs with the lock held, so it must not call an Inspector method that
// takes mu_.
void Inspector::violation(std::string what) {
  ++count_;
  if (on_violation_) on_violation_(what);
  // Only the stored list is capped; count_ and the callback still see what comes after kMaxKept.
  // The move comes last because the callback needs the text.
  if (violations_.size() < kMaxKept) violations_.push_back(std::move(what));
}

void Inspector::Violation(std::string what) {
  // For callers that do not hold mu_; code that already holds it uses violation() directly.
  std::lock_guard lk(mu_);
  violation(std::move(what));
}

std::vector<std::string> Inspector::Violations() const {
  std::lock_guard lk(mu_);
  return violations_;
}

size_t Inspector::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

void Inspector::Issued(int64_t database, const std::string& cursor) {
  std::lock_guard lk(mu_);
  // Creates the set on the first cursor of a database. syncQuery accepts a cursor only if it is
  // found here, so this has to run before the client can send the cursor back.
  auto& set = issued_[database];
  // Cursors are small and few per database; a runaway log is bounded.
  if (set.size() < 100000) set.insert(cursor);
}

void Inspector::Told(int64_t database, bool send_sync_params, int64_t channel) {
  std::lock_guard lk(mu_);
  // Uses find and not [], which would add a rule and so make an unknown database acceptable.
  auto it = rules_.find(database);
  if (it == rules_.end()) return;
  it->second.params_flags.insert(send_sync_params);
  it->second.channels.insert(channel);
}

std::string Inspector::paramsText(int64_t database, int64_t channel) const {
  // Comes before the channel tests because database 7 sends its fixed text on whichever channel it
  // is.
  if (database == 7) return std::string(kDatabase7Params);
  if (channel == 1) return facts_.mailbox;
  if (channel == 2) return facts_.contact;
  return facts_.e2ee;
}

// ---- GraphQL ---------------------------------------------------------------

std::optional<SyncQuery> Inspector::GraphQL(const dgw::PlainHttpRequest& r) {
  // The headers and the form are checked without the lock, as they need no changing state. Lines
  // collected here are recorded at the end, after those that syncQuery records itself.
  std::vector<std::string> out;
  const std::string where = "graphql";
  // Headers.
  auto header = [&](std::string_view name, const std::string& want) {
    std::string got = r.Get(name);
    if (got != want) out.push_back(fmt::format("{}: header {} must be \"{}\", got \"{}\"", where, name, want, got));
  };
  header("content-type", "application/x-www-form-urlencoded");
  header("x-fb-friendly-name", std::string(kLSQueryName));
  header("sec-fetch-dest", "empty");
  header("sec-fetch-mode", "cors");
  header("sec-fetch-site", "same-origin");
  header("origin", base_url_);
  header("referer", (platform_ == "messenger" ? base_url_ + "/" : base_url_ + "/messages") + "/");

  // The form: keys sorted, no empty fields, no key twice.
  std::map<std::string, std::string> form;
  std::string previous;
  std::string_view body = r.body;
  while (!body.empty()) {
    auto amp = body.find('&');
    // Without a further "&" `amp` is npos, and substr then takes the whole rest as the last pair.
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key = FormDecode(pair.substr(0, eq));
    // A field without "=" counts as a key with an empty value and is reported as empty.
    std::string value = eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    if (value.empty()) out.push_back(fmt::format("{}: form field {} is empty", where, key));
    // Keys are compared after decoding, byte by byte. A key sent twice in a row is equal to
    // `previous`, so it gives this line as well as the "sent twice" one.
    if (!previous.empty() && key <= previous) {
      out.push_back(fmt::format("{}: form field {} is not in sorted order (after {})", where, key, previous));
    }
    if (form.count(key)) out.push_back(fmt::format("{}: form field {} is sent twice", where, key));
    previous = key;
    form[key] = value;
  }
  auto field = [&](const std::string& key, const std::string& want) {
    auto it = form.find(key);
    if (it == form.end()) {
      out.push_back(fmt::format("{}: form field {} is missing", where, key));
    } else if (it->second != want) {
      out.push_back(fmt::format("{}: form field {} must be \"{}\", got \"{}\"", where, key, want, it->second));
    }
  };
  field("doc_id", std::string(kLSQueryDocID));
  field("fb_api_caller_class", "RelayModern");
  field("fb_api_req_friendly_name", std::string(kLSQueryName));
  field("server_timestamps", "true");
  for (const char* absent : {"__jssesw", "client_doc_id"}) {
    if (form.count(absent)) out.push_back(fmt::format("{}: form field {} must not be sent", where, absent));
  }

  std::optional<SyncQuery> q;
  std::optional<json::object> vars;
  if (auto it = form.find("variables"); it == form.end()) {
    out.push_back(fmt::format("{}: form field variables is missing", where));
  } else {
    vars = parseObject(it->second, where + " variables", out);
  }
  // Held to the end, because the rules, the last request id and syncQuery all need it.
  std::lock_guard lk(mu_);
  // Before an initial sync over GraphQL the client sets databases 1, 2 and
  // 95 to send their parameters (1 on the mailbox channel, the others on
  // the contact channel).
  for (auto [db, channel] : {std::pair<int64_t, int64_t>{1, 1}, {2, 2}, {95, 2}}) {
    // Database 1 starts with the flag false and database 95 too, so without this their first query
    // with parameters would be reported. Queries by cursor remain acceptable afterwards.
    rules_[db].params_flags.insert(true);
    rules_[db].channels.insert(channel);
  }
  if (vars) {
    CheckMembers(*vars, kGraphQLVariables, where + " variables", out);
    if (!facts_.device_id.empty() && stringOf(*vars, "deviceId") != facts_.device_id) {
      out.push_back(fmt::format("{} variables: deviceId must be \"{}\", got \"{}\"", where, facts_.device_id,
                                stringOf(*vars, "deviceId")));
    }
    // Only an actual true is reported here; a missing or non-boolean value was already reported by
    // CheckMembers.
    if (const json::value* v = vars->if_contains("includeChatVisibility"); v && v->is_bool() && v->as_bool()) {
      out.push_back(where + " variables: includeChatVisibility must be false");
    }
    if (intOf(*vars, "requestType") != 1) {
      out.push_back(fmt::format("{} variables: requestType must be 1, got {}", where, intOf(*vars, "requestType")));
    }
    // Request ids count from 0 per client, one more each request.
    const int64_t id = intOf(*vars, "requestId");
    // An id of 0 is accepted at any time as a client starting over. After 0, 1, 2 both 3 and 0
    // pass, while 5 is reported.
    if (id != 0 && (!graphql_request_id_ || id != *graphql_request_id_ + 1)) {
      out.push_back(fmt::format("{} variables: requestId {} does not follow {}", where, id,
                                graphql_request_id_ ? std::to_string(*graphql_request_id_) : "none"));
    }
    // Stored even when it was wrong, so a single gap gives one violation: after 2 and 5, a 6
    // passes.
    graphql_request_id_ = id;
    // The payload is JSON text inside a JSON member. If it is missing, stringOf gives an empty
    // text and parsing that is reported.
    if (auto inner = parseObject(stringOf(*vars, "requestPayload"), where + " requestPayload", out)) {
      CheckMembers(*inner, kGraphQLInner, where + " requestPayload", out);
      // A GraphQL query carries epoch 0, whereas one over the socket must pass validEpoch.
      if (intOf(*inner, "epoch_id") != 0) {
        out.push_back(fmt::format("{} requestPayload: epoch_id must be 0, got {}", where, intOf(*inner, "epoch_id")));
      }
      q = syncQuery(*inner, inner->contains("sync_params") ? kSyncWithParams : kSyncWithCursor, true);
      if (q && q->database == 0) out.push_back(where + " requestPayload: no database");
    }
  }
  for (auto& v : out) violation(std::move(v));
  return q;
}

// ---- the socket --------------------------------------------------------------

std::optional<Envelope> Inspector::ReadEnvelope(int connection, std::string_view payload) {
  std::vector<std::string> out;
  const std::string where = "request envelope";
  auto o = parseObject(payload, where, out);
  std::lock_guard lk(mu_);
  // With no object there is nothing to return, so the parse failure is recorded and the caller
  // gets nothing. Later faults still return the envelope, with "" or 0 for members that could not
  // be read.
  if (!o) {
    for (auto& v : out) violation(std::move(v));
    return std::nullopt;
  }
  CheckMembers(*o, kEnvelope, where, out);
  Envelope e{stringOf(*o, "app_id"), stringOf(*o, "payload"), intOf(*o, "request_id"), intOf(*o, "type")};
  if (!facts_.app_id.empty() && e.app_id != facts_.app_id) {
    out.push_back(fmt::format("{}: app_id must be \"{}\", got \"{}\"", where, facts_.app_id, e.app_id));
  }
  if (e.type < kSyncWithParams || e.type > kStatelessTask) {
    out.push_back(fmt::format("{}: type {} is not a request type", where, e.type));
  }
  if (e.request_id < 1 || e.request_id > 65535) {
    out.push_back(fmt::format("{}: request_id {} is not in 1 to 65535", where, e.request_id));
  } else {
    // Ids rise by one per request and wrap after 65535: one connection
    // never sees an id twice before the wrap.
    auto& seen = request_ids_[connection];
    // Ids out of range never enter the set, so 65535 entries mean that the whole range was used.
    // Clearing it lets the ids begin again after the wrap.
    if (seen.size() >= 65535) seen.clear();
    if (!seen.insert(e.request_id).second) {
      out.push_back(fmt::format("{}: request_id {} used twice on connection {}", where, e.request_id, connection));
    }
  }
  // Bounds the number of connections remembered to 64. This must stay after the last use of
  // `seen`, which refers into the container.
  if (request_ids_.size() > 64) request_ids_.erase(request_ids_.begin());
  for (auto& v : out) violation(std::move(v));
  return e;
}

std::vector<TaskSeen> Inspector::TaskBatch(std::string_view inner) {
  std::vector<std::string> out;
  const std::string where = "task batch";
  std::vector<TaskSeen> tasks;
  auto o = parseObject(inner, where, out);
  // A unique_lock, since the lock has to be released in the middle while the entries are checked.
  std::unique_lock lk(mu_);
  if (o) {
    CheckMembers(*o, kBatchMembers, where, out);
    // CheckMembers knows this member and so does not call it unknown; this line is what forbids
    // it.
    if (o->contains("data_trace_id")) out.push_back(where + ": data_trace_id must not be sent");
    if (int64_t epoch = intOf(*o, "epoch_id"); !validEpoch(epoch)) {
      out.push_back(fmt::format("{}: epoch_id {} is not an epoch id", where, epoch));
    }
    if (facts_.version != 0 && stringOf(*o, "version_id") != std::to_string(facts_.version)) {
      out.push_back(fmt::format("{}: version_id must be \"{}\", got \"{}\"", where, facts_.version,
                                stringOf(*o, "version_id")));
    }
    const json::value* list = o->if_contains("tasks");
    if (list && !list->is_array()) out.push_back(where + ": tasks must be a list");
    if (list && list->is_array()) {
      // Records the batch's own faults before those of its entries. Clearing `out` keeps the loop
      // at the end from recording them a second time.
      for (auto& v : out) violation(std::move(v));
      out.clear();
      // task() takes mu_ itself, and calling it with the lock held would deadlock.
      lk.unlock();
      for (const json::value& entry : list->as_array()) {
        // An entry that is not an object is reported by task() and left out of `tasks`, so it
        // takes no part in the id checks below.
        if (auto t = task(entry, false)) tasks.push_back(std::move(*t));
      }
      lk.lock();
      // Task ids count from 0 per client and keep rising across batches;
      // within a batch they are consecutive.
      if (!tasks.empty() && tasks.front().task_id == 0) task_ids_.clear();
      for (size_t i = 0; i < tasks.size(); ++i) {
        const int64_t id = tasks[i].task_id;
        // Ids 4, 5, 7 in one batch report that 7 does not follow 5. Between batches a gap is
        // accepted, and only the reuse of an id is reported.
        if (i > 0 && id != tasks[i - 1].task_id + 1) {
          out.push_back(fmt::format("{}: task_id {} does not follow {}", where, id, tasks[i - 1].task_id));
        }
        if (id < 0) {
          out.push_back(fmt::format("{}: task_id {} is negative", where, id));
        } else if (!task_ids_.insert(id).second) {
          out.push_back(fmt::format("{}: task_id {} used twice", where, id));
        }
      }
      if (task_ids_.size() > 100000) task_ids_.erase(task_ids_.begin());
    }
  }
  for (auto& v : out) violation(std::move(v));
  return tasks;
}

std::optional<TaskSeen> Inspector::StatelessTask(std::string_view inner) {
  std::vector<std::string> out;
  auto o = parseObject(inner, "stateless task", out);
  // parseObject adds to `out` only when it fails, so nothing is lost by not recording it on the
  // path below.
  if (!o) {
    std::lock_guard lk(mu_);
    for (auto& v : out) violation(std::move(v));
    return std::nullopt;
  }
  return task(*o, true);
}

std::optional<TaskSeen> Inspector::task(const json::value& entry, bool stateless) {
  std::vector<std::string> out;
  const std::string where = stateless ? "stateless task" : "task";
  if (!entry.is_object()) {
    // Takes mu_, so this method must be called without it.
    Violation(fmt::format("{}: not an object: {}", where, shown(entry)));
    return std::nullopt;
  }
  const json::object& o = entry.as_object();
  CheckMembers(o, stateless ? kStateless : kTaskEntry, where, out);
  TaskSeen t;
  std::string label = stringOf(o, "label");
  // Stays -1 when the label is missing or not decimal, and also when it is too large:
  // 9999999999999999999 passes isDecimal, but from_chars reports it out of range and leaves the
  // value unchanged.
  t.label = -1;
  if (isDecimal(label)) std::from_chars(label.data(), label.data() + label.size(), t.label);
  t.queue_name = stringOf(o, "queue_name");
  // A stateless task has no id of its own; -1 keeps it apart from 0, a valid first id in a batch.
  t.task_id = stateless ? -1 : intOf(o, "task_id");
  if (stateless && facts_.version != 0 && stringOf(o, "version") != std::to_string(facts_.version)) {
    out.push_back(fmt::format("{}: version must be \"{}\", got \"{}\"", where, facts_.version, stringOf(o, "version")));
  }
  {
    // Limited to this block so that the lock is free again when checkTaskPayload takes it.
    std::lock_guard lk(mu_);
    for (auto& v : out) violation(std::move(v));
  }
  checkTaskPayload(t, stringOf(o, "payload"), stateless);
  return t;
}

void Inspector::checkTaskPayload(TaskSeen& t, const std::string& payload_text, bool stateless) {
  std::vector<std::string> out;
  const std::string where = fmt::format("task {}", t.label);
  auto expected_members = taskPayloads().find(t.label);
  // Presence updates are the one kind that travels outside a batch; the others must come in one.
  const bool stateless_kind = t.label == kLabelUpdatePresence;
  if (expected_members == taskPayloads().end()) {
    out.push_back(fmt::format("{}: not a label the client sends", where));
  } else if (stateless != stateless_kind) {
    out.push_back(fmt::format("{}: must travel {}", where, stateless_kind ? "as a stateless task" : "in a task batch"));
  }
  auto p = parseObject(payload_text, where + " payload", out);
  // With an unknown label there is no member list to check against, and t.payload is left unset
  // even if the text parsed.
  if (p && expected_members != taskPayloads().end()) {
    CheckMembers(*p, expected_members->second, where + " payload", out);
    t.payload = *p;
    // The queue each kind names.
    std::optional<std::string> queue;
    switch (t.label) {
      case kLabelSendMessage:
      case kLabelThreadMarkRead: queue = std::to_string(intOf(*p, "thread_id")); break;
      case kLabelSendReaction: {
        // The queue name is itself JSON text: for message id "m1" it is ["reaction","m1"].
        // Serialising an array also escapes special characters in the id.
        json::array a{"reaction", json::string(stringOf(*p, "message_id"))};
        queue = json::serialize(a);
        if (intOf(*p, "sync_group") != 1) out.push_back(where + " payload: sync_group must be 1");
        if (intOf(*p, "timestamp_ms") <= 0) out.push_back(where + " payload: timestamp_ms must be the send time");
        break;
      }
      case kLabelDeleteMessage: queue = "unsend_message"; break;
      case kLabelEditMessage: queue = "edit_message"; break;
      // Thread key 12 gives "mrq.12", a queue for each thread, while fetching threads uses the one
      // queue "trq".
      case kLabelFetchMessages: queue = "mrq." + std::to_string(intOf(*p, "thread_key")); break;
      case kLabelFetchThreads: queue = "trq"; break;
      case kLabelCreateWhatsAppThread: queue = std::to_string(intOf(*p, "offline_thread_key")); break;
      // Presence updates name no queue, so `queue` stays empty and the comparison below is
      // skipped.
      default: break;
    }
    if (queue && !stateless && t.queue_name != *queue) {
      out.push_back(fmt::format("{}: queue_name must be \"{}\", got \"{}\"", where, *queue, t.queue_name));
    }
  }
  std::lock_guard lk(mu_);
  for (auto& v : out) violation(std::move(v));
}

std::optional<SyncQuery> Inspector::SocketSync(int64_t type, std::string_view inner) {
  std::vector<std::string> out;
  auto o = parseObject(inner, "sync query", out);
  std::lock_guard lk(mu_);
  for (auto& v : out) violation(std::move(v));
  if (!o) return std::nullopt;
  // The lines were moved out above; clearing keeps the loop further down from recording them
  // again.
  out.clear();
  CheckMembers(*o, kDatabaseQuery, "sync query", out);
  if (o->contains("data_trace_id")) out.push_back("sync query: data_trace_id must not be sent");
  if (!validEpoch(intOf(*o, "epoch_id"))) {
    out.push_back(fmt::format("sync query: epoch_id {} is not an epoch id", intOf(*o, "epoch_id")));
  }
  for (auto& v : out) violation(std::move(v));
  // Called with mu_ held, as syncQuery requires. A query with faults is still returned, so the
  // caller can go on with it.
  return syncQuery(*o, type, false);
}

// Requires mu_.
std::optional<SyncQuery> Inspector::syncQuery(const json::object& q, int64_t type, bool graphql) {
  std::vector<std::string> out;
  const std::string where = graphql ? "graphql sync" : "sync query";
  SyncQuery s;
  s.database = intOf(q, "database");
  s.with_params = type == kSyncWithParams;
  const json::value* cursor = q.if_contains("last_applied_cursor");
  // A null or missing cursor leaves s.cursor unset. An empty text does set it and must then have
  // been issued like any other.
  if (cursor && cursor->is_string()) s.cursor = std::string(cursor->as_string());
  const json::value* params = q.if_contains("sync_params");
  const bool has_params = params && params->is_string();
  if (facts_.version != 0 && intOf(q, "version") != facts_.version) {
    out.push_back(fmt::format("{}: version must be {}, got {}", where, facts_.version, intOf(q, "version")));
  }
  auto rules = rules_.find(s.database);
  if (rules == rules_.end()) {
    out.push_back(fmt::format("{}: database {} is not one the client keeps", where, s.database));
  } else {
    // The flag has to be one of those allowed so far. If {false} is all there is and the query
    // carries parameters, the message reads "must not send".
    if (!rules->second.params_flags.count(s.with_params)) {
      out.push_back(fmt::format("{}: database {} must {}send its sync parameters", where, s.database,
                                s.with_params ? "not " : ""));
    }
    if (s.with_params) {
      std::set<std::string> allowed;
      // Any channel the client was told about will do: with channels 1 and 2 both the mailbox and
      // the contact text are accepted. The message below shows just the first of them in sort
      // order.
      for (int64_t ch : rules->second.channels) allowed.insert(paramsText(s.database, ch));
      // A query of this type without a text in sync_params is compared as an empty one, so a
      // missing text is caught by the same test.
      std::string got = has_params ? std::string(params->as_string()) : "";
      if (!allowed.count(got)) {
        out.push_back(fmt::format("{}: sync_params of database {} must be {}, got {}", where, s.database,
                                  json::serialize(json::string(*allowed.begin())), json::serialize(json::string(got))));
      }
      if (s.cursor) out.push_back(fmt::format("{}: a query with sync parameters carries no cursor", where));
    } else {
      if (has_params) out.push_back(fmt::format("{}: a query by cursor carries no sync_params", where));
    }
  }
  // GraphQL() picks one of the two types itself, so only a type that came from a socket envelope
  // needs this test.
  if (!graphql && type != kSyncWithParams && type != kSyncWithCursor) {
    out.push_back(fmt::format("{}: request type {} is not a sync", where, type));
  }
  // The count test comes first because [] would add an empty set for a database that has no
  // cursors. A query without a cursor is not checked.
  if (s.cursor && !(issued_.count(s.database) && issued_[s.database].count(*s.cursor))) {
    out.push_back(fmt::format("{}: cursor \"{}\" of database {} was never issued", where, *s.cursor, s.database));
  }
  for (auto& v : out) violation(std::move(v));
  return s;
}

}  // namespace corvane::metasim
