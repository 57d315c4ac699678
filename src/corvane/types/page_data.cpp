/*
 * Decodes the page's script data without copying raw values, and extracts request parameters from
 * the Eqmc URL. RawView and ModuleEntry take their raw parts from ReadRaw() as views, while module
 * names and URL values become owned strings.
 */
#include "corvane/types/page_data.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace corvane::types {

core::Error RawView::ReadJson(core::JsonReader& r) {
  auto raw = r.ReadRaw();
  if (!raw.ok()) return raw.error();
  text = *raw;
  return core::Error();
}

core::Error ModuleEntry::ReadJson(core::JsonReader& r) {
  if (r.Peek() != core::JsonKind::kArray) return core::JsonTypeError(core::JsonKindName(r.Peek()), "ModuleEntry");
  // Clearing first keeps a reused entry from mixing old Data with new.
  Name.clear();
  Data.clear();
  if (core::Error e = r.BeginArray()) return e;
  auto more = r.NextElement();
  if (!more.ok()) return more.error();
  if (!*more) return core::Error::New("failed to unmarshal ssjs entry name: module entry is empty");
  if (r.Peek() != core::JsonKind::kString)
    return core::Error::Wrap(core::JsonTypeError(core::JsonKindName(r.Peek()), "string"),
                             "failed to unmarshal ssjs entry name");
  auto name = r.ReadString();
  if (!name.ok()) return core::Error::Wrap(name.error(), "failed to unmarshal ssjs entry name");
  Name = std::move(*name);
  for (;;) {
    more = r.NextElement();
    if (!more.ok()) return more.error();
    if (!*more) return core::Error();
    auto raw = r.ReadRaw();
    if (!raw.ok()) return raw.error();
    Data.push_back(*raw);
  }
}

core::Result<AjaxURLData> Eqmc::ParseAjaxURLData() const {
  // A URI reference may be relative, so "/ajax/?__a=1" parses as well as a full URL.
  auto u = boost::urls::parse_uri_reference(U);
  if (!u) return core::Error::New(u.error().message());
  AjaxURLData out;
  // The values come out percent-decoded, and a key present without a value gives the same "" as a
  // missing key.
  auto first = [&](const char* key) -> std::string {
    auto params = u->params();
    auto it = params.find(key);
    if (it == params.end()) return "";
    return std::string((*it).value);
  };
  out.A = first("__a");
  out.User = first("__user");
  out.CometReq = first("__comet_req");
  out.Jazoest = first("jazoest");
  return out;
}

}  // namespace corvane::types
