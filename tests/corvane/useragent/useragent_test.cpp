/*
 * Checks the browser identity strings before and after a caller replaces them. The defaults have
 * to be read first, because a successful configuration lasts for the rest of the process.
 */
#include "corvane/useragent/useragent.h"

#include <gtest/gtest.h>

namespace corvane::useragent {
namespace {

// One test: the identity is process-wide and installed once.
TEST(UserAgentTest, ChromeByDefaultThenFirstConfigurationWins) {
  EXPECT_EQ(UserAgent(),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36");
  EXPECT_EQ(SecCHUA(), R"("Chromium";v="141", "Google Chrome";v="141", "Not-A.Brand";v="99")");
  EXPECT_EQ(SecCHUAFullVersionList(),
            R"("Chromium";v="141.0.7390.122", "Google Chrome";v="141.0.7390.122", "Not-A.Brand";v="99.0.0.0")");
  EXPECT_EQ(SecCHUAPlatform(), "\"Linux\"");
  EXPECT_EQ(SecCHUAPlatformVersion(), "\"\"");

  EXPECT_TRUE(ConfigureWebBrowser("UA/1", "ua", "full", "\"macOS\"", "\"14.0\""));
  EXPECT_EQ(UserAgent(), "UA/1");
  EXPECT_EQ(SecCHUAPlatform(), "\"macOS\"");
  // The second call reports false and must leave all values of the first in place, not mix the
  // two.
  EXPECT_FALSE(ConfigureWebBrowser("UA/2", "x", "y", "z", "w"));
  EXPECT_EQ(UserAgent(), "UA/1");
  EXPECT_EQ(SecCHUAPlatformVersion(), "\"14.0\"");
}

}  // namespace
}  // namespace corvane::useragent
