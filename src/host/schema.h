// The JSON shape of a parameter or result record, written as JSON.
//
// The method table records, for each host method, the shape of the record
// its handler decodes its params into, derived from the same member lists
// (JsonFields) that the decoding uses. Tools print it so that the host
// protocol's reference and the typed host clients can be checked against
// what this binary really reads; it never drives behaviour.
//
// Shapes: "boolean", "integer" (signed), "unsigned", "number" (floating
// point), "text", "bytes" (padded standard Base64), "any" (kept as raw
// JSON), {"list": shape}, {"map": shape} (text keys), {"nullable": shape}
// (a reference that reads null), {"object": [member...]} where a member is
// {"name": ..., "type": shape, "optional": true|false} and optional means
// left out of output when empty, and "custom" for types that read
// themselves.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <tuple>
#include <type_traits>

#include "core/json.h"
#include "core/json_record.h"

namespace corvane::host {

template <typename T>
void DescribeShape(core::JsonWriter& w) {
  using namespace core;
  if constexpr (std::is_same_v<T, RawJson> || std::is_same_v<T, JsonAny>) {
    w.String("any");
  } else if constexpr (CustomJsonRead<T> || CustomJsonWrite<T>) {
    w.String("custom");
  } else if constexpr (std::is_same_v<T, bool>) {
    w.String("boolean");
  } else if constexpr (std::is_enum_v<T>) {
    DescribeShape<std::underlying_type_t<T>>(w);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.String("integer");
  } else if constexpr (std::is_integral_v<T>) {
    w.String("unsigned");
  } else if constexpr (std::is_floating_point_v<T>) {
    w.String("number");
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String("text");
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.String("bytes");
  } else if constexpr (kIsReference<T>) {
    w.BeginObject();
    w.Key("nullable");
    DescribeShape<std::remove_cvref_t<decltype(*std::declval<T>())>>(w);
    w.EndObject();
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    w.BeginObject();
    w.Key("list");
    DescribeShape<typename T::value_type>(w);
    w.EndObject();
  } else if constexpr (IsStdMap<T>::value) {
    w.BeginObject();
    w.Key("map");
    DescribeShape<typename T::mapped_type>(w);
    w.EndObject();
  } else if constexpr (JsonRecord<T>) {
    w.BeginObject();
    w.Key("object");
    w.BeginArray();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (field.flags & kNotJson) return;
            using M = std::remove_cvref_t<decltype(std::declval<T>().*(field.member))>;
            w.BeginObject();
            w.Key("name");
            w.String(field.name);
            w.Key("type");
            DescribeShape<M>(w);
            w.Key("optional");
            w.Bool((field.flags & kOmitEmpty) != 0);
            w.EndObject();
          };
          (one(f), ...);
          (void)one;  // a record without members
        },
        T::JsonFields());
    w.EndArray();
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <typename T>
std::string DescribeShape() {
  std::string out;
  core::JsonWriter w(out);
  DescribeShape<T>(w);
  return out;
}

}  // namespace corvane::host
