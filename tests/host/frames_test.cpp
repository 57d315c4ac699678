/*
 * Checks how one incoming line is decoded. DecodeReverseResponse sorts a line into request,
 * reverse response or invalid, and an invalid one carries an error whose text names the rule it
 * broke. DecodeRequest keeps the params as raw text, so a later step can decode them by method.
 */
#include "host/frames.h"

#include <gtest/gtest.h>

namespace corvane::host {
namespace {

TEST(DecodeReverseResponseTest, ClassifiesByTheExactMethodMember) {
  // The presence of the member decides, not its value: null still makes a request. On the next
  // line "Method" differs in case, so the frame is not a request, and it is no valid reverse
  // response either.
  EXPECT_EQ(DecodeReverseResponse(R"({"method":null})").kind, ClassifiedFrame::Kind::kRequest);
  EXPECT_EQ(DecodeReverseResponse(R"({"Method":"x","id":1,"ok":true})").kind, ClassifiedFrame::Kind::kInvalid);
  // The id is 2^64 - 1, the largest that fits 64 unsigned bits. Outer spaces and the order of the
  // members do not matter.
  auto f = DecodeReverseResponse(R"( {"ok":false,"id":18446744073709551615,"error":"PERSISTENCE_UNAVAILABLE"} )");
  ASSERT_EQ(f.kind, ClassifiedFrame::Kind::kReverseResponse);
  EXPECT_EQ(f.reverse.id, 18446744073709551615ull);
  EXPECT_FALSE(f.reverse.ok);
}

TEST(DecodeReverseResponseTest, StrictRulesAndTheirTexts) {
  struct Case {
    const char* line;
    const char* text;
  };
  // Presence counts here too: a successful response may not even carry "error":null, while a
  // failed one needs an error that matches exactly, including its case.
  const Case cases[] = {
      {R"({"id":1,"ok":true,"x":1})", "reverse response has unknown field"},
      {R"({"id":1,"ok":true,"ok":true})", "reverse response has duplicate field"},
      {R"({"id":1})", "reverse response is missing required field"},
      {R"({"ok":true})", "reverse response is missing required field"},
      {R"({"id":0,"ok":true})", "reverse response id is invalid"},
      {R"({"id":-1,"ok":true})", "reverse response id is invalid"},
      {R"({"id":1.0,"ok":true})", "reverse response id is invalid"},
      {R"({"id":"1","ok":true})", "reverse response id is invalid"},
      {R"({"id":1,"ok":1})", "reverse response ok is invalid"},
      {R"({"id":1,"ok":null})", "reverse response ok is invalid"},
      {R"({"id":1,"ok":true,"error":null})", "successful reverse response has error"},
      {R"({"id":1,"ok":false})", "reverse response error is invalid"},
      {R"({"id":1,"ok":false,"error":null})", "reverse response error is invalid"},
      {R"({"id":1,"ok":false,"error":"persistence_unavailable"})", "reverse response error is invalid"},
  };
  for (const Case& c : cases) {
    ClassifiedFrame f = DecodeReverseResponse(c.line);
    EXPECT_EQ(f.kind, ClassifiedFrame::Kind::kInvalid) << c.line;
    EXPECT_EQ(f.error.Text(), c.text) << c.line;
  }
}

TEST(DecodeReverseResponseTest, MalformedInputIsInvalid) {
  // Only the kind is compared, since these lines break JSON itself or are not objects.
  for (const char* line : {"", "{", "{}x", "[]", "null", "{\"id\":1,\"ok\":tru}", "{\"id\":1 \"ok\":true}"}) {
    EXPECT_EQ(DecodeReverseResponse(line).kind, ClassifiedFrame::Kind::kInvalid) << line;
  }
}

TEST(DecodeRequestTest, KeepsParamsExactAndTellsAbsentFromNull) {
  auto r = DecodeRequest(R"({"id":3,"method":"m","params":{"n":12345678901234567890123, "s":"\u003c"}})");
  ASSERT_TRUE(r.ok());
  // The 23-digit number, the space after the comma and the escape all survive, which parsing and
  // writing again could change.
  EXPECT_EQ(r->params.text, R"({"n":12345678901234567890123, "s":"\u003c"})");
  EXPECT_TRUE(DecodeRequest(R"({"id":3,"method":"m"})")->params.text.empty());
  EXPECT_EQ(DecodeRequest(R"({"id":3,"method":"m","params":null})")->params.text, "null");
}

}  // namespace
}  // namespace corvane::host
