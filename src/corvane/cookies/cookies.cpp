/*
 * Keeps a map of cookies behind a shared mutex, fills it from whole maps, JSON or response
 * headers, and gives it back as single values, copies or one header string. UpdateFromResponse
 * holds one exclusive lock throughout: ParseSetCookie handles the Set-Cookie lines, then on
 * Instagram updateRawIGRoutingCookie goes over the same lines again, and last the claim header is
 * taken. Get, Values and String lock for themselves, so code that already holds the lock must not
 * call them.
 */
#include "corvane/cookies/cookies.h"

#include <ctime>
#include <mutex>
#include <optional>

#include "core/json_record.h"
#include "corvane/cookies/set_cookie.h"

namespace corvane::cookies {
namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Parses a decimal 64-bit integer with an optional sign; nullopt on any
// other text or on overflow.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  uint64_t n = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests n * 10 + d > limit without overflowing. With limit 9223372036854775807 and n =
    // 922337203685477580, a last digit of 7 passes, while 8 lowers the quotient to
    // 922337203685477579 and is refused.
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // 2^63 has no positive int64_t form to negate, so the minimum is returned directly.
  if (neg) return n == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

}  // namespace

bool IsIGRoutingCookie(std::string_view name) {
  return name == "rur" || name == "shbid" || name == "shbts" || name == "mid" || name == "ig_did";
}

void Cookies::UpdateValues(const CookieMap& values) {
  std::unique_lock lk(mu_);
  values_ = values;
}

std::string Cookies::Get(std::string_view name) const {
  std::shared_lock lk(mu_);
  auto it = values_.find(std::string(name));
  return it == values_.end() ? std::string() : it->second;
}

CookieMap Cookies::Values() const {
  std::shared_lock lk(mu_);
  return values_;
}

std::string Cookies::String() const {
  std::shared_lock lk(mu_);
  std::string out;
  for (const auto& [name, value] : values_) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::pair<std::string, std::string> Cookies::GetViewports() const {
  std::string wd = Get(kWindowDimensionsCookie);
  size_t x = wd.find('x');
  // The second find refuses a further "x", so "1x2x3" falls back to the default. The parts are not
  // checked to be numbers: "x720" gives an empty width.
  if (x != std::string::npos && wd.find('x', x + 1) == std::string::npos) {
    return {wd.substr(0, x), wd.substr(x + 1)};
  }
  return {"1920", "1003"};
}

bool Cookies::IsLoggedIn() const {
  return !Get(platform_.IsMessenger() ? kSessionCookie : kInstagramSessionCookie).empty();
}

std::string Cookies::IGWWWClaim() const {
  std::shared_lock lk(mu_);
  return ig_www_claim_;
}

void Cookies::UpdateFromResponse(const types::Headers& headers) {
  UpdateFromResponse(headers, static_cast<int64_t>(std::time(nullptr)));
}

void Cookies::UpdateFromResponse(const types::Headers& headers, int64_t now) {
  std::unique_lock lk(mu_);
  for (const auto& [name, line] : headers.Entries()) {
    if (!types::HeaderNameEquals(name, "set-cookie")) continue;
    auto c = ParseSetCookie(line);
    if (!c) continue;
    // Max-Age decides alone when present, whatever Expires says. An Expires equal to now still
    // keeps the cookie. The times are judged here once and not stored, so a kept cookie stays
    // until a later update replaces or removes it.
    bool remove = c->max_age ? *c->max_age <= 0 : (c->expires && *c->expires < now);
    if (remove) {
      values_.erase(c->name);
    } else {
      values_[c->name] = c->value;
    }
  }
  // This pass must come second so that the raw text wins. For rur="a\054b" the standard parser
  // refuses the backslash, while this pass stores the value with its quotes.
  if (platform_ == types::Platform::Instagram) {
    for (const auto& [name, line] : headers.Entries()) {
      if (types::HeaderNameEquals(name, "set-cookie")) updateRawIGRoutingCookie(line, now);
    }
  }
  std::string claim = headers.Get("x-ig-set-www-claim");
  if (!claim.empty()) ig_www_claim_ = std::move(claim);
}

// Called with the exclusive lock held.
void Cookies::updateRawIGRoutingCookie(std::string_view line, int64_t now) {
  size_t semi = line.find(';');
  std::string_view pair = trimSpace(line.substr(0, semi));
  std::string_view attrs = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view name = trimSpace(pair.substr(0, eq));
  if (!IsIGRoutingCookie(name)) return;
  std::string_view value = trimSpace(pair.substr(eq + 1));

  bool expired = false;
  std::optional<int64_t> max_age;
  while (!attrs.empty()) {
    size_t next = attrs.find(';');
    std::string_view attr = attrs.substr(0, next);
    // The rest is cut off before any continue below, otherwise an attribute without "=" would be
    // read again forever.
    attrs = next == std::string_view::npos ? std::string_view() : attrs.substr(next + 1);
    size_t aeq = attr.find('=');
    if (aeq == std::string_view::npos) continue;
    attr = trimSpace(attr);
    // Trimming may have shifted the text, so the position found before it no longer holds.
    aeq = attr.find('=');
    std::string key = lowerAscii(attr.substr(0, aeq));
    std::string_view val = trimSpace(attr.substr(aeq + 1));
    if (key == "expires") {
      auto t = ParseHTTPDate(val);
      // The last Expires counts, and an unreadable one resets the flag to false. An unreadable
      // Max-Age, by contrast, leaves an earlier one in force.
      expired = t && *t < now;
    } else if (key == "max-age") {
      if (auto n = parseInt64(val)) max_age = n;
    }
  }
  bool remove = max_age ? *max_age <= 0 : expired;
  if (remove) {
    values_.erase(std::string(name));
  } else {
    values_[std::string(name)] = std::string(value);
  }
}

std::string Cookies::MarshalJSON() const {
  std::string out;
  core::JsonWriter w(out);
  WriteJson(w);
  return out;
}

core::Error Cookies::UnmarshalJSON(std::string_view json) {
  core::JsonReader r(json);
  CORVANE_RETURN_IF_ERROR(ReadJson(r));
  if (!r.AtEnd()) return r.SyntaxError("trailing data");
  return core::Error();
}

void Cookies::WriteJson(core::JsonWriter& w) const {
  std::shared_lock lk(mu_);
  core::WriteJson(w, values_);
}

core::Error Cookies::ReadJson(core::JsonReader& r) {
  // Parsing into a local map leaves the store untouched when the JSON is malformed, and keeps the
  // lock free while reading.
  CookieMap read;
  CORVANE_RETURN_IF_ERROR(core::ReadJson(r, read));
  std::unique_lock lk(mu_);
  for (auto& [k, v] : read) values_[k] = std::move(v);
  return core::Error();
}

}  // namespace corvane::cookies
