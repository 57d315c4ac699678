// Fuzzes the crawl that looks for the LightSpeed schema version in the
// page's JavaScript files, over an in-memory site instead of the network.
//
// The first byte picks the mode:
//   even: the rest is one script body (FindLSVersion);
//   odd:  the rest is a page, then script bodies, separated by NUL bytes;
//         the page's crawl URLs are taken in order and the i-th is answered
//         with the i-th body (an empty one past the last), stopping where
//         the crawl stops: at the first version or the first error.
// A version found must be the number written in the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/httpclient/module_parser.h"

namespace {

using corvane::httpclient::FindLSVersion;

void checkScript(std::string_view script) {
  auto found = FindLSVersion(script);
  if (!found.ok() || !*found) return;
  const int64_t v = **found;
  if (v < 0) std::abort();
  // The digits may carry leading zeros; the number itself is in the body.
  if (script.find(std::to_string(v)) == std::string_view::npos) std::abort();
  if (script.find("LSVersion") == std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    checkScript(in);
    return 0;
  }
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t nul = in.find('\0', start);
    parts.push_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  auto tags = corvane::httpclient::findPageTags(parts[0]);
  if (!tags.ok()) return 0;
  const std::vector<std::string> urls = corvane::httpclient::VersionCrawlURLs(*tags);
  if (urls.size() > tags->Links.size() + tags->Scripts.size()) std::abort();
  for (size_t i = 0; i < urls.size(); ++i) {
    if (urls[i].empty()) std::abort();
    std::string_view body = i + 1 < parts.size() ? parts[i + 1] : std::string_view();
    checkScript(body);
    auto found = FindLSVersion(body);
    if (!found.ok() || *found) break;
  }
  return 0;
}
