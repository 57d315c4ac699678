// Cookies: the account's web session cookies.
//
// One store per account client, shared by reference between the web client,
// its HTTP layer and the DGW socket. It answers the login test, gives the
// Cookie header text and the viewport (from "wd"), and learns from every
// response: Set-Cookie headers (RFC 6265; Max-Age <= 0, or an Expires in the
// past without Max-Age, deletes), on Instagram also the raw routing cookies
// whose values the standard parser refuses, and the x-ig-set-www-claim
// header.
//
// JSON form: exactly the name-to-value map.
//
// Thread-safety: every method but the JSON pair takes the store's lock
// (shared for readers, exclusive for UpdateValues/UpdateFromResponse); the
// JSON pair takes it too here, which costs nothing and removes a race.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "corvane/types/headers.h"
#include "corvane/types/platform.h"

namespace corvane::cookies {

using MetaCookieName = std::string;
using CookieMap = std::map<MetaCookieName, std::string>;

// Cookie names that carry meaning.
inline constexpr std::string_view kSessionCookie = "xs";
inline constexpr std::string_view kInstagramSessionCookie = "sessionid";
inline constexpr std::string_view kWindowDimensionsCookie = "wd";

// The Instagram routing cookies re-read from raw Set-Cookie lines.
bool IsIGRoutingCookie(std::string_view name);

class Cookies {
 public:
  explicit Cookies(types::Platform platform = types::Platform::Unset) : platform_(platform) {}
  Cookies(const Cookies&) = delete;
  Cookies& operator=(const Cookies&) = delete;

  types::Platform Platform() const { return platform_; }

  // Replaces all values by a copy of `values`.
  void UpdateValues(const CookieMap& values);
  // The value, or "" when absent.
  std::string Get(std::string_view name) const;
  // A copy of all values.
  CookieMap Values() const;
  // The Cookie header text: "name=value" items joined by "; ".
  std::string String() const;
  // Width and height from "wd" ("1280x720"); ("1920", "1003") when "wd" is
  // missing or does not split into exactly two parts at "x".
  std::pair<std::string, std::string> GetViewports() const;
  // "xs" non-empty on IsMessenger platforms, else "sessionid" non-empty.
  bool IsLoggedIn() const;
  // The last non-empty x-ig-set-www-claim seen.
  std::string IGWWWClaim() const;

  // Learns from one response's headers at Unix time `now_unix`.
  void UpdateFromResponse(const types::Headers& headers, int64_t now_unix);
  // The same at the current time.
  void UpdateFromResponse(const types::Headers& headers);

  std::string MarshalJSON() const;
  // Adds the members of a JSON object to the store; other JSON is an error.
  core::Error UnmarshalJSON(std::string_view json);
  void WriteJson(core::JsonWriter& w) const;
  core::Error ReadJson(core::JsonReader& r);

 private:
  void updateRawIGRoutingCookie(std::string_view line, int64_t now_unix);

  const types::Platform platform_;
  mutable std::shared_mutex mu_;
  CookieMap values_;
  std::string ig_www_claim_;
};

// IsLoggedIn for a store that may be missing.
inline bool IsLoggedIn(const Cookies* c) { return c != nullptr && c->IsLoggedIn(); }

}  // namespace corvane::cookies
