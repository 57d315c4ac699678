/*
 * Defines the sentinel errors of the HTTP layer and the functions that build on them. An accessor
 * creates its error on the first call and returns that same object afterwards, which matching by
 * identity depends on. Three sentinels wrap another as their cause, so a test for the cause also
 * matches them.
 */
#include "corvane/httpclient/errors.h"

namespace corvane::httpclient {

// The object is never freed, so it stays usable while other statics are destroyed. Creation on
// first call also lets one sentinel's initializer call another's accessor, whatever their order.
#define CORVANE_SENTINEL(name, expr)  \
  const core::Error& name() {         \
    static const core::Error& e = *new core::Error(expr); \
    return e;                         \
  }

CORVANE_SENTINEL(ErrTokenInvalid, core::Error::New("access token is no longer valid"))
CORVANE_SENTINEL(ErrChallengeRequired, core::Error::New("challenge required"))
CORVANE_SENTINEL(ErrCheckpointRequired, core::Error::New("checkpoint required"))
CORVANE_SENTINEL(ErrConsentRequired, core::Error::New("consent required"))
CORVANE_SENTINEL(ErrAccountSuspended, core::Error::New("account suspended"))
CORVANE_SENTINEL(ErrRequestFailed, core::Error::New("failed to send request"))
CORVANE_SENTINEL(ErrResponseReadFailed, core::Error::New("failed to read response body"))
CORVANE_SENTINEL(ErrUnexpectedStatus, core::Error::New("server returned unexpected HTTP status"))
CORVANE_SENTINEL(ErrMaxRetriesReached, core::Error::New("maximum retries reached"))
CORVANE_SENTINEL(ErrTooManyRedirects, core::Error::New("too many redirects"))
CORVANE_SENTINEL(ErrVersionIDNotFound, core::Error::New("version ID not found"))
CORVANE_SENTINEL(ErrRedirected, core::Error::WithCause("access token is no longer valid: redirected", ErrTokenInvalid()))
CORVANE_SENTINEL(ErrTooManyRequests, core::Error::WithCause("server returned unexpected HTTP status 429", ErrUnexpectedStatus()))
CORVANE_SENTINEL(ErrUserIDIsZero, core::Error::WithCause("access token is no longer valid: user id in initial data is zero", ErrTokenInvalid()))

#undef CORVANE_SENTINEL

core::Error NewRedirectedError(const core::Error& type, std::string url) {
  // The text is finished before url is moved into the payload, which keeps the target even when
  // the text leaves it out.
  std::string text = type.Text() + ": redirected";
  if (!Is(type, ErrChallengeRequired()) && !Is(type, ErrCheckpointRequired())) text += " to " + url;
  return core::Error::WithPayload(std::move(text), RedirectedError{type, std::move(url)}, type);
}

bool IsPermanentRequestError(const core::Error& err) {
  // ErrRedirected and ErrUserIDIsZero match through their cause, ErrTokenInvalid.
  // ErrTooManyRequests is listed itself because its cause, ErrUnexpectedStatus, is not, so other
  // unexpected statuses give false.
  for (const core::Error* s : {&ErrTokenInvalid(), &ErrChallengeRequired(), &ErrCheckpointRequired(),
                               &ErrConsentRequired(), &ErrAccountSuspended(), &ErrTooManyRequests(),
                               &ErrTooManyRedirects()}) {
    if (Is(err, *s)) return true;
  }
  return false;
}

}  // namespace corvane::httpclient
