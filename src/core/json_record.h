// Records that describe their JSON members once.
//
// A record lists its members in a static `JsonFields()` function:
//
//   struct UserInfo {
//     int64_t id = 0;
//     std::string name;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(JsonField("id", &UserInfo::id),
//                              JsonField("name", &UserInfo::name, kOmitEmpty));
//     }
//   };
//
// From that description come writing (ToJson / WriteJson), reading
// (FromJson / ReadJson) and the output-size estimate (JsonExceedsLimit).
//
// Type mapping: bool; integers (read only from integer literals in range);
// floating point; std::string as text; Bytes (std::vector<uint8_t>) as
// padded Base64; RawJson kept as exact text; JsonAny as a dynamic value;
// std::optional / std::shared_ptr / std::unique_ptr as references (null when
// empty); std::vector and std::array as lists; std::map with text or integer
// keys as objects with keys in ascending text order; records as objects with
// members in declared order. A type may take over with member functions
// `void WriteJson(JsonWriter&) const`, `Error ReadJson(JsonReader&)`,
// `bool JsonExceedsLimit(int64_t& budget, int depth) const` and
// `bool JsonIsEmpty() const`.
//
// Reading follows the usual rules of the host protocol: unknown members are
// ignored, a JSON null leaves the value untouched (references become
// empty), a type mismatch is an error.
//
// Thread-safety: pure functions over the values given.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "core/result.h"

namespace corvane::core {

// Exact JSON text kept as it is (written verbatim; "null" when empty).
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1,  // left out of output when empty (zero, false, "", empty list, null)
  kNotJson = 2,    // never written or read, but counted by the size estimate
};

template <typename C, typename M>
struct JsonFieldDesc {
  std::string_view name;      // JSON member name
  M C::*member;
  unsigned flags;
  std::string_view declared;  // name used by the size estimate
};

template <typename C, typename M>
constexpr JsonFieldDesc<C, M> JsonField(std::string_view name, M C::*member, unsigned flags = kNoFlags,
                                        std::string_view declared = {}) {
  return JsonFieldDesc<C, M>{name, member, flags, declared.empty() ? name : declared};
}

template <typename T>
concept JsonRecord = requires { T::JsonFields(); };

template <typename T>
concept CustomJsonWrite = requires(const T& v, JsonWriter& w) { v.WriteJson(w); };
template <typename T>
concept CustomJsonRead = requires(T& v, JsonReader& r) {
  { v.ReadJson(r) } -> std::same_as<Error>;
};
template <typename T>
concept CustomJsonLimit = requires(const T& v, int64_t& b, int d) {
  { v.JsonExceedsLimit(b, d) } -> std::same_as<bool>;
};
template <typename T>
concept CustomJsonEmpty = requires(const T& v) {
  { v.JsonIsEmpty() } -> std::same_as<bool>;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsUniquePtr : std::false_type {};
template <typename T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <typename T>
struct IsStdMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};

template <typename T>
inline constexpr bool kIsReference = IsOptional<T>::value || IsSharedPtr<T>::value || IsUniquePtr<T>::value;

class JsonAny;

// ---- writing ---------------------------------------------------------------

template <typename T>
void WriteJson(JsonWriter& w, const T& v);

template <typename T>
bool JsonIsEmpty(const T& v) {
  if constexpr (CustomJsonEmpty<T>) {
    return v.JsonIsEmpty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> || IsVector<T>::value ||
                       IsStdMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return v.text.empty();
  } else if constexpr (kIsReference<T>) {
    return !v;
  } else if constexpr (IsStdArray<T>::value) {
    return std::tuple_size_v<T> == 0;
  } else {
    return false;  // records are never empty
  }
}

template <typename K>
std::string JsonMapKey(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    return k;
  } else {
    static_assert(std::is_integral_v<K>, "map keys are text or integers");
    return std::to_string(k);
  }
}

