/*
 * Checks that bare object keys gain quotes while quoted keys and values stay as written.
 */
#include "corvane/methods/methods.h"

#include <gtest/gtest.h>

namespace corvane::methods {
namespace {

TEST(PreprocessJSObjectTest, QuotesBareKeys) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Whitespace between a brace and a bare key collapses into the one inserted space, but
  // whitespace after the colon survives.
  const Case cases[] = {
      {R"({foo:1,bar_2:"x"})", R"({ "foo":1, "bar_2":"x"})"},
      {R"({"done":1, next :[{a:2}]})", R"({"done":1,  "next":[{ "a":2}]})"},  // group kept, then a space
      {"{\n  key:\n 1}", "{ \"key\":\n 1}"},
      {"[1,2]", "[1,2]"},
  };
  for (const Case& c : cases) EXPECT_EQ(PreprocessJSObject(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvane::methods
