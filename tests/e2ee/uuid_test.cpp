#include "e2ee/uuid.h"

#include <gtest/gtest.h>

#include "e2ee/device_data.h"
#include "e2ee/test_support.h"

namespace corvane::e2ee {
namespace {

TEST(UUIDTest, Version4FromTheInjectedSource) {
  struct Case {
    uint8_t fill;
    const char* text;
  } cases[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0x5a, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
  };
  for (const auto& c : cases) {
    testing::ScriptedRandom random(std::vector<uint8_t>(16, c.fill));
    auto u = NewUUIDv4(random);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(FormatUUID(*u), c.text);
    EXPECT_EQ(random.Reads(), 1);
  }
}

TEST(UUIDTest, SourceFailureIsReturned) {
  testing::ScriptedRandom random({1, 2, 3}, core::Error::New("dry"));
  auto u = NewUUIDv4(random);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Text(), "dry");
}

}  // namespace
}  // namespace corvane::e2ee
