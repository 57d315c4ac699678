// Error values of the HTTP layer.
//
// Each sentinel compares by identity and is matched anywhere in a cause
// chain with core::Is. RedirectedError is a payload (core::As) carried by the
// errors of refused account-verification redirects.
//
// Thread-safety: immutable values.
#pragma once

#include <string>

#include "core/error.h"

namespace corvane::httpclient {

const core::Error& ErrTokenInvalid();        // "access token is no longer valid"
const core::Error& ErrChallengeRequired();   // "challenge required"
const core::Error& ErrCheckpointRequired();  // "checkpoint required"
const core::Error& ErrConsentRequired();     // "consent required"
const core::Error& ErrAccountSuspended();    // "account suspended"
const core::Error& ErrRequestFailed();       // "failed to send request"
const core::Error& ErrResponseReadFailed();  // "failed to read response body"
const core::Error& ErrUnexpectedStatus();    // "server returned unexpected HTTP status"
const core::Error& ErrMaxRetriesReached();   // "maximum retries reached"
const core::Error& ErrTooManyRedirects();    // "too many redirects"
const core::Error& ErrVersionIDNotFound();   // "version ID not found"
const core::Error& ErrRedirected();          // "access token is no longer valid: redirected"
const core::Error& ErrTooManyRequests();     // "server returned unexpected HTTP status 429"
const core::Error& ErrUserIDIsZero();        // "access token is no longer valid: user id in initial data is zero"

struct RedirectedError {
  core::Error Type;  // one of the sentinels above
  std::string URL;   // the redirect target
};

// The error for a refused redirect: text "<type>: redirected" for challenge
// and checkpoint, else "<type>: redirected to <url>"; carries the payload
// and unwraps to `type`.
core::Error NewRedirectedError(const core::Error& type, std::string url);

// True for errors that must not be retried: the chain holds
// ErrTokenInvalid, ErrChallengeRequired, ErrCheckpointRequired,
// ErrConsentRequired, ErrAccountSuspended, ErrTooManyRequests or
// ErrTooManyRedirects.
bool IsPermanentRequestError(const core::Error& err);

}  // namespace corvane::httpclient
