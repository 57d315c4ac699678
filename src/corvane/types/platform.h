// Platform: which Meta product an account is used through.
//
// The value decides endpoint tables, header sets, cookie names and request
// names across the web client. Its text form is what the host sends; its
// JSON form accepts the text form or the legacy digits 1 to 6 (note that
// the digits 4, 5 and 6 mean FacebookTor, MessengerLite and
// MessengerLiteAndroid, which are not the internal values) and decodes any
// other input to Unset without failing.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace corvane::types {

class Platform {
 public:
  enum Value : int8_t {
    Unset = 0,
    Instagram = 1,
    Facebook = 2,
    Messenger = 3,
    MessengerLite = 4,
    MessengerLiteAndroid = 5,
    FacebookTor = 6,
  };

  constexpr Platform() = default;
  constexpr Platform(Value v) : v_(v) {}  // NOLINT: implicit by design
  constexpr Value value() const { return v_; }
  constexpr operator Value() const { return v_; }  // NOLINT: switch and compare

  // The text form ("facebook", "messenger-lite-android", ...); "" for Unset
  // and for any value outside the table.
  std::string_view String() const;
  // The platform whose text form is `text`; Unset for anything else.
  static Platform FromString(std::string_view text);

  constexpr bool IsValid() const { return v_ >= Instagram && v_ <= FacebookTor; }
  constexpr bool IsViaFacebook() const { return v_ == Facebook || v_ == FacebookTor; }
  constexpr bool IsViaMessenger() const { return v_ == Messenger; }
  constexpr bool IsMessengerLite() const { return v_ == MessengerLite || v_ == MessengerLiteAndroid; }
  constexpr bool IsMessenger() const { return IsViaFacebook() || IsViaMessenger() || IsMessengerLite(); }

  // JSON: the quoted text form.
  std::string MarshalJSON() const;
  // From the quoted text form or a bare digit 1..6; anything else gives
  // Unset. Never fails.
  static Platform UnmarshalJSON(std::string_view json);

  // core/json_record.h hooks. Reading consumes one JSON value and fails only
  // when the surrounding text is not JSON at all.
  void WriteJson(core::JsonWriter& w) const;
  core::Error ReadJson(core::JsonReader& r);

 private:
  Value v_ = Unset;
};

}  // namespace corvane::types
