/*
 * Renders a dynamically typed Value as JSON or as short log text, names its kind, and compares two
 * values. The renderers switch on kind() and recurse into lists and maps, passing down a depth
 * that starts at 0 at the entry points here; at kMaxValueDepth a container is replaced by a
 * placeholder, which bounds the recursion. JSON has a full form and a bounded form that gives up
 * once the output passes a limit, while log text is held near kFormatBudget. WriteUnrecognized
 * builds on the JSON form for arguments keyed by position.
 */
#include "corvane/table/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace corvane::table {

namespace {
// Log lines stop expanding a value after this many bytes.
constexpr size_t kFormatBudget = 4096;
}  // namespace

void Value::writeJson(core::JsonWriter& w, int depth) const {
  switch (kind()) {
    case Kind::kNothing: w.Null(); return;
    case Kind::kBool: w.Bool(AsBool()); return;
    case Kind::kFloat64: w.Double(AsFloat64()); return;
    case Kind::kString: w.String(AsString()); return;
    case Kind::kInt64: w.Int(AsInt64()); return;
    case Kind::kInt: w.Int(AsInt()); return;
    case Kind::kBytes: w.Bytes(AsBytes().data(), AsBytes().size()); return;
    case Kind::kList: {
      if (depth >= kMaxValueDepth) {
        w.Null();
        return;
      }
      w.BeginArray();
      const ValueList& l = AsList();
      // Only the first len elements belong to this list, so the loop must not run to the size of
      // the buffer. With len 0 the buffer is not touched.
      for (size_t i = 0; i < l.len; ++i) (*l.buf)[i].writeJson(w, depth + 1);
      w.EndArray();
      return;
    }
    case Kind::kMap: {
      // A map value may hold a null pointer; it is written as null, and the test must come before
      // the dereference below.
      if (depth >= kMaxValueDepth || !AsMap()) {
        w.Null();
        return;
      }
      w.BeginObject();
      for (const auto& [k, v] : *AsMap()) {
        w.Key(k);
        v.writeJson(w, depth + 1);
      }
      w.EndObject();
      return;
    }
  }
}

// Returns false as soon as the output is longer than limit, leaving brackets unclosed, so the text
// is usable as JSON only after true. The limit is compared with the writer's entire output, not
// with this value's share of it.
bool Value::writeJsonBounded(core::JsonWriter& w, int depth, size_t limit) const {
  if (w.Out().size() > limit) return false;
  switch (kind()) {
    case Kind::kList: {
      if (depth >= kMaxValueDepth) {
        w.Null();
        return true;
      }
      w.BeginArray();
      const ValueList& l = AsList();
      for (size_t i = 0; i < l.len; ++i) {
        if (!(*l.buf)[i].writeJsonBounded(w, depth + 1, limit)) return false;
      }
      w.EndArray();
      return w.Out().size() <= limit;
    }
    case Kind::kMap: {
      if (depth >= kMaxValueDepth || !AsMap()) {
        w.Null();
        return true;
      }
      w.BeginObject();
      for (const auto& [k, v] : *AsMap()) {
        if (w.Out().size() > limit) return false;
        w.Key(k);
        if (!v.writeJsonBounded(w, depth + 1, limit)) return false;
      }
      w.EndObject();
      return w.Out().size() <= limit;
    }
    case Kind::kString:
      // Avoids escaping a huge string just to reject it. With limit 10, a 25-byte string has its
      // first 10 bytes written and fails; a 9-byte one is written in full, but its quotes make 11
      // bytes, so the size check afterwards fails it too.
      if (AsString().size() > limit) {
        // Only the part that can still fit is escaped.
        w.String(std::string_view(AsString()).substr(0, limit));
        return false;
      }
      writeJson(w, depth);
      return w.Out().size() <= limit;
    case Kind::kBytes:
      if (AsBytes().size() > limit) {
        w.Bytes(AsBytes().data(), limit);
        return false;
      }
      writeJson(w, depth);
      return w.Out().size() <= limit;
    default:
      writeJson(w, depth);
      return w.Out().size() <= limit;
  }
}

// On false, out holds a cut-off prefix that the caller must discard or treat as plain text.
bool Value::ToJsonBounded(std::string& out, size_t limit) const {
  core::JsonWriter w(out);
  return writeJsonBounded(w, 0, limit);
}

std::string Value::ToJson() const {
  std::string out;
  core::JsonWriter w(out);
  WriteJson(w);
  return out;
}

