#include "corvane/httpclient/errors.h"

#include <gtest/gtest.h>

namespace corvane::httpclient {
namespace {

TEST(ErrorsTest, TextsAndChains) {
  EXPECT_EQ(ErrRedirected().Text(), "access token is no longer valid: redirected");
  EXPECT_TRUE(Is(ErrRedirected(), ErrTokenInvalid()));
  EXPECT_EQ(ErrTooManyRequests().Text(), "server returned unexpected HTTP status 429");
  EXPECT_TRUE(Is(ErrTooManyRequests(), ErrUnexpectedStatus()));
  EXPECT_EQ(ErrUserIDIsZero().Text(), "access token is no longer valid: user id in initial data is zero");
  EXPECT_TRUE(Is(ErrUserIDIsZero(), ErrTokenInvalid()));
  EXPECT_FALSE(Is(ErrTokenInvalid(), ErrRedirected()));
}

TEST(ErrorsTest, RedirectedErrorTexts) {
  core::Error cp = NewRedirectedError(ErrCheckpointRequired(), "https://x/checkpoint/");
  EXPECT_EQ(cp.Text(), "checkpoint required: redirected");
  EXPECT_TRUE(Is(cp, ErrCheckpointRequired()));
  ASSERT_NE(core::As<RedirectedError>(cp), nullptr);
  EXPECT_EQ(core::As<RedirectedError>(cp)->URL, "https://x/checkpoint/");
  EXPECT_EQ(NewRedirectedError(ErrChallengeRequired(), "u").Text(), "challenge required: redirected");
  EXPECT_EQ(NewRedirectedError(ErrAccountSuspended(), "https://x/accounts/suspended/").Text(),
            "account suspended: redirected to https://x/accounts/suspended/");
  EXPECT_EQ(NewRedirectedError(ErrConsentRequired(), "u").Text(), "consent required: redirected to u");
}

TEST(ErrorsTest, PermanentThroughWrapping) {
  struct Case {
    core::Error err;
    bool want;
  } cases[] = {
      {core::Error::Wrap(NewRedirectedError(ErrConsentRequired(), "u"), "outer"), true},
      {core::Error::Wrap(ErrTooManyRequests(), "maximum retries reached"), true},
      {ErrTooManyRedirects(), true},
      {ErrRedirected(), true},
      {core::Error::Wrap(ErrUnexpectedStatus(), "x"), false},
      {ErrRequestFailed(), false},
      {core::Error::Join({ErrRequestFailed(), ErrAccountSuspended()}), true},
      {core::Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPermanentRequestError(c.err), c.want) << c.err.Text();
}

}  // namespace
}  // namespace corvane::httpclient
