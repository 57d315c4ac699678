// Fuzzes Set-Cookie parsing, both date parsers and the cookie store's
// response handling (standard and raw Instagram routing-cookie paths).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/cookies/cookies.h"
#include "corvane/cookies/set_cookie.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto c = cookies::ParseSetCookie(in)) {
    if (c->name.empty() || c->name.size() > size || c->value.size() > size) std::abort();
  }
  // Dates map into the years 1601..9999 (cookie dates) and 0..9999.
  if (auto t = cookies::ParseCookieDate(in)) {
    if (*t < -11644473600LL || *t > 253402300799LL) std::abort();
  }
  if (auto t = cookies::ParseHTTPDate(in)) {
    if (*t > 253402300799LL) std::abort();
  }

  // Each line is one Set-Cookie header of a response.
  types::Headers headers;
  size_t start = 0;
  while (start <= in.size()) {
    size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    headers.Add("Set-Cookie", std::string(in.substr(start, nl - start)));
    start = nl + 1;
  }
  headers.Add("x-ig-set-www-claim", std::string(in.substr(0, 16)));
  cookies::Cookies ig(types::Platform::Instagram);
  ig.UpdateFromResponse(headers, 1'700'000'000);
  cookies::Cookies fb(types::Platform::Facebook);
  fb.UpdateFromResponse(headers, 1'700'000'000);
  (void)ig.String();
  (void)ig.GetViewports();
  auto json = fb.MarshalJSON();
  cookies::Cookies back(types::Platform::Facebook);
  if (back.UnmarshalJSON(json)) std::abort();  // our own JSON must read back
  if (back.Values() != fb.Values()) std::abort();
  return 0;
}
