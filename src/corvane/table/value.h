// Dynamic values of LightSpeed programs and of the table's any-value fields.
//
// A LightSpeed payload computes with the JSON kinds (booleans, 64-bit
// floats, texts, lists, objects, null) and a few of its own: 64-bit integers
// (from I64_FROM_STRING), plain machine integers (only from failure paths
// and list sizes), byte strings and maps from text to value. The kinds stay
// distinct on purpose: a record field of type int64 accepts only an Int64
// value, so a JSON number (Float64) never lands in it by accident.
//
// "Nothing" stands for both an absent value and JSON null.
//
// Lists behave like slices: a list value is a view (buffer, length) and
// appending to a view that ends at the buffer's end extends the buffer in
// place, so building a list step by step costs amortised O(1) per element.
// Elements below a view's length never change. Maps are shared: every copy
// of a map value refers to the same map.
//
// Thread-safety: values that are no longer mutated (the ones stored in a
// finished table) may be read from any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base64.h"
#include "core/json.h"

namespace corvane::table {

class Value;

// A plain machine integer (Go's int), kept apart from Int64.
struct PlainInt {
  int64_t v = 0;
  bool operator==(const PlainInt&) const = default;
};

struct ValueList {
  std::shared_ptr<std::vector<Value>> buf;
  size_t len = 0;
};

using ValueMap = std::map<std::string, Value, std::less<>>;
using ValueMapRef = std::shared_ptr<ValueMap>;

// Nesting deeper than this is never written out (defensive; the decoder
// never stores deeper values in a table).
inline constexpr int kMaxValueDepth = 64;

class Value {
 public:
  enum class Kind : uint8_t { kNothing, kBool, kFloat64, kString, kInt64, kInt, kBytes, kList, kMap };

  Value() = default;
  static Value Bool(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
  static Value Float64(double d) { return Value(Storage(std::in_place_index<2>, d)); }
  static Value String(std::string s) { return Value(Storage(std::in_place_index<3>, std::move(s))); }
  static Value Int64(int64_t i) { return Value(Storage(std::in_place_index<4>, i)); }
  static Value Int(int64_t i) { return Value(Storage(std::in_place_index<5>, PlainInt{i})); }
  static Value Bytes(core::Bytes b) { return Value(Storage(std::in_place_index<6>, std::move(b))); }
  static Value List(ValueList l) { return Value(Storage(std::in_place_index<7>, std::move(l))); }
  static Value NewList() { return List(ValueList{std::make_shared<std::vector<Value>>(), 0}); }
  static Value Map(ValueMapRef m) { return Value(Storage(std::in_place_index<8>, std::move(m))); }
  static Value NewMap() { return Map(std::make_shared<ValueMap>()); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNothing() const { return v_.index() == 0; }

  // Accessors; call only for the matching kind.
  bool AsBool() const { return std::get<1>(v_); }
  double AsFloat64() const { return std::get<2>(v_); }
  const std::string& AsString() const { return std::get<3>(v_); }
  std::string& MutableString() { return std::get<3>(v_); }
  int64_t AsInt64() const { return std::get<4>(v_); }
  int64_t AsInt() const { return std::get<5>(v_).v; }
  const core::Bytes& AsBytes() const { return std::get<6>(v_); }
  const ValueList& AsList() const { return std::get<7>(v_); }
  const ValueMapRef& AsMap() const { return std::get<8>(v_); }

  // Number of list elements; 0 for other kinds.
  size_t ListSize() const { return kind() == Kind::kList ? AsList().len : 0; }
  const Value& ListAt(size_t i) const { return (*AsList().buf)[i]; }

  // JSON form: integers as numbers, byte strings as padded Base64, lists as
  // arrays, maps as objects with keys in ascending order, nothing as null.
  void WriteJson(core::JsonWriter& w) const { writeJson(w, 0); }
  std::string ToJson() const;
  // Appends the JSON form to `out` but stops once `out` holds more than
  // `limit` bytes: false when it stopped (`out` then holds an unfinished
  // prefix). Values that share lists and maps can have a JSON form far
  // larger than the memory they take; this bounds the work too.
  bool ToJsonBounded(std::string& out, size_t limit) const;

  // The Go type name of the kind ("int64", "float64", "[]interface {}"),
  // as log lines name value types.
  std::string_view TypeName() const;

  // The value as Go's %v prints it ("[1 a]", "map[k:v]", "<nil>"), with
  // nesting and length bounded for log lines.
  std::string FormatV() const;

  // Structural equality (lists by elements, maps by entries).
  bool operator==(const Value& other) const;

 private:
  using Storage = std::variant<std::monostate, bool, double, std::string, int64_t, PlainInt, core::Bytes, ValueList,
                               ValueMapRef>;
  explicit Value(Storage s) : v_(std::move(s)) {}
  void writeJson(core::JsonWriter& w, int depth) const;
  bool writeJsonBounded(core::JsonWriter& w, int depth, size_t limit) const;
  void formatV(std::string& out, int depth, size_t& budget) const;

  Storage v_;
};

// Arguments of a stored-procedure call that no field took, by position.
using UnrecognizedArgs = std::map<int, Value>;

// Writes an Unrecognized map: keys are the positions in decimal, in
// ascending text order ("10" before "2").
void WriteUnrecognized(core::JsonWriter& w, const UnrecognizedArgs& args);

// Go's %v of a 64-bit float.
std::string FormatFloatV(double d);

}  // namespace corvane::table
