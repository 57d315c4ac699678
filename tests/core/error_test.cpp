#include "core/error.h"

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(ErrorTest, WrapKeepsCauseAndText) {
  static const Error kSentinel = Error::New("base");
  Error wrapped = Error::Wrap(Error::Wrap(kSentinel, "middle"), "outer");
  EXPECT_EQ(wrapped.Text(), "outer: middle: base");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(wrapped, Error::New("base")));
}

}  // namespace
}  // namespace corvane::core
