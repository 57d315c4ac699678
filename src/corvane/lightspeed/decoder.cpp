#include "corvane/lightspeed/decoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>

#include "core/base64.h"
#include "core/clock.h"
#include "core/json.h"
#include "corvane/table/record_desc.h"

namespace corvane::lightspeed {

using table::FieldKind;
using table::ValueList;
using table::ValueMap;

DependencyMap ToDependencyMap(const DependencyList& list) {
  DependencyMap m;
  for (const Dependency& d : list) m[d.name] = d.value.dr;
  return m;
}

core::Result<int> ParseConditionIndex(bool flag, std::string_view indexes) {
  size_t comma = indexes.find(',');
  std::string_view part;
  if (flag) {
    part = indexes.substr(0, comma);
  } else {
    if (comma == std::string_view::npos) return core::Error::Format("no second index in {:?}", std::string(indexes));
    part = indexes.substr(comma + 1);
    part = part.substr(0, part.find(','));
  }
  int v = 0;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (part.empty() || ec != std::errc() || p != part.data() + part.size())
    return core::Error::Format("invalid index {:?}", std::string(part));
  return v;
}

namespace {

// Longest raw step text written into one log line.
constexpr size_t kMaxLoggedRaw = core::kMaxLogValueBytes;

// What the copy budget counts for each list or map copied (its allocation
// and bookkeeping), and for each map entry (a tree node with key and
// value): near the heap they take, so that copying many small or empty
// containers wears the budget down too.
constexpr int64_t kCopyNodeBytes = 64;
constexpr int64_t kCopyMapEntryBytes = static_cast<int64_t>(sizeof(Value) + sizeof(std::string)) + 32;

// Bytes a copy of the value itself duplicates (lists and maps are shared).
int64_t heldBytes(const Value& v) {
  if (v.kind() == Value::Kind::kString) return static_cast<int64_t>(v.AsString().size());
  if (v.kind() == Value::Kind::kBytes) return static_cast<int64_t>(v.AsBytes().size());
  return 0;
}

// A float step code or key as an integer, truncated toward zero; values
// outside the int64 range saturate (never undefined behaviour).
int64_t truncToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads JSON text that core::JsonReader has already validated. Every access
// is still bounds-checked: a bad offset yields end-of-input, never a read
// outside the text.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t pos() const { return pos_; }
  std::string_view text() const { return s_; }
  char peek() {
    while (pos_ < s_.size() && isWs(s_[pos_])) ++pos_;
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  bool consume(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // At '"': the unescaped text.
  bool readString(std::string& out) {
    if (peek() != '"') return false;
    size_t i = pos_ + 1;
    while (i < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i]);
      if (c == '"' ) {
        out.assign(s_.data() + pos_ + 1, i - pos_ - 1);
        pos_ = i + 1;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    // Escapes or non-ASCII text: the project's reader decides (and repairs
    // invalid UTF-8 the same way everywhere).
    core::JsonReader r(s_.substr(pos_));
    auto str = r.ReadString();
    if (!str.ok()) {
      pos_ = s_.size();
      return false;
    }
    out = std::move(*str);
    pos_ += r.Offset();
    return true;
  }

  // At a number: its value. False for numbers out of the float64 range.
  bool readNumber(double& out) {
    peek();
    size_t start = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
        ++pos_;
      } else {
        break;
      }
    }
    auto [p, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, out);
    return ec == std::errc() && p == s_.data() + pos_ && pos_ > start;
  }

  // Skips one value without recursion. At a delimiter (no value there) it
  // consumes nothing, so a caller's mistake cannot eat a closing bracket.
  void skipValue() {
    char first = peek();
    if (first == ']' || first == '}' || first == ',' || first == ':' || first == '\0') return;
    int depth = 0;
    for (;;) {
      char c = peek();
      if (c == '\0') return;
      switch (c) {
        case '[':
        case '{':
          ++depth;
          ++pos_;
          continue;
        case ']':
        case '}':
          --depth;
          ++pos_;
          break;
        case ',':
        case ':':
          ++pos_;
          continue;
        case '"': {
          ++pos_;
          while (pos_ < s_.size()) {
            char d = s_[pos_++];
            if (d == '\\') {
              ++pos_;
            } else if (d == '"') {
              break;
            }
          }
          break;
        }
        default:
          while (pos_ < s_.size()) {
            char d = s_[pos_];
            if (d == ',' || d == ']' || d == '}' || d == ':' || isWs(d)) break;
            ++pos_;
          }
          break;
      }
      if (depth <= 0) return;
    }
  }

