/*
 * Checks how a platform is read from JSON, written back and sorted into families, and how a header
 * list treats names. Reading is lenient: input that names no platform becomes Unset instead of an
 * error, so one odd value cannot make a whole record fail. The header test is separate and shares
 * no state with the platform tests.
 */
#include "corvane/types/platform.h"

#include <gtest/gtest.h>

#include "core/json_record.h"
#include "corvane/types/headers.h"

namespace corvane::types {
namespace {

TEST(PlatformTest, UnmarshalJSON) {
  // Numbers 1 to 6 and the exact lower-case names are accepted. The whole token counts: 44 is not
  // read as 4, and "4" in quotes is neither a number nor a known name.
  struct Case {
    const char* json;
    Platform want;
  } cases[] = {
      {"4", Platform::FacebookTor},
      {"\"facebook-tor\"", Platform::FacebookTor},
      {"5", Platform::MessengerLite},
      {"6", Platform::MessengerLiteAndroid},
      {"1", Platform::Instagram},
      {"2", Platform::Facebook},
      {"3", Platform::Messenger},
      {"\"messenger-lite-android\"", Platform::MessengerLiteAndroid},
      {"7", Platform::Unset},
      {"0", Platform::Unset},
      {"\"Facebook\"", Platform::Unset},
      {"\"4\"", Platform::Unset},
      {"null", Platform::Unset},
      {"44", Platform::Unset},
      {"", Platform::Unset},
      {"\"\"", Platform::Unset},
  };
  for (const auto& c : cases) EXPECT_EQ(Platform::UnmarshalJSON(c.json), c.want) << c.json;
}

TEST(PlatformTest, TextAndJsonForms) {
  EXPECT_EQ(Platform(Platform::MessengerLiteAndroid).MarshalJSON(), "\"messenger-lite-android\"");
  EXPECT_EQ(Platform().MarshalJSON(), "\"\"");
  // 9 lies outside the known values and must give an empty text, not fail.
  EXPECT_EQ(Platform(static_cast<Platform::Value>(9)).String(), "");
  // Runs through each set value, so a name that is written but not read back shows up here.
  for (int v = 1; v <= 6; ++v) {
    Platform p(static_cast<Platform::Value>(v));
    EXPECT_EQ(Platform::FromString(p.String()), p);
    EXPECT_EQ(Platform::UnmarshalJSON(p.MarshalJSON()), p);
  }
}

TEST(PlatformTest, ReadsInsideRecordsWithoutFailing) {
  struct Rec {
    Platform platform;
    int n = 0;
    static constexpr auto JsonFields() {
      return std::make_tuple(core::JsonField("platform", &Rec::platform), core::JsonField("n", &Rec::n));
    }
  };
  // The nested object has to be skipped as a whole, or the reader would lose its place and n would
  // not come out as 3.
  auto r = core::FromJson<Rec>(R"({"platform":{"x":[1]},"n":3})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->platform, Platform::Unset);
  EXPECT_EQ(r->n, 3);
  auto r2 = core::FromJson<Rec>(R"({"platform":4})");
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->platform, Platform::FacebookTor);
  // The number 4 goes out as a name, and n, absent from the input, is written with its default 0.
  EXPECT_EQ(core::ToJson(*r2), R"({"platform":"facebook-tor","n":0})");
}

// The lite platforms are not via Messenger, yet IsMessenger holds for them, as it does for both
// Facebook forms. Of the set values only Instagram is outside it.
TEST(PlatformTest, FamilyPredicates) {
  struct Case {
    Platform p;
    bool valid, via_fb, via_msgr, lite, messenger;
  } cases[] = {
      {Platform::Unset, false, false, false, false, false},
      {Platform::Instagram, true, false, false, false, false},
      {Platform::Facebook, true, true, false, false, true},
      {Platform::FacebookTor, true, true, false, false, true},
      {Platform::Messenger, true, false, true, false, true},
      {Platform::MessengerLite, true, false, false, true, true},
      {Platform::MessengerLiteAndroid, true, false, false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.IsValid(), c.valid) << c.p.String();
    EXPECT_EQ(c.p.IsViaFacebook(), c.via_fb) << c.p.String();
    EXPECT_EQ(c.p.IsViaMessenger(), c.via_msgr) << c.p.String();
    EXPECT_EQ(c.p.IsMessengerLite(), c.lite) << c.p.String();
    EXPECT_EQ(c.p.IsMessenger(), c.messenger) << c.p.String();
  }
}

TEST(HeadersTest, CaseInsensitiveWithRepeats) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("accept", "*/*");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.Get("Accept"), "*/*");
  // Set replaces both cookie entries with one at the place of the first, so three entries become
  // two and "accept" moves to index 1 with its spelling kept.
  h.Set("SET-COOKIE", "c=3");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.Entries()[0].second, "c=3");
  EXPECT_EQ(h.Entries()[1].first, "accept");
  h.Del("Accept");
  EXPECT_FALSE(h.Has("accept"));
  EXPECT_EQ(h.Get("missing"), "");
}

}  // namespace
}  // namespace corvane::types
