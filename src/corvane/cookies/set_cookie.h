// Parsing of Set-Cookie header values and of the dates they carry.
//
// ParseSetCookie follows the server syntax of RFC 6265 (section 4.1) with the
// usual leniency of browsers' neighbours: a token name, a value of printable
// ASCII without '"', ';' and '\' (one pair of surrounding double quotes is
// dropped), attributes split at ';' with names compared case-insensitively.
// A header with a bad name or value is rejected as a whole; a bad attribute
// is ignored. Max-Age takes an optional '-' and decimal digits; the last
// valid one wins, as does the last valid Expires (RFC 6265 5.1.1 dates).
//
// ParseHTTPDate accepts exactly the three HTTP-date forms of RFC 9110, tried
// in order: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete
// RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime
// ("Sun Nov  6 08:49:37 1994").
//
// All functions take outside input, never read beyond it, and allocate no
// more than the input's size. Times are Unix seconds (UTC).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::cookies {

struct SetCookie {
  std::string name;
  std::string value;
  std::optional<int64_t> max_age;  // seconds as sent; <= 0 means delete
  std::optional<int64_t> expires;  // Unix seconds
};

std::optional<SetCookie> ParseSetCookie(std::string_view header);

// RFC 6265 section 5.1.1 cookie-date.
std::optional<int64_t> ParseCookieDate(std::string_view text);

// RFC 9110 section 5.6.7 HTTP-date (three forms).
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// Unix seconds of a UTC civil time; nullopt when the fields do not name a
// real date and time (month 1-12, day within the month, 00:00:00-23:59:59).
std::optional<int64_t> civilToUnix(int year, int month, int day, int hour, int minute, int second);

}  // namespace corvane::cookies