  // Inside a list: true (comma consumed) when another element follows.
  bool nextElement() {
    char c = peek();
    if (c == ',') {
      ++pos_;
      return true;
    }
    return false;
  }

  // Skips the rest of a list's elements and its ']'.
  void finishList() {
    while (nextElement()) skipValue();
    consume(']');
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// The operands of a list as a JSON list: the elements after the one that
// starts at `code_pos`, up to the list's end at `end_pos` (after ']').
std::string operandsJson(std::string_view text, size_t code_pos, size_t end_pos) {
  if (end_pos > text.size() || code_pos >= end_pos) return "[]";
  std::string_view sub = text.substr(code_pos, end_pos - code_pos);
  Scanner s2(sub);
  s2.skipValue();
  if (!s2.nextElement()) return "[]";
  std::string out = "[";
  out.append(sub.substr(s2.pos()));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

class LightSpeedDecoder::Evaluator {
 public:
  Evaluator(LightSpeedDecoder& d, std::string_view text) : d_(d), log_(d.log_), sc_(text) {}

  Value eval(int depth);
  Value freezeResult(const Value& v) { return freeze(v, 0); }

 private:
  Value evalStep(int depth);
  Value readData(int depth);
  Value runStep(int64_t code, size_t step_start, size_t code_pos, int depth);
  void callStoredProcedure(int depth, size_t step_start, size_t code_pos);
  void fillRecord(const table::ListDesc& list, std::vector<Value>& args);

  // Operand helpers: each consumes the comma before the operand.
  bool operand() { return sc_.nextElement(); }
  bool operandNumber(double& out) {
    if (!operand()) return false;
    char c = sc_.peek();
    if (c == '-' || (c >= '0' && c <= '9')) return sc_.readNumber(out);
    sc_.skipValue();
    return false;
  }

  void warnStepData(std::string_view message, size_t code_pos);
  void logValue(core::LogEvent& ev, std::string_view key, const Value& v);
  void logRawList(core::LogEvent& ev, std::string_view key, size_t code_pos);
  void missingOperand(int64_t code, size_t code_pos);
  void warnBudget();

  bool charge(int64_t bytes) {
    if (bytes <= d_.copy_budget_) {
      d_.copy_budget_ -= bytes;
      return true;
    }
    warnBudget();
    return false;
  }
  Value freeze(const Value& v, int depth);
  Value newList(std::vector<Value> elems) {
    auto buf = std::make_shared<std::vector<Value>>(std::move(elems));
    size_t n = buf->size();
    d_.owned_lists_.push_back(buf);
    return Value::List(ValueList{std::move(buf), n});
  }
  Value newMap() {
    Value m = Value::NewMap();
    d_.owned_maps_.push_back(m.AsMap());
    return m;
  }

  LightSpeedDecoder& d_;
  const core::Logger& log_;
  Scanner sc_;
  std::string name_buf_;
  std::deque<std::vector<Value>> arg_pool_;
  size_t arg_depth_ = 0;
};

void LightSpeedDecoder::Evaluator::warnBudget() {
  if (d_.budget_warned_) return;
  d_.budget_warned_ = true;
  log_.Warn().Int("budget_bytes", d_.copy_budget_limit_).Msg("Value copy budget exhausted, dropping copied values");
}

void LightSpeedDecoder::Evaluator::logRawList(core::LogEvent& ev, std::string_view key, size_t code_pos) {
  if (!ev.Enabled()) return;
  // The logger compacts the text to one line and cuts it when too long.
  ev.RawJSON(key, operandsJson(sc_.text(), code_pos, sc_.pos()));
}

// A computed value as JSON, within the per-line bound and what is left of
// the decoder's log budget; a value cut short is logged as text ending in
// "...".
void LightSpeedDecoder::Evaluator::logValue(core::LogEvent& ev, std::string_view key, const Value& v) {
  const size_t limit = static_cast<size_t>(std::min<int64_t>(kMaxLoggedValueBytes, d_.log_budget_));
  std::string out;
  const bool whole = v.ToJsonBounded(out, limit);
  d_.log_budget_ -= static_cast<int64_t>(std::min(out.size(), limit));
  if (whole) {
    ev.RawJSON(key, out);
    return;
  }
  size_t n = std::min(out.size(), limit);
  // Cut at a character boundary.
  for (int i = 0; i < 3 && n > 0 && n < out.size() && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80; ++i) --n;
  out.resize(n);
  out += "...";
  ev.Str(key, out);
}

// Call after the step's list has been finished.
void LightSpeedDecoder::Evaluator::warnStepData(std::string_view message, size_t code_pos) {
  auto ev = log_.Warn();
  logRawList(ev, "step_data", code_pos);
  ev.Msg(message);
}

void LightSpeedDecoder::Evaluator::missingOperand(int64_t code, size_t code_pos) {
  sc_.finishList();
  auto ev = log_.Warn();
  ev.Int("step_type", code);
  logRawList(ev, "step_data", code_pos);
  ev.Msg("Step is missing operands");
}

Value LightSpeedDecoder::Evaluator::eval(int depth) {
  char c = sc_.peek();
  if (c == '[') return evalStep(depth);
  return readData(depth);
}

// A JSON value that is data, not a step: objects become maps, lists inside
// them become lists.
Value LightSpeedDecoder::Evaluator::readData(int depth) {
  switch (sc_.peek()) {
    case '"': {
      std::string s;
      if (!sc_.readString(s)) return Value();
      return Value::String(std::move(s));
    }
    case 't':
      sc_.skipValue();
      return Value::Bool(true);
    case 'f':
      sc_.skipValue();
      return Value::Bool(false);
    case 'n':
      sc_.skipValue();
      return Value();
    case '[': {
      if (depth >= kMaxStepDepth) {
        sc_.skipValue();
        log_.Warn().Int("depth", depth).Msg("Value nested too deeply");
        return Value();
      }
      sc_.consume('[');
      std::vector<Value> elems;
      if (sc_.peek() != ']') {
        do {
          elems.push_back(readData(depth + 1));
        } while (sc_.nextElement());
      }
      sc_.consume(']');
      return newList(std::move(elems));
    }
    case '{': {
      if (depth >= kMaxStepDepth) {
        sc_.skipValue();
        log_.Warn().Int("depth", depth).Msg("Value nested too deeply");
        return Value();
      }
      sc_.consume('{');
      Value m = newMap();
      if (sc_.peek() != '}') {
        do {
          std::string key;
          sc_.readString(key);
          sc_.consume(':');
          (*m.AsMap())[std::move(key)] = readData(depth + 1);
        } while (sc_.nextElement());
      }
      sc_.consume('}');
      return m;
    }
    case '\0':
      return Value();
    default: {
      double d = 0;
      if (!sc_.readNumber(d)) return Value();
      return Value::Float64(d);
    }
  }
}

Value LightSpeedDecoder::Evaluator::evalStep(int depth) {
  size_t step_start = sc_.pos();
  if (depth >= kMaxStepDepth) {
    sc_.skipValue();
    log_.Warn().Int("depth", depth).Msg("Step nested too deeply");
    return Value();
  }
  sc_.consume('[');
  char c = sc_.peek();
  const size_t code_pos = sc_.pos();
  if (c == ']') {
    sc_.consume(']');
    log_.Warn().Msg("Empty step");
    return Value();
  }
  if (!(c == '-' || (c >= '0' && c <= '9'))) {
    sc_.skipValue();
    sc_.finishList();
    auto ev = log_.Warn();
    if (ev.Enabled()) {
      std::string_view raw = sc_.text().substr(step_start, sc_.pos() - step_start);
      if (raw.size() <= kMaxLoggedRaw) ev.RawJSON("step", raw);
    }
    ev.Msg("Step code is not a number");
    return Value();
  }
  double code_f = 0;
  if (!sc_.readNumber(code_f)) {
    sc_.finishList();
    log_.Warn().Msg("Step code is not a number");
    return Value();
  }
  return runStep(truncToInt64(code_f), step_start, code_pos, depth);
}

// Runs the step whose code has just been read; consumes the rest of the
// list including ']'.
Value LightSpeedDecoder::Evaluator::runStep(int64_t code, size_t step_start, size_t code_pos, int depth) {
  for (;;) {
    switch (code) {
      case kBlock: {
        while (operand()) {
          if (sc_.peek() == '[') {
            eval(depth + 1);
          } else {
            size_t at = sc_.pos();
            sc_.skipValue();
            auto ev = log_.Warn();
            if (ev.Enabled()) {
              std::string_view raw = sc_.text().substr(at, sc_.pos() - at);
              if (raw.size() <= kMaxLoggedRaw) ev.RawJSON("block_data", raw);
            }
            ev.Msg("Failed to decode block data");
          }
        }
        sc_.consume(']');
        return Value();
      }

      case kLoad: {
        if (!operand()) {
          missingOperand(code, code_pos);
          return Value();
        }
        char c = sc_.peek();
        double k = 0;
        bool number = c == '-' || (c >= '0' && c <= '9');
        if (!number) sc_.skipValue();
        if (!number || !sc_.readNumber(k)) {
          sc_.finishList();
          log_.Warn().Msg("[LOAD] failed to store key to float64");
          return Value::Int(0);
        }
        sc_.finishList();
        int64_t key = truncToInt64(k);
        auto it = d_.StatementReferences.find(key);
        if (it == d_.StatementReferences.end()) {
          log_.Warn().Int("key", key).Msg("[LOAD] failed to fetch statement reference for key");
          return Value::Int(0);
        }
        const Value& v = it->second;
        int64_t n = heldBytes(v);
        if (n > 64 && !charge(n)) return Value();
        return v;
      }

      case kStore: {
        double k = 0;
        if (!operandNumber(k)) {
          missingOperand(code, code_pos);
          return Value();
        }
        if (!operand()) {
          missingOperand(code, code_pos);
          return Value();
        }
        Value v = eval(depth + 1);
        sc_.finishList();
        d_.StatementReferences[truncToInt64(k)] = std::move(v);
        return Value();
      }

      case kStoreArray: {
        double k = 0, c = 0;
        bool ok = operandNumber(k);
        size_t c_pos = 0;
        if (ok) {
          ok = operand();
          if (ok) {
            char ch = sc_.peek();
            c_pos = sc_.pos();
            if (ch == '-' || (ch >= '0' && ch <= '9')) {
              ok = sc_.readNumber(c);
            } else {
              sc_.skipValue();
              ok = false;
            }
          }
        }
        if (!ok) {
          sc_.finishList();
          warnStepData("Bad step data in STORE_ARRAY", code_pos);
          return Value();
        }
        int64_t ci = truncToInt64(c);
        d_.StatementReferences[truncToInt64(k)] = Value::Int64(ci);
        // The rest of the list is a step of its own whose code is c: run it
        // in place (a loop, so chains of STORE_ARRAY need no stack).
        code = ci;
        code_pos = c_pos;
        if (code == kStoreArray) continue;
        runStep(code, step_start, code_pos, depth);
        return Value();
      }

      case kCallStoredProcedure:
        callStoredProcedure(depth, step_start, code_pos);
        return Value();

      case kCallNativeOperation:
        sc_.finishList();
        warnStepData("Call native operation", code_pos);
        return Value();

      case kIgnored9:
        sc_.finishList();
        return Value();

      case kToBlob:
      case kI64FromString: {
        if (!operand()) {
          missingOperand(code, code_pos);
          return Value();
        }
        std::string s;
        if (sc_.peek() != '"' || !sc_.readString(s)) {
          sc_.skipValue();
          sc_.finishList();
          log_.Warn().Msg(code == kToBlob ? "Unexpected step data in TO_BLOB (expected string)"
                                          : "Unexpected step data in I64_FROM_STRING (expected string)");
          return Value();
        }
        sc_.finishList();
        if (code == kToBlob) {
          auto b = core::Base64Decode(s);
          if (!b.ok()) {
            log_.Error().Str("blob_base64", s).Err(b.error()).Msg("Failed to decode blob");
            return Value();
          }
          return Value::Bytes(std::move(*b));
        }
        // Decimal with an optional sign, as strconv.ParseInt(s, 10, 64).
        std::string_view t = s;
        if (t.size() > 1 && t[0] == '+' && t[1] != '-') t.remove_prefix(1);
        int64_t v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
          log_.Error().Str("input_data", s).Msg("[I64_FROM_STRING] failed to convert string to int64");
          return Value::Int(0);
        }
        return Value::Int64(v);
      }

      case kIf: {
        if (!operand()) {
          missingOperand(code, code_pos);
          return Value();
        }
        Value cond = eval(depth + 1);
        if (cond.kind() != Value::Kind::kInt64) {
          sc_.finishList();
          log_.Warn().Msg("Failed to decode statement in IF");
          return Value();
        }
        if (cond.AsInt64() > 0) {
          if (operand()) eval(depth + 1);
        } else {
          if (operand()) sc_.skipValue();
          if (operand()) {
            if (sc_.peek() == 'n') {
              sc_.skipValue();
            } else {
              eval(depth + 1);
            }
          }
        }
        sc_.finishList();
        return Value();
      }

      case kNot: {
        if (!operand()) {
          missingOperand(code, code_pos);
          return Value();
        }
        Value v = eval(depth + 1);
        sc_.finishList();
        if (v.kind() != Value::Kind::kInt64) {
          log_.Warn().Msg("Unexpected step data in NOT (expected int64)");
          return Value();
        }
        return v;
      }

      case kI64Equal:
      case kI64Add: {
        if (!operand()) {
          missingOperand(code, code_pos);
          return Value();
        }
        Value a = eval(depth + 1);
        if (!operand()) {
          missingOperand(code, code_pos);
          return Value();
        }
        Value b = eval(depth + 1);
        sc_.finishList();
        if (a.kind() != Value::Kind::kInt64 || b.kind() != Value::Kind::kInt64) {
          log_.Warn().Msg(code == kI64Equal ? "Unexpected step data in I64_EQUAL (expected int64)"
                                            : "Unexpected step data in I64_ADD (expected int64)");
          return Value();
        }
        if (code == kI64Equal) return Value::Bool(a.AsInt64() == b.AsInt64());
        // Wraps around like the server's 64-bit arithmetic.
        return Value::Int64(static_cast<int64_t>(static_cast<uint64_t>(a.AsInt64()) + static_cast<uint64_t>(b.AsInt64())));
      }

      case kLog: {
        if (!operand()) {
          missingOperand(code, code_pos);
          return Value();
        }
        auto ev = log_.Debug();
        if (ev.Enabled()) {
          // The operand as it was sent, not evaluated.
          Value raw = readData(depth + 1);
          sc_.finishList();
          ev.Msg("Facebook server log: " + raw.FormatV());
        } else {
          sc_.skipValue();
          sc_.finishList();
        }
        return Value();
      }

      case kNativeOpArrayCreate:
        sc_.finishList();
        return newList({});

      case kNativeOpArrayAppend: {
        if (!operand()) {
          missingOperand(code, code_pos);
          return Value();
        }
        Value list = eval(depth + 1);
        if (!operand()) {
          missingOperand(code, code_pos);
          return Value();
        }
        Value v = eval(depth + 1);
        sc_.finishList();
        if (list.kind() != Value::Kind::kList) {
          log_.Warn().Msg("Unexpected step data in NATIVE_OP_ARRAY_APPEND (expected array)");
          return Value();
        }
        ValueList l = list.AsList();
        if (l.buf && l.buf->size() == l.len) {
          l.buf->push_back(std::move(v));
          ++l.len;
          return Value::List(std::move(l));
        }
        // The view does not end at its buffer's end: copy, as appending to
        // a slice without spare capacity does.
        // Texts and byte strings among the elements are copied too.
        int64_t cost = kCopyNodeBytes + static_cast<int64_t>(l.len + 1) * static_cast<int64_t>(sizeof(Value));
        for (size_t i = 0; i < l.len; ++i) cost += heldBytes((*l.buf)[i]);
        if (!charge(cost)) return Value();
        std::vector<Value> elems;
        elems.reserve(l.len + 1);
        for (size_t i = 0; i < l.len; ++i) elems.push_back((*l.buf)[i]);
        elems.push_back(std::move(v));
        return newList(std::move(elems));
      }

      case kNativeOpArrayGetSize: {
        if (!operand()) {
          missingOperand(code, code_pos);
          return Value();
        }
        Value list = eval(depth + 1);
        sc_.finishList();
        if (list.kind() != Value::Kind::kList) {
          log_.Warn().Msg("Unexpected step data in NATIVE_OP_ARRAY_GET_SIZE (expected array)");
          return Value();
        }
        return Value::Int(static_cast<int64_t>(list.AsList().len));
      }

      case kNativeOpMapCreate:
        sc_.finishList();
        return newMap();

      case kNativeOpMapSet: {
        Value m, key, v;
        for (Value* slot : {&m, &key, &v}) {
          if (!operand()) {
            missingOperand(code, code_pos);
            return Value();
          }
          *slot = eval(depth + 1);
        }
        sc_.finishList();
        if (m.kind() != Value::Kind::kMap || !m.AsMap()) {
          log_.Warn().Msg("Unexpected step data in NATIVE_OP_MAP_SET (expected map)");
          return Value();
        }
        std::string k;
        if (key.kind() == Value::Kind::kString) {
          k = key.AsString();
        } else {
          log_.Warn().Msg("Map set contains non-string key");
          k = key.FormatV();
          // The text form of a shared value can be far longer than the step.
          if (!charge(static_cast<int64_t>(k.size()))) return Value();
        }
        (*m.AsMap())[std::move(k)] = std::move(v);
        return Value();
      }

      case kNativeOpCurrentTime:
        sc_.finishList();
        return Value::Int64(d_.now_ms_ ? d_.now_ms_() : core::SystemClock()->UnixMillis());

      default: {
        sc_.finishList();
        auto ev = log_.Error();
        ev.Int("step_type", code);
        logRawList(ev, "step_data", code_pos);
        ev.Msg("Got unknown step type");
        return Value();
      }
    }
  }
}

void LightSpeedDecoder::Evaluator::callStoredProcedure(int depth, size_t step_start, size_t code_pos) {
  std::string& name = name_buf_;  // not used once the arguments run
  name.clear();
  bool has_name = operand();
  sc_.peek();
  const size_t name_pos = sc_.pos();  // "data" lists the elements after the name
  if (!has_name || sc_.peek() != '"' || !sc_.readString(name)) {
    if (has_name && sc_.peek() != '"') sc_.skipValue();
    sc_.finishList();
    log_.Warn().Msg("Unexpected step data in CALL_STORED_PROCEDURE (expected string)");
    return;
  }
  const table::ListDesc* list = nullptr;
  auto cached = d_.list_cache_.find(name);
  if (cached != d_.list_cache_.end()) {
    list = cached->second;
  } else {
    auto dep = d_.deps_->find(name);
    if (dep != d_.deps_->end()) list = table::FindTableList(dep->second);
    if (list) d_.list_cache_.emplace(name, list);
  }
  if (!list) {
    auto dep = d_.deps_->find(name);
    sc_.finishList();
    bool trace = log_.Enabled(core::LogLevel::kTrace);
    auto ev = log_.Warn();
    ev.Str("reference_name", name);
    if (dep != d_.deps_->end()) ev.Str("ls_type", dep->second);
    if (trace) logRawList(ev, "data", name_pos);
    ev.Msg(dep == d_.deps_->end() ? "Skipping dependency with no reference"
                                        : "Skipping dependency with unrecognized type");
    return;
  }
  // Argument vectors are reused across calls (a deque keeps outer calls'
  // vectors in place while nested calls add more).
  if (arg_pool_.size() <= arg_depth_) arg_pool_.emplace_back();
  std::vector<Value>& args = arg_pool_[arg_depth_];
  args.clear();
  ++arg_depth_;
  while (operand()) args.push_back(eval(depth + 1));
  --arg_depth_;
  sc_.consume(']');
  fillRecord(*list, args);
  args.clear();
}

void LightSpeedDecoder::Evaluator::fillRecord(const table::ListDesc& list, std::vector<Value>& args) {
  const table::RecordDesc& desc = *list.record;
  void* rec = list.append_new(*d_.Table);
  const bool trace = log_.Enabled(core::LogLevel::kTrace);

  auto warnSet = [&](std::string_view message, const Value& v, size_t slot, const table::FieldDesc& f) {
    auto ev = log_.Warn();
    if (!ev.Enabled()) return;
    if (v.kind() == Value::Kind::kString && !v.AsString().empty() && !trace) {
      ev.Str("val", "<redacted string>");
    } else {
      logValue(ev, "val", v);
    }
    ev.Str("val_type", v.TypeName())
        .Int("field_index", static_cast<int64_t>(slot))
        .Str("field_name", f.name)
        .Str("struct_name", desc.name)
        .Msg(message);
  };

  for (size_t slot = 0; slot < desc.field_count; ++slot) {
    const table::FieldDesc& f = desc.fields[slot];
    int64_t pos = f.index;
    if (f.condition_slot >= 0) {
      bool flag = *static_cast<bool*>(desc.field(rec, static_cast<size_t>(f.condition_slot)));
      auto idx = ParseConditionIndex(flag, f.indexes);
      if (!idx.ok()) {
        log_.Warn().Str("struct_name", desc.name).Str("field_name", f.name).Msg("Failed to parse condition index");
        continue;
      }
      pos = *idx;
    }
    if (pos < 0) pos = 0;
    if (static_cast<size_t>(pos) >= args.size()) {
      log_.Warn()
          .Int("data_length", static_cast<int64_t>(args.size()))
          .Str("struct_name", desc.name)
          .Msg("Struct has more fields than the data slice");
      break;
    }
    Value& v = args[static_cast<size_t>(pos)];
    if (v.IsNothing()) continue;
    void* field = desc.field(rec, slot);
    switch (f.kind) {
      case FieldKind::kBool:
        if (v.kind() != Value::Kind::kBool) {
          warnSet("Failed to set bool", v, slot, f);
          continue;
        }
        *static_cast<bool*>(field) = v.AsBool();
        break;
      case FieldKind::kInt:
        if (v.kind() != Value::Kind::kInt) {
          warnSet("Failed to set int", v, slot, f);
          continue;
        }
        *static_cast<int64_t*>(field) = v.AsInt();
        break;
      case FieldKind::kInt64:
        if (v.kind() != Value::Kind::kInt64) {
          warnSet("Failed to set int64", v, slot, f);
          continue;
        }
        *static_cast<int64_t*>(field) = v.AsInt64();
        break;
      case FieldKind::kFloat64:
        if (v.kind() != Value::Kind::kFloat64) {
          warnSet("Failed to set float64", v, slot, f);
          continue;
        }
        *static_cast<double*>(field) = v.AsFloat64();
        break;
      case FieldKind::kString:
        if (v.kind() != Value::Kind::kString) {
          warnSet("Failed to set string", v, slot, f);
          continue;
        }
        *static_cast<std::string*>(field) = std::move(v.MutableString());
        break;
      case FieldKind::kAny:
        *static_cast<Value*>(field) = freeze(v, 0);
        break;
    }
    v = Value();
  }

  table::UnrecognizedArgs* unrec = desc.unrecognized(rec);
  for (size_t i = 0; i < args.size(); ++i) {
    Value& v = args[i];
    if (v.IsNothing()) continue;
    if (unrec) {
      (*unrec)[static_cast<int>(i)] = freeze(v, 0);
    } else {
      auto ev = log_.Warn();
      if (ev.Enabled()) {
        ev.Str("struct_name", desc.name).Int("index", static_cast<int64_t>(i));
        logValue(ev, "item", v);
        ev.Str("item_type", v.TypeName()).Msg("Found unknown non-nil field");
      }
    }
  }
}

// A copy that shares nothing with the decoder's own lists and maps.
Value LightSpeedDecoder::Evaluator::freeze(const Value& v, int depth) {
  switch (v.kind()) {
    case Value::Kind::kList: {
      const ValueList& l = v.AsList();
      if (depth >= table::kMaxValueDepth - 1) return Value();
      if (!charge(kCopyNodeBytes + static_cast<int64_t>(l.len) * static_cast<int64_t>(sizeof(Value)))) return Value();
      auto buf = std::make_shared<std::vector<Value>>();
      buf->reserve(l.len);
      for (size_t i = 0; i < l.len; ++i) buf->push_back(freeze((*l.buf)[i], depth + 1));
      size_t n = buf->size();
      return Value::List(ValueList{std::move(buf), n});
    }
    case Value::Kind::kMap: {
      if (!v.AsMap() || depth >= table::kMaxValueDepth - 1) return Value();
      const ValueMap& m = *v.AsMap();
      if (!charge(kCopyNodeBytes + static_cast<int64_t>(m.size()) * kCopyMapEntryBytes)) return Value();
      auto out = std::make_shared<ValueMap>();
      for (const auto& [k, e] : m) {
        if (!charge(static_cast<int64_t>(k.size()))) return Value();
        out->emplace(k, freeze(e, depth + 1));
      }
      return Value::Map(std::move(out));
    }
    case Value::Kind::kString:
    case Value::Kind::kBytes:
      if (depth > 0 && !charge(heldBytes(v))) return Value();
      return v;
    default:
      return v;
  }
}

// ---------------------------------------------------------------------------

LightSpeedDecoder::LightSpeedDecoder(DependencyMap deps, table::LSTable* table, core::Logger logger)
    : Table(table), Dependencies(std::move(deps)), log_(std::move(logger)) {}

LightSpeedDecoder::LightSpeedDecoder(const DependencyMap* deps, table::LSTable* table, core::Logger logger)
    : Table(table), log_(std::move(logger)), deps_(deps) {}

LightSpeedDecoder::~LightSpeedDecoder() {
  StatementReferences.clear();
  for (auto& l : owned_lists_) l->clear();
  for (auto& m : owned_maps_) m->clear();
}

std::unique_ptr<LightSpeedDecoder> LightSpeedDecoder::New(DependencyMap dependencies, table::LSTable* table,
                                                          core::Logger logger) {
  if (!table) return nullptr;
  return std::unique_ptr<LightSpeedDecoder>(new LightSpeedDecoder(std::move(dependencies), table, std::move(logger)));
}

Value LightSpeedDecoder::Decode(std::string_view step_json) {
  if (core::Error e = core::ValidateJson(step_json)) {
    log_.Warn().Err(e).Msg("Failed to decode step: invalid JSON");
    return Value();
  }
  return decodeValidated(step_json);
}

Value LightSpeedDecoder::decodeValidated(std::string_view step_json) {
  copy_budget_ = copy_budget_limit_ = CopyBudgetFor(step_json.size());
  budget_warned_ = false;
  Evaluator ev(*this, step_json);
  Value v = ev.eval(0);
  // The result must not refer to values the decoder frees.
  Value out = ev.freezeResult(v);
  return out;
}

core::Result<std::unique_ptr<table::LSTable>> DecodePayload(std::string_view payload_json,
                                                            const DependencyMap& dependencies,
                                                            core::Logger logger) {
  // Reads the envelope by hand so that the step stays a view into the
  // payload instead of a copy of it (the step is nearly all of the bytes).
  core::JsonReader r(payload_json);
  std::string_view step;
  if (r.Peek() == core::JsonKind::kNull) {
    if (core::Error e = r.ReadNull()) return e;
  } else {
    if (r.Peek() != core::JsonKind::kObject) return core::JsonTypeError(core::JsonKindName(r.Peek()), "LightSpeedData");
    if (core::Error e = r.BeginObject()) return e;
    std::string key;
    for (;;) {
      auto more = r.NextMember(key);
      if (!more.ok()) return more.error();
      if (!*more) break;
      if (key == "name") {
        // Checked like any text member; the decoder does not need it.
        if (r.Peek() == core::JsonKind::kNull) {
          if (core::Error e = r.ReadNull()) return e;
        } else if (r.Peek() == core::JsonKind::kString) {
          auto name = r.ReadString();
          if (!name.ok()) return name.error();
        } else {
          return core::JsonTypeError(core::JsonKindName(r.Peek()), "string");
        }
        continue;
      }
      auto raw = r.ReadRaw();
      if (!raw.ok()) return raw.error();
      if (key == "step") step = *raw;  // a later member wins
    }
  }
  if (!r.AtEnd()) return r.SyntaxError("trailing data");
  auto t = std::make_unique<table::LSTable>();
  // The decoder lives for this call only, so it may read the caller's map
  // instead of copying it.
  LightSpeedDecoder dec(&dependencies, t.get(), std::move(logger));
  // ReadRaw has validated the step's text.
  if (!step.empty()) dec.decodeValidated(step);
  return t;
}

}  // namespace corvane::lightspeed
