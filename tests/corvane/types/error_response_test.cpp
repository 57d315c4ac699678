/*
 * Parses GraphQL errors from JSON and builds error responses by hand, then checks the text they
 * produce. It also checks that a response is found inside a wrapped error by its code, and that
 * several GraphQL errors join into one error that can still be searched by type.
 */
#include "corvane/types/error_response.h"

#include <gtest/gtest.h>

namespace corvane::types {
namespace {

TEST(GraphQLErrorTest, Texts) {
  struct Case {
    const char* json;
    const char* text;
  };
  // A summary or description displaces the message, and the absent half stays empty: D alone gives
  // " - D". With neither, "m" is used.
  const Case cases[] = {
      {R"({"message":"m","description":"D","path":["a","b"]})", "graphql error at a.b:  - D"},
      {R"({"message":"m","summary":"S","path":["a"]})", "graphql error at a: S - "},
      {R"({"message":"m","path":["viewer",3,"x"]})", "graphql error at viewer.3.x: m"},
      {R"({"message":"m"})", "graphql error at : m"},
  };
  for (const Case& c : cases) {
    auto e = core::FromJson<GraphQLError>(c.json);
    ASSERT_TRUE(e.ok()) << c.json;
    EXPECT_EQ(e->Text(), c.text);
    EXPECT_EQ(e->AsError().Text(), c.text);
  }
  auto e = core::FromJson<GraphQLError>(R"({"description":"human","is_transient":true,"api_error_code":null})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->HumanError(), "human");
  EXPECT_TRUE(e->IsTransient);
}

TEST(ErrorResponseTest, TextMatchingAndJoin) {
  ErrorResponse er;
  er.ErrorCode = 1357004;
  er.ErrorDescription = "Please try again";
  EXPECT_EQ(er.Text(), "1357004: Please try again");
  core::Error wrapped = core::Error::Wrap(er.AsError(), "outer");
  ErrorResponse same;
  same.ErrorCode = 1357004;
  // Only the code is set here, so the missing description does not prevent a match through the
  // "outer" wrapping.
  EXPECT_TRUE(same.Is(wrapped));
  same.ErrorCode = 1;
  EXPECT_FALSE(same.Is(wrapped));
  EXPECT_FALSE(same.Is(core::Error()));

  // An empty list must give an empty error, which tests as false.
  EXPECT_FALSE(WrapGQLErrors({}));
  GraphQLError a, b;
  a.Message = "one";
  b.Message = "two";
  core::Error joined = WrapGQLErrors({a, b});
  EXPECT_EQ(joined.Text(), "graphql error at : one\ngraphql error at : two");
  EXPECT_NE(core::As<GraphQLError>(joined), nullptr);
}

}  // namespace
}  // namespace corvane::types
