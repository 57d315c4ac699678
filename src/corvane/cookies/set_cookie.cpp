/*
 * Parses a Set-Cookie line into a name, a value and optional Max-Age and Expires, and turns date
 * text into Unix seconds. ParseSetCookie hands Expires to ParseCookieDate, which is lenient and
 * sorts tokens by their shape, while ParseHTTPDate is strict and tries three fixed layouts. Both
 * end in civilToUnix, which makes the range checks that the field parsers leave out. The strict
 * helpers take the text by reference and cut off what they matched, so their calls form a chain
 * that must run from left to right.
 */
#include "corvane/cookies/set_cookie.h"

#include <chrono>
#include <limits>

namespace corvane::cookies {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Line breaks are not trimmed here; left in a name or value, they make the cookie invalid.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 7230 tchar.
bool isTokenChar(char c) {
  if (isDigit(c) || isAlpha(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool validName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::optional<std::string_view> cookieValue(std::string_view raw) {
  // One surrounding pair of quotes is dropped, so "abc" in quotes becomes abc. The size test keeps
  // a lone quote from counting as both ends; the loop then refuses it. An empty value is valid,
  // and spaces and commas inside are accepted.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
  }
  return raw;
}

std::optional<int64_t> parseMaxAge(std::string_view v) {
  if (v.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (v[0] == '-') {
    neg = true;
    i = 1;
  }
  if (i >= v.size()) return std::nullopt;
  int64_t n = 0;
  for (; i < v.size(); ++i) {
    // This check goes on after n has stopped growing, so a very long number with a letter at its
    // end is still refused. The largest n that can result is 9223372036854775799, which can also
    // be negated without overflow.
    if (!isDigit(v[i])) return std::nullopt;
    // Saturate: a huge Max-Age is simply "far in the future".
    if (n < std::numeric_limits<int64_t>::max() / 10) n = n * 10 + (v[i] - '0');
  }
  return neg ? -n : n;
}

// Month from the first three letters, case-insensitive; 0 when none.
int monthPrefix(std::string_view s) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() < 3) return 0;
  for (int m = 0; m < 12; ++m) {
    if (iequals(s.substr(0, 3), kMonths[m])) return m + 1;
  }
  return 0;
}

// RFC 6265 delimiter set.
bool isDateDelimiter(unsigned char c) {
  // The colon, 0x3a, falls between two ranges on purpose of the time field: "08:49:37" has to stay
  // one token. Bytes from 0x7f up are not delimiters either.
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

// 1*max DIGIT at the start of s, followed by end or a non-digit. Returns the
// value and the digit count.
bool leadingDigits(std::string_view s, size_t min, size_t max, int& value, size_t& used) {
  size_t n = 0;
  int v = 0;
  while (n < s.size() && isDigit(s[n])) {
    // A run longer than max fails instead of being cut short. That is how "1994" fails the
    // two-digit day test in ParseCookieDate and goes on to become the year, rather than day 19.
    if (n == max) return false;  // too many digits: the next char is a digit
    v = v * 10 + (s[n] - '0');
    ++n;
  }
  if (n < min) return false;
  value = v;
  used = n;
  return true;
}

bool parseTimeToken(std::string_view tok, int& h, int& m, int& s) {
  size_t used = 0;
  // The outputs may be written even when the token turns out not to be a time: "06" sets h to 6
  // and then fails for lack of a colon. Callers must use them only after a true result.
  if (!leadingDigits(tok, 1, 2, h, used)) return false;
  tok.remove_prefix(used);
  if (tok.empty() || tok[0] != ':') return false;
  tok.remove_prefix(1);
  if (!leadingDigits(tok, 1, 2, m, used)) return false;
  tok.remove_prefix(used);
  if (tok.empty() || tok[0] != ':') return false;
  tok.remove_prefix(1);
  if (!leadingDigits(tok, 1, 2, s, used)) return false;
  return true;  // anything after a non-digit is allowed
}

// Fixed-width decimal field.
bool fixedNum(std::string_view& s, size_t width, int& out) {
  // On failure neither the text nor the output changes. A digit following the field is not noticed
  // here; the next literal in the chain refuses it.
  if (s.size() < width) return false;
  int v = 0;
  for (size_t i = 0; i < width; ++i) {
    if (!isDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(width);
  out = v;
  return true;
}

bool literal(std::string_view& s, std::string_view lit) {
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

// The day name is matched and dropped; it is not compared with the date.
bool shortDay(std::string_view& s) {
  static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  if (s.size() < 3) return false;
  for (auto d : kDays) {
    if (iequals(s.substr(0, 3), d)) {
      s.remove_prefix(3);
      return true;
    }
  }
  return false;
}

bool longDay(std::string_view& s) {
  static constexpr std::string_view kDays[] = {"monday", "tuesday", "wednesday", "thursday",
                                               "friday", "saturday", "sunday"};
  for (auto d : kDays) {
    if (s.size() >= d.size() && iequals(s.substr(0, d.size()), d)) {
      s.remove_prefix(d.size());
      return true;
    }
  }
  return false;
}

bool month3(std::string_view& s, int& month) {
  month = monthPrefix(s);
  if (month == 0) return false;
  s.remove_prefix(3);
  return true;
}

bool hms(std::string_view& s, int& h, int& m, int& sec) {
  return fixedNum(s, 2, h) && literal(s, ":") && fixedNum(s, 2, m) && literal(s, ":") && fixedNum(s, 2, sec);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> imfFixdate(std::string_view s) {
  // These stay uninitialised until their field is parsed, so they may be read only once the whole
  // chain has succeeded. The final comparison also makes sure that nothing follows the zone.
  int d, mo, y, h, mi, se;
  if (!shortDay(s) || !literal(s, ", ") || !fixedNum(s, 2, d) || !literal(s, " ") || !month3(s, mo) ||
      !literal(s, " ") || !fixedNum(s, 4, y) || !literal(s, " ") || !hms(s, h, mi, se) || s != " GMT")
    return std::nullopt;
  return civilToUnix(y, mo, d, h, mi, se);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<int64_t> rfc850(std::string_view s) {
  int d, mo, y, h, mi, se;
  if (!longDay(s) || !literal(s, ", ") || !fixedNum(s, 2, d) || !literal(s, "-") || !month3(s, mo) ||
      !literal(s, "-") || !fixedNum(s, 2, y) || !literal(s, " ") || !hms(s, h, mi, se) || !literal(s, " "))
    return std::nullopt;
  // A zone name: letters only. Every zone is read as UTC, as HTTP dates are
  // always GMT in practice.
  if (s.size() < 1 || s.size() > 5) return std::nullopt;
  for (char c : s) {
    if (!isAlpha(c)) return std::nullopt;
  }
  // Two-digit years pivot at 69: 94 becomes 1994, 69 becomes 1969 and 68 becomes 2068.
  // ParseCookieDate differs for 69, which it reads as 2069.
  y += (y >= 69) ? 1900 : 2000;
  return civilToUnix(y, mo, d, h, mi, se);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<int64_t> asctime(std::string_view s) {
  int d, mo, y, h, mi, se;
  if (!shortDay(s) || !literal(s, " ") || !month3(s, mo) || !literal(s, " ")) return std::nullopt;
  // A one-digit day is padded with a second space, as in "Nov  6"; the literal above took the
  // first.
  if (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  size_t used = 0;
  if (!leadingDigits(s, 1, 2, d, used)) return std::nullopt;
  s.remove_prefix(used);
  if (!literal(s, " ") || !hms(s, h, mi, se) || !literal(s, " ") || !fixedNum(s, 4, y) || !s.empty())
    return std::nullopt;
  return civilToUnix(y, mo, d, h, mi, se);
}

}  // namespace

std::optional<int64_t> civilToUnix(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59)
    return std::nullopt;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days the month does not have, such as 30 February, or 29 February outside a leap year.
  if (!ymd.ok()) return std::nullopt;
  int64_t days = sys_days(ymd).time_since_epoch().count();
  // For 6 November 1994 08:49:37 there are 9075 days, giving 784080000 + 28800 + 2940 + 37 =
  // 784111777. Dates before 1970 come out negative.
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<int64_t> ParseCookieDate(std::string_view text) {
  bool have_time = false, have_day = false, have_month = false, have_year = false;
  int h = 0, mi = 0, se = 0, d = 0, mo = 0, y = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDateDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !isDateDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view tok = text.substr(start, i - start);
    if (tok.empty()) continue;
    size_t used = 0;
    int v = 0;
    // The order of these tests matters, since "08:49:37" would also pass as day 8. In "06-Nov-94
    // 08:49:37", 06 fills the day, Nov the month, and 94 the year because the day is already
    // taken. Tokens that fit no open field, such as a weekday or "GMT", are ignored.
    if (!have_time && parseTimeToken(tok, h, mi, se)) {
      have_time = true;
    } else if (!have_day && leadingDigits(tok, 1, 2, v, used)) {
      d = v;
      have_day = true;
    } else if (!have_month && monthPrefix(tok) != 0) {
      mo = monthPrefix(tok);
      have_month = true;
    } else if (!have_year && leadingDigits(tok, 2, 4, v, used)) {
      y = v;
      have_year = true;
    }
  }
  if (!have_time || !have_day || !have_month || !have_year) return std::nullopt;
  // 94 becomes 1994 and 37 becomes 2037, while four-digit years pass unchanged. A year such as 100
  // is not widened and fails the 1601 limit below.
  if (y >= 70 && y <= 99) y += 1900;
  if (y >= 0 && y <= 69) y += 2000;
  if (y < 1601) return std::nullopt;
  return civilToUnix(y, mo, d, h, mi, se);
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  // Each parser gets its own copy of the view, so a failed attempt consumes nothing from the next
  // one's text.
  if (auto t = imfFixdate(text)) return t;
  if (auto t = rfc850(text)) return t;
  return asctime(text);
}

std::optional<SetCookie> ParseSetCookie(std::string_view header) {
  size_t semi = header.find(';');
  std::string_view pair = trimSpace(header.substr(0, semi));
  std::string_view attrs = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = trimSpace(pair.substr(0, eq));
  if (!validName(name)) return std::nullopt;
  auto value = cookieValue(trimSpace(pair.substr(eq + 1)));
  if (!value) return std::nullopt;

  SetCookie c;
  c.name.assign(name);
  c.value.assign(*value);
  while (!attrs.empty()) {
    size_t next = attrs.find(';');
    std::string_view attr = trimSpace(attrs.substr(0, next));
    // Moving on before the empty test lets ";;" be skipped; after it, the loop would never end.
    attrs = next == std::string_view::npos ? std::string_view() : attrs.substr(next + 1);
    if (attr.empty()) continue;
    size_t aeq = attr.find('=');
    // Without "=", the whole attribute is the key and the value is empty, as for "Secure".
    // Attributes other than the two below are dropped.
    std::string_view key = trimSpace(attr.substr(0, aeq));
    std::string_view val = aeq == std::string_view::npos ? std::string_view() : trimSpace(attr.substr(aeq + 1));
    if (iequals(key, "max-age")) {
      // An unreadable value leaves an earlier good one standing; among several good ones the last
      // wins.
      if (auto n = parseMaxAge(val)) c.max_age = n;
    } else if (iequals(key, "expires")) {
      if (auto t = ParseCookieDate(val)) c.expires = t;
    }
  }
  return c;
}

}  // namespace corvane::cookies
