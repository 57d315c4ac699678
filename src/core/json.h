// JSON text: a writer with exact output control and a strict pull reader.
//
// JsonWriter produces compact JSON the way the host and the device data
// expect it: strings with '<', '>', '&', U+2028 and U+2029 written as \uXXXX,
// invalid UTF-8 replaced by U+FFFD, exact 64-bit integers, shortest
// round-trip doubles, byte strings as padded standard Base64.
//
// JsonReader reads JSON text token by token without building a tree. It is
// strict (RFC 8259: no trailing commas, no comments, no leading zeros) and
// bounds nesting at kMaxJsonDepth without recursion when skipping values, so
// no input can exhaust the stack. Raw values come back as views into the
// input, so numbers and nested documents stay byte-exact.
//
// Thread-safety: instances are not shared; use one per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::core {

inline constexpr int kMaxJsonDepth = 10000;

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void Null() { sep(); out_ += "null"; }
  void Bool(bool v) { sep(); out_ += v ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view v);
  void Bytes(const uint8_t* data, size_t size);
  // Writes already encoded JSON as it is ("null" when empty).
  void Raw(std::string_view json);

  void BeginObject() { sep(); out_ += '{'; first_ = true; }
  void Key(std::string_view name);
  void EndObject() { out_ += '}'; first_ = false; }
  void BeginArray() { sep(); out_ += '['; first_ = true; }
  void EndArray() { out_ += ']'; first_ = false; }

  std::string& Out() { return out_; }

  // Appends `v` as a quoted, escaped JSON string.
  static void AppendString(std::string& out, std::string_view v);

 private:
  void sep() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) out_ += ',';
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
  bool after_key_ = false;
};

enum class JsonKind { kNone, kNull, kBool, kNumber, kString, kArray, kObject };

// Sentinel for "the JSON text ended early or is malformed".
const Error& ErrJsonSyntax();

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Kind of the next value (after white space); kNone at end or on a byte
  // that starts no value.
  JsonKind Peek();
  // True when only white space is left.
  bool AtEnd();
  size_t Offset() const { return pos_; }
  std::string_view Text() const { return text_; }

  Error ReadNull();
  Result<bool> ReadBool();
  // The raw number token, validated against the JSON grammar.
  Result<std::string_view> ReadNumberToken();
  Result<int64_t> ReadInt64();
  Result<uint64_t> ReadUint64();
  Result<double> ReadDouble();
  // The unescaped string. Invalid UTF-8 and lone surrogates become U+FFFD.
  Result<std::string> ReadString();
  // Validates and skips the next value; returns its exact text.
  Result<std::string_view> ReadRaw();

  // Object iteration: BeginObject, then NextMember until it returns false.
  Error BeginObject();
  // Reads the next member name into `name` and the colon; false after '}'.
  Result<bool> NextMember(std::string& name);
  Error BeginArray();
  // True when another element follows; false after ']'.
  Result<bool> NextElement();

  Error SyntaxError(std::string_view what) const;

 private:
  void skipWs();
  Result<std::string_view> scanNumber();
  Error scanString(std::string* out);

  std::string_view text_;
  size_t pos_ = 0;
  // Object/array iteration state for NextMember/NextElement.
  bool need_comma_ = false;
  int depth_ = 0;
};

// Validates that `text` holds exactly one JSON value (white space around it
// allowed).
Error ValidateJson(std::string_view text);

}  // namespace corvane::core