template <typename T>
void WriteJson(JsonWriter& w, const T& v) {
  if constexpr (CustomJsonWrite<T>) {
    v.WriteJson(w);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    WriteJson(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.Bytes(v.data(), v.size());
  } else if constexpr (std::is_same_v<T, RawJson>) {
    w.Raw(v.text);
  } else if constexpr (kIsReference<T>) {
    if (v) {
      WriteJson(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteJson(w, e);
    w.EndArray();
  } else if constexpr (IsStdMap<T>::value) {
    w.BeginObject();
    if constexpr (std::is_same_v<typename T::key_type, std::string>) {
      for (const auto& [k, val] : v) {
        w.Key(k);
        WriteJson(w, val);
      }
    } else {
      std::map<std::string, const typename T::mapped_type*> sorted;
      for (const auto& [k, val] : v) sorted.emplace(JsonMapKey(k), &val);
      for (const auto& [k, val] : sorted) {
        w.Key(k);
        WriteJson(w, *val);
      }
    }
    w.EndObject();
  } else if constexpr (JsonRecord<T>) {
    w.BeginObject();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (field.flags & kNotJson) return;
            const auto& m = v.*(field.member);
            if ((field.flags & kOmitEmpty) && JsonIsEmpty(m)) return;
            w.Key(field.name);
            WriteJson(w, m);
          };
          (one(f), ...);
        },
        T::JsonFields());
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Compact JSON of `v`.
template <typename T>
std::string ToJson(const T& v) {
  std::string out;
  JsonWriter w(out);
  WriteJson(w, v);
  return out;
}

// ---- reading ---------------------------------------------------------------

template <typename T>
Error ReadJson(JsonReader& r, T& v);

inline Error JsonTypeError(std::string_view json_kind, std::string_view type) {
  return Error::Format("json: cannot unmarshal {} into value of type {}", json_kind, type);
}

inline std::string_view JsonKindName(JsonKind k) {
  switch (k) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return "bool";
    case JsonKind::kNumber: return "number";
    case JsonKind::kString: return "string";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
    default: return "invalid value";
  }
}

template <typename T>
Error ReadJson(JsonReader& r, T& v) {
  JsonKind k = r.Peek();
  if (k == JsonKind::kNone) return r.SyntaxError("expected value");
  if constexpr (kIsReference<T>) {
    if (k == JsonKind::kNull) {
      v.reset();
      return r.ReadNull();
    }
    using E = std::remove_cvref_t<decltype(*v)>;
    if constexpr (IsOptional<T>::value) {
      if (!v) v.emplace();
    } else if constexpr (IsSharedPtr<T>::value) {
      if (!v) v = std::make_shared<E>();
    } else {
      if (!v) v = std::make_unique<E>();
    }
    return ReadJson(r, *v);
  } else if constexpr (CustomJsonRead<T>) {
    return v.ReadJson(r);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    auto raw = r.ReadRaw();
    if (!raw.ok()) return raw.error();
    v.text.assign(raw->data(), raw->size());
    return Error();
  } else {
    if (k == JsonKind::kNull) return r.ReadNull();  // null leaves the value as it is
    if constexpr (std::is_same_v<T, bool>) {
      if (k != JsonKind::kBool) return JsonTypeError(JsonKindName(k), "bool");
      auto b = r.ReadBool();
      if (!b.ok()) return b.error();
      v = *b;
      return Error();
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> u{};
      if (Error e = ReadJson(r, u)) return e;
      v = static_cast<T>(u);
      return Error();
    } else if constexpr (std::is_integral_v<T>) {
      if (k != JsonKind::kNumber) return JsonTypeError(JsonKindName(k), "integer");
      if constexpr (std::is_signed_v<T>) {
        auto n = r.ReadInt64();
        if (!n.ok()) return n.error();
        if (*n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max())
          return JsonTypeError("number", "integer");
        v = static_cast<T>(*n);
      } else {
        auto n = r.ReadUint64();
        if (!n.ok()) return n.error();
        if (*n > std::numeric_limits<T>::max()) return JsonTypeError("number", "unsigned integer");
        v = static_cast<T>(*n);
      }
      return Error();
    } else if constexpr (std::is_floating_point_v<T>) {
      if (k != JsonKind::kNumber) return JsonTypeError(JsonKindName(k), "float");
      auto n = r.ReadDouble();
      if (!n.ok()) return n.error();
      v = static_cast<T>(*n);
      return Error();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (k != JsonKind::kString) return JsonTypeError(JsonKindName(k), "string");
      auto s = r.ReadString();
      if (!s.ok()) return s.error();
      v = std::move(*s);
      return Error();
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (k != JsonKind::kString) return JsonTypeError(JsonKindName(k), "[]byte");
      auto s = r.ReadString();
      if (!s.ok()) return s.error();
      auto b = Base64Decode(*s);
      if (!b.ok()) return b.error();
      v = std::move(*b);
      return Error();
    } else if constexpr (IsVector<T>::value) {
      if (k != JsonKind::kArray) return JsonTypeError(JsonKindName(k), "list");
      v.clear();
      if (Error e = r.BeginArray()) return e;
      for (;;) {
        auto more = r.NextElement();
        if (!more.ok()) return more.error();
        if (!*more) return Error();
        v.emplace_back();
        if (Error e = ReadJson(r, v.back())) return e;
      }
    } else if constexpr (IsStdArray<T>::value) {
      if (k != JsonKind::kArray) return JsonTypeError(JsonKindName(k), "array");
      if (Error e = r.BeginArray()) return e;
      size_t i = 0;
      for (;; ++i) {
        auto more = r.NextElement();
        if (!more.ok()) return more.error();
        if (!*more) break;
        if (i < v.size()) {
          if (Error e = ReadJson(r, v[i])) return e;
        } else {
          auto skipped = r.ReadRaw();
          if (!skipped.ok()) return skipped.error();
        }
      }
      for (; i < v.size(); ++i) v[i] = typename T::value_type{};
      return Error();
    } else if constexpr (IsStdMap<T>::value) {
      if (k != JsonKind::kObject) return JsonTypeError(JsonKindName(k), "map");
      if (Error e = r.BeginObject()) return e;
      std::string name;
      for (;;) {
        auto more = r.NextMember(name);
        if (!more.ok()) return more.error();
        if (!*more) return Error();
        typename T::key_type key{};
        if constexpr (std::is_same_v<typename T::key_type, std::string>) {
          key = name;
        } else {
          JsonReader kr(name);
          if constexpr (std::is_signed_v<typename T::key_type>) {
            auto kv = kr.ReadInt64();
            if (!kv.ok() || !kr.AtEnd()) return JsonTypeError("object key", "integer");
            key = static_cast<typename T::key_type>(*kv);
          } else {
            auto ku = kr.ReadUint64();
            if (!ku.ok() || !kr.AtEnd()) return JsonTypeError("object key", "integer");
            key = static_cast<typename T::key_type>(*ku);
          }
        }
        if (Error e = ReadJson(r, v[key])) return e;
      }
    } else if constexpr (JsonRecord<T>) {
      if (k != JsonKind::kObject) return JsonTypeError(JsonKindName(k), "object");
      if (Error e = r.BeginObject()) return e;
      std::string name;
      for (;;) {
        auto more = r.NextMember(name);
        if (!more.ok()) return more.error();
        if (!*more) return Error();
        bool matched = false;
        Error err;
        std::apply(
            [&](const auto&... f) {
              auto one = [&](const auto& field) {
                if (matched || (field.flags & kNotJson) || field.name != name) return;
                matched = true;
                err = ReadJson(r, v.*(field.member));
              };
              (one(f), ...);
            },
            T::JsonFields());
        if (err) return err;
        if (!matched) {
          auto skipped = r.ReadRaw();
          if (!skipped.ok()) return skipped.error();
        }
      }
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
  }
}

// Reads exactly one JSON value of type T from `text` (white space around it
// allowed, anything else after it is an error).
template <typename T>
Result<T> FromJson(std::string_view text) {
  T v{};
  JsonReader r(text);
  if (Error e = ReadJson(r, v)) return e;
  if (!r.AtEnd()) return r.SyntaxError("trailing data");
  return v;
}

// Like FromJson but decodes into an existing value.
template <typename T>
Error FromJsonInto(std::string_view text, T& v) {
  JsonReader r(text);
  if (Error e = ReadJson(r, v)) return e;
  if (!r.AtEnd()) return r.SyntaxError("trailing data");
  return Error();
}

// ---- size estimate ---------------------------------------------------------

inline constexpr int kJsonEstimateMaxDepth = 100;

// Charges a cost against the budget; true when it does not fit.
inline bool JsonCharge(int64_t& budget, int64_t cost) {
  if (cost > budget) return true;
  budget -= cost;
  return false;
}

// A conservative upper bound of the encoded size of `v`: true when it may
// not fit in `budget`, which is lowered as the walk goes. References and
// dynamic values count as a nesting level of their own.
template <typename T>
bool JsonExceedsLimit(const T& v, int64_t& budget, int depth) {
  if (depth > kJsonEstimateMaxDepth) return true;
  const int next = depth + 1;
  if constexpr (CustomJsonLimit<T>) {
    return v.JsonExceedsLimit(budget, depth);
  } else if constexpr (kIsReference<T>) {
    if (!v) return false;
    return JsonExceedsLimit(*v, budget, next);
  } else if constexpr (std::is_same_v<T, std::string>) {
    int64_t n = static_cast<int64_t>(v.size());
    if (budget / 6 < n) return true;
    return JsonCharge(budget, 6 * n + 2);
  } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, RawJson>) {
    int64_t n;
    if constexpr (std::is_same_v<T, Bytes>) {
      n = static_cast<int64_t>(v.size());
    } else {
      n = static_cast<int64_t>(v.text.size());
    }
    if (budget * 3 / 4 < n) return true;
    return JsonCharge(budget, (n + 2) / 3 * 4 + 2);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return JsonCharge(budget, 32);
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    for (const auto& e : v) {
      if (JsonExceedsLimit(e, budget, next)) return true;
      if (budget <= 0) return true;
      budget -= 1;
    }
    return false;
  } else if constexpr (IsStdMap<T>::value) {
    for (const auto& [k, val] : v) {
      if constexpr (std::is_same_v<typename T::key_type, std::string>) {
        if (JsonExceedsLimit(k, budget, next)) return true;
      } else {
        if (JsonCharge(budget, 32)) return true;
      }
      if (JsonExceedsLimit(val, budget, next)) return true;
      if (budget <= 0) return true;
      budget -= 1;
    }
    return false;
  } else if constexpr (JsonRecord<T>) {
    if (budget < 64) return true;
    budget -= 64;
    bool over = false;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (over) return;
            if (JsonCharge(budget, 6 * static_cast<int64_t>(field.declared.size()) + 4)) {
              over = true;
              return;
            }
            over = JsonExceedsLimit(v.*(field.member), budget, next);
          };
          (one(f), ...);
        },
        T::JsonFields());
    return over;
  } else {
    static_assert(sizeof(T) == 0, "type has no size estimate");
  }
}


