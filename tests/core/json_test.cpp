/*
 * Checks the JSON writer, the reader and the size estimate, mostly through one record type that
 * lists its own members in JsonFields. The write tests compare exact text; the read tests cover
 * exact values, refused input, null and nesting depth. The estimate tests work out the cost by
 * hand and compare it with what JsonExceedsLimit takes off the budget. That function changes the
 * budget it is given, so the tests set it again before each new measurement.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include "core/json_record.h"

namespace corvane::core {
namespace {

struct Inner {
  int64_t count = 0;
  static constexpr auto JsonFields() { return std::make_tuple(JsonField("count", &Inner::count)); }
};

struct Sample {
  uint64_t id = 0;
  std::string text;
  Bytes blob;
  std::vector<int64_t> list;
  std::map<std::string, std::string> tags;
  std::optional<Inner> inner;
  bool flag = false;
  RawJson raw;
  JsonAny any;
  bool cutover = false;
  // The order here is the order in the written text. The last field carries a separate declared
  // name of 15 characters, which the size estimate counts instead of its longer JSON name.
  static constexpr auto JsonFields() {
    return std::make_tuple(JsonField("id", &Sample::id), JsonField("text", &Sample::text, kOmitEmpty),
                           JsonField("blob", &Sample::blob, kOmitEmpty),
                           JsonField("list", &Sample::list, kOmitEmpty),
                           JsonField("tags", &Sample::tags, kOmitEmpty),
                           JsonField("inner", &Sample::inner, kOmitEmpty),
                           JsonField("flag", &Sample::flag, kOmitEmpty), JsonField("raw", &Sample::raw, kOmitEmpty),
                           JsonField("any", &Sample::any, kOmitEmpty),
                           JsonField("cutoverRejectedToE2EE", &Sample::cutover, kOmitEmpty, "CutoverRejected"));
  }
};

TEST(JsonWriteTest, RecordMembersInOrderMapsSortedOmitEmpty) {
  Sample s;
  s.id = 18446744073709551615ull;
  s.text = "a<b>&c\u2028\"\\\n\x01";
  s.blob = {0xff, 0x00};
  s.tags = {{"z", "1"}, {"a", "2"}};
  // The smallest int64_t is written as a subtraction because 9223372036854775808 does not fit the
  // type before the minus sign is applied.
  s.inner = Inner{-9223372036854775807 - 1};
  // 1e400 is beyond the range of a double, so it survives only if raw text is copied and not
  // converted to a number.
  s.raw.text = "{\"x\":1e400}";
  EXPECT_EQ(ToJson(s),
            "{\"id\":18446744073709551615,\"text\":\"a\\u003cb\\u003e\\u0026c\\u2028\\\"\\\\\\n\\u0001\","
            "\"blob\":\"/wA=\",\"tags\":{\"a\":\"2\",\"z\":\"1\"},\"inner\":{\"count\":-9223372036854775808},"
            "\"raw\":{\"x\":1e400}}");
}

TEST(JsonWriteTest, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split so that the 'b' is not read as another hex digit of the \xff escape.
  EXPECT_EQ(ToJson(std::string("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonReadTest, RoundTripKeepsExactValues) {
  auto r = FromJson<Sample>(
      R"({"id":18446744073709551615,"text":"\u003c\ud83d\ude00","blob":"/wA=","list":[1,-2],)"
      R"("tags":{"k":"v"},"inner":{"count":-9223372036854775808},"flag":true,"raw":[1, 2.50],"unknown":{"a":[]}})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->id, 18446744073709551615ull);
  // The surrogate pair d83d de00 joins into U+1F600, which is four bytes in UTF-8.
  EXPECT_EQ(r->text, "<\xF0\x9F\x98\x80");
  EXPECT_EQ(r->blob, (Bytes{0xff, 0x00}));
  EXPECT_EQ(r->list, (std::vector<int64_t>{1, -2}));
  ASSERT_TRUE(r->inner.has_value());
  EXPECT_EQ(r->inner->count, INT64_MIN);
  EXPECT_TRUE(r->flag);
  // The space and the trailing zero show that raw members keep their source text as it was.
  EXPECT_EQ(r->raw.text, "[1, 2.50]");
}

TEST(JsonReadTest, TypeMismatchesAndBadNumbersFail) {
  // Two of these are one past the limit: 18446744073709551616 for uint64_t and 9223372036854775808
  // for int64_t. A number written as 1.0 or 1e2 is refused for an integer member even though its
  // value is whole.
  const char* bad[] = {
      R"({"id":"1"})",  R"({"id":-1})",       R"({"id":1.0})",  R"({"id":1e2})",
      R"({"id":18446744073709551616})",       R"({"text":5})",  R"({"list":{}})",
      R"({"blob":"!!"})", R"({"flag":"true"})", R"({"id":01})",  R"({"id":1,})",
      R"({"id":1} x)",  R"([])",              R"({"inner":{"count":9223372036854775808}})",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(FromJson<Sample>(text).ok()) << text;
  }
}

// Strings are scanned several bytes at a time: every special byte is seen
// wherever it falls, at the start, inside or at the end of a block.
TEST(JsonReadTest, StringSpecialsAtEveryOffset) {
  struct Case {
    std::string in;    // as written inside the quotes
    std::string want;  // as read; empty with ok = false: refused
    bool ok;
  };
  const Case cases[] = {
      {R"(\")", "\"", true},          {R"(\\)", "\\", true},
      {R"(\n)", "\n", true},          {"\xC3\xA9", "\xC3\xA9", true},
      {"\xFF", "\xEF\xBF\xBD", true}, {"\x7F", "\x7F", true},
      {" ", " ", true},               {"\x1F", "", false},
      {"\t", "", false},
  };
  for (const Case& c : cases) {
    // Prefixes of 0 to 17 bytes move the special byte through every position of two 8-byte blocks
    // and just past them; the suffixes put the closing quote right behind it or around the next
    // block edge.
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        std::string pre(before, 'a'), post(after, 'z');
        const std::string text = "\"" + pre + c.in + post + "\"";
        JsonReader r(text);
        auto got = r.ReadString();
        if (!c.ok) {
          EXPECT_FALSE(got.ok()) << before << " " << after << " " << c.in;
          continue;
        }
        ASSERT_TRUE(got.ok()) << before << " " << after << " " << c.in << ": " << got.error().Text();
        EXPECT_EQ(*got, pre + c.want + post) << before << " " << after;
        EXPECT_TRUE(r.AtEnd());
      }
    }
  }
  // Without a closing quote the scan must stop at the end of the input at each length, including
  // the empty string.
  for (size_t n = 0; n <= 17; ++n) {
    const std::string text = "\"" + std::string(n, 'a');
    JsonReader r(text);
    EXPECT_FALSE(r.ReadString().ok()) << "unterminated, length " << n;
  }
}

TEST(JsonReadTest, NullLeavesDefaults) {
  auto r = FromJson<Sample>(R"({"id":null,"text":null,"inner":null,"list":null})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->id, 0u);
  EXPECT_FALSE(r->inner.has_value());
  EXPECT_TRUE(FromJson<Sample>("null").ok());
}

TEST(JsonReadTest, DeepNestingIsBoundedWithoutRecursion) {
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  EXPECT_FALSE(ValidateJson(deep).ok());
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ValidateJson(ok).ok());
  // The same nesting under an undeclared member: skipping a value must obey the depth limit too.
  auto r = FromJson<Sample>("{\"unknown\":" + deep + "}");
  EXPECT_FALSE(r.ok());
}

TEST(JsonEstimateTest, CostsFollowTheWalk) {
  // Text of n bytes costs 6n+2; a byte string (n+2)/3*4+2; a record 64 plus
  // 6*name+4 per declared field.
  int64_t budget = 100;
  // 16 characters cost 6 * 16 + 2 = 98, which fits and leaves 2. One more character costs 104 and
  // goes over the budget of 100.
  EXPECT_FALSE(JsonExceedsLimit(std::string(16, 'x'), budget, 0));
  EXPECT_EQ(budget, 100 - 98);
  budget = 100;
  EXPECT_TRUE(JsonExceedsLimit(std::string(17, 'x'), budget, 0));
  Inner in;
  budget = 1000;
  EXPECT_FALSE(JsonExceedsLimit(in, budget, 0));
  // 64 for the record, 34 for the five-letter name "count" and 32 for the integer: 130 in all,
  // leaving 870.
  EXPECT_EQ(budget, 1000 - 64 - (6 * 5 + 4) - 32);
  Sample s;
  budget = 100000;
  EXPECT_FALSE(JsonExceedsLimit(s, budget, 0));
  // 10 fields; the last is counted under its declared name.
  int64_t names = 0;
  // The lengths add up to 48, so the names cost 6 * 48 + 4 * 10 = 328. The empty list, tags, inner
  // and any add nothing beyond their names.
  for (int len : {2, 4, 4, 4, 4, 5, 4, 3, 3, 15}) names += 6 * len + 4;
  // id, flag, cutover: 32 each; text "" = 2; blob 2; raw 2.
  EXPECT_EQ(100000 - budget, 64 + names + 32 * 3 + 2 + 2 + 2);
}

struct Chain {
  std::shared_ptr<Chain> next;
  static constexpr auto JsonFields() { return std::make_tuple(JsonField("next", &Chain::next)); }
};

// Builds the chain from its tail: each new record points at the previous head. The last record has
// a null next, and a count of 0 returns null.
std::shared_ptr<Chain> chainOf(int records) {
  std::shared_ptr<Chain> head;
  for (int i = 0; i < records; ++i) {
    auto c = std::make_shared<Chain>();
    c->next = head;
    head = c;
  }
  return head;
}

TEST(JsonEstimateTest, DepthOverHundredIsRefused) {
  // Each link is two levels (the reference, then the record); even an empty
  // reference below depth 100 is refused.
  int64_t budget = 1 << 20;
  // The first record is at depth 0 and each link adds two, so the 50th is at 98 and its empty
  // reference at 99. With 51 records that reference lands at 101 and is refused.
  EXPECT_FALSE(JsonExceedsLimit(*chainOf(50), budget, 0));
  budget = 1 << 20;
  EXPECT_TRUE(JsonExceedsLimit(*chainOf(51), budget, 0));
  // A dynamic value adds one level before what it holds.
  budget = 1 << 20;
  EXPECT_FALSE(JsonExceedsLimit(int64_t{1}, budget, 100));
  EXPECT_FALSE(JsonExceedsLimit(JsonAny(int64_t{1}), budget, 99));
  EXPECT_TRUE(JsonExceedsLimit(JsonAny(int64_t{1}), budget, 100));
}

}  // namespace
}  // namespace corvane::core
