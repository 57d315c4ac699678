/*
 * Quotes bare keys by one regular-expression replacement over a copy, so {a:1} becomes { "a":1}.
 */
#include "corvane/methods/methods.h"

#include <re2/re2.h>

namespace corvane::methods {

std::string PreprocessJSObject(std::string_view js) {
  static const RE2 kBareKey(R"((?m)(\s*{|\s*,\s*)\s*([a-zA-Z0-9_]+)\s*:)");
  std::string out(js);
  RE2::GlobalReplace(&out, kBareKey, R"(\1 "\2":)");
  return out;
}

}  // namespace corvane::methods