// ---- dynamic values --------------------------------------------------------

// A dynamic JSON value: holds any value with a JSON form, or nothing (null).
// Copies share the held value.
class JsonAny {
 public:
  JsonAny() = default;
  template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, JsonAny>>>
  JsonAny(T value)  // NOLINT: implicit by design
      : holder_(std::make_shared<Holder<std::decay_t<T>>>(std::move(value))) {}

  bool Empty() const { return holder_ == nullptr; }

  void WriteJson(JsonWriter& w) const {
    if (holder_) {
      holder_->write(w);
    } else {
      w.Null();
    }
  }
  bool JsonExceedsLimit(int64_t& budget, int depth) const {
    if (depth > kJsonEstimateMaxDepth) return true;
    if (!holder_) return false;
    return holder_->exceeds(budget, depth + 1);
  }
  bool JsonIsEmpty() const { return holder_ == nullptr; }
  // Reading keeps the exact text of the value.
  Error ReadJson(JsonReader& r) {
    RawJson raw;
    if (Error e = ::corvane::core::ReadJson(r, raw)) return e;
    if (raw.text == "null") {
      holder_.reset();
    } else {
      *this = JsonAny(std::move(raw));
    }
    return Error();
  }

  // The held value when it is a T.
  template <typename T>
  const T* Get() const {
    auto* h = dynamic_cast<const Holder<T>*>(holder_.get());
    return h ? &h->value : nullptr;
  }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual void write(JsonWriter& w) const = 0;
    virtual bool exceeds(int64_t& budget, int depth) const = 0;
  };
  template <typename T>
  struct Holder : HolderBase {
    explicit Holder(T v) : value(std::move(v)) {}
    void write(JsonWriter& w) const override { ::corvane::core::WriteJson(w, value); }
    bool exceeds(int64_t& budget, int depth) const override {
      return ::corvane::core::JsonExceedsLimit(value, budget, depth);
    }
    T value;
  };
  std::shared_ptr<const HolderBase> holder_;
};

// An empty JSON object ("{}"), the result of operations without one.
struct EmptyObject {
  static constexpr auto JsonFields() { return std::tuple<>(); }
};

}  // namespace corvane::core
