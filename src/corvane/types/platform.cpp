/*
 * Converts Platform between its enum value, its text form and JSON. String() and FromString()
 * share one name table, writing goes through String(), and ReadJson hands the raw text of one
 * value to UnmarshalJSON.
 */
#include "corvane/types/platform.h"

#include <array>
#include <string>

namespace corvane::types {
namespace {

// The index is the enum value, so the order must follow Platform::Value: index 4 is MessengerLite,
// "messenger-lite".
constexpr std::array<std::string_view, 7> kNames = {
    "", "instagram", "facebook", "messenger", "messenger-lite", "messenger-lite-android", "facebook-tor",
};

}  // namespace

std::string_view Platform::String() const {
  if (v_ < 0 || static_cast<size_t>(v_) >= kNames.size()) return "";
  return kNames[static_cast<size_t>(v_)];
}

Platform Platform::FromString(std::string_view text) {
  if (text.empty()) return Unset;
  // Slot 0 is the empty text of Unset, so the search starts at 1.
  for (size_t i = 1; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<Value>(i);
  }
  return Unset;
}

std::string Platform::MarshalJSON() const {
  std::string out;
  core::JsonWriter::AppendString(out, String());
  return out;
}

Platform Platform::UnmarshalJSON(std::string_view json) {
  // Trim JSON white space so " 4 " reads like "4".
  while (!json.empty() && (json.front() == ' ' || json.front() == '\t' || json.front() == '\n' || json.front() == '\r'))
    json.remove_prefix(1);
  while (!json.empty() && (json.back() == ' ' || json.back() == '\t' || json.back() == '\n' || json.back() == '\r'))
    json.remove_suffix(1);
  if (json.size() == 1) {
    switch (json[0]) {
      case '1': return Instagram;
      case '2': return Facebook;
      case '3': return Messenger;
      case '4': return FacebookTor;
      case '5': return MessengerLite;
      case '6': return MessengerLiteAndroid;
      default: return Unset;
    }
  }
  if (json.size() >= 2 && json.front() == '"') {
    core::JsonReader r(json);
    auto s = r.ReadString();
    // AtEnd() rejects text after the closing quote: "facebook" followed by x gives Unset.
    if (s.ok() && r.AtEnd()) return FromString(*s);
  }
  return Unset;
}

void Platform::WriteJson(core::JsonWriter& w) const { w.String(String()); }

core::Error Platform::ReadJson(core::JsonReader& r) {
  // Taking the whole value first moves the reader past it even when it is an object or an unknown
  // name, which then decodes to Unset.
  auto raw = r.ReadRaw();
  if (!raw.ok()) return raw.error();
  *this = UnmarshalJSON(*raw);
  return core::Error();
}

}  // namespace corvane::types