// The names are spelled as Go prints its types, so a byte string is "[]uint8" and a list
// "[]interface {}".
std::string_view Value::TypeName() const {
  switch (kind()) {
    case Kind::kNothing: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kFloat64: return "float64";
    case Kind::kString: return "string";
    case Kind::kInt64: return "int64";
    case Kind::kInt: return "int";
    case Kind::kBytes: return "[]uint8";
    case Kind::kList: return "[]interface {}";
    case Kind::kMap: return "map[string]interface {}";
  }
  return "<nil>";
}

std::string FormatFloatV(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // This first pass serves to learn the decimal exponent: 250 gives "2.5e+02", so exp is 2 and the
  // fixed form "250" is returned.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  int exp = 0;
  size_t e = s.find('e');
  // std::from_chars rejects a leading plus sign, so it is stepped over; a minus is parsed as part
  // of the number.
  if (e != std::string_view::npos) std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  // %v uses the shortest digits and switches to exponent form outside
  // [1e-4, 1e6), as %g does with its default precision.
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fix = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fix.ptr - buf);
}

void Value::formatV(std::string& out, int depth, size_t& budget) const {
  // The budget is a soft cap, tested before an item is added, so the result can end somewhat
  // longer than it. Closing brackets are still added after a cut, which keeps the text balanced.
  if (out.size() > budget) return;
  switch (kind()) {
    case Kind::kNothing: out += "<nil>"; return;
    case Kind::kBool: out += AsBool() ? "true" : "false"; return;
    case Kind::kFloat64: out += FormatFloatV(AsFloat64()); return;
    case Kind::kString: out.append(AsString(), 0, std::min(AsString().size(), budget)); return;
    case Kind::kInt64: out += std::to_string(AsInt64()); return;
    case Kind::kInt: out += std::to_string(AsInt()); return;
    case Kind::kBytes: {
      out += '[';
      bool first = true;
      for (uint8_t b : AsBytes()) {
        if (out.size() > budget) break;
        if (!first) out += ' ';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      return;
    }
    case Kind::kList: {
      if (depth >= kMaxValueDepth) {
        out += "[...]";
        return;
      }
      out += '[';
      const ValueList& l = AsList();
      for (size_t i = 0; i < l.len && out.size() <= budget; ++i) {
        if (i) out += ' ';
        (*l.buf)[i].formatV(out, depth + 1, budget);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      if (depth >= kMaxValueDepth || !AsMap()) {
        out += "map[...]";
        return;
      }
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : *AsMap()) {
        if (out.size() > budget) break;
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        v.formatV(out, depth + 1, budget);
      }
      out += ']';
      return;
    }
  }
}

std::string Value::FormatV() const {
  std::string out;
  size_t budget = kFormatBudget;
  formatV(out, 0, budget);
  return out;
}

bool Value::operator==(const Value& other) const {
  // Kinds are not converted: an int 1 and an int64 1 are unequal.
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::kList: {
      const ValueList& a = AsList();
      const ValueList& b = other.AsList();
      // Lengths, not buffer sizes, are compared, so two lists over buffers of different sizes can
      // be equal.
      if (a.len != b.len) return false;
      for (size_t i = 0; i < a.len; ++i) {
        if (!((*a.buf)[i] == (*b.buf)[i])) return false;
      }
      return true;
    }
    case Kind::kMap: {
      const auto& a = AsMap();
      const auto& b = other.AsMap();
      // Covers a shared map and two null ones without walking the entries. A null map is unequal
      // to an empty one.
      if (a == b) return true;
      if (!a || !b) return false;
      return *a == *b;
    }
    case Kind::kNothing: return true;
    case Kind::kBool: return AsBool() == other.AsBool();
    // Follows floating-point rules, so a NaN is unequal even to itself.
    case Kind::kFloat64: return AsFloat64() == other.AsFloat64();
    case Kind::kString: return AsString() == other.AsString();
    case Kind::kInt64: return AsInt64() == other.AsInt64();
    case Kind::kInt: return AsInt() == other.AsInt();
    case Kind::kBytes: return AsBytes() == other.AsBytes();
  }
  return false;
}

void WriteUnrecognized(core::JsonWriter& w, const UnrecognizedArgs& args) {
  // Keys sort as text, the way maps with integer keys are written.
  std::vector<std::pair<std::string, const Value*>> keys;
  keys.reserve(args.size());
  // The pointers refer into args, which avoids copying the values and requires args to stay
  // unchanged until the loop below ends.
  for (const auto& [k, v] : args) keys.emplace_back(std::to_string(k), &v);
  // Text order differs from numeric order: positions 2, 9 and 10 are written as "10", "2", "9".
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.BeginObject();
  for (const auto& [k, v] : keys) {
    w.Key(k);
    v->WriteJson(w);
  }
  w.EndObject();
}

}  // namespace corvane::table
