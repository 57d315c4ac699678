// Result<T>: a value or an Error, never both.
//
// Functions that produce a value return Result<T>; functions that produce
// nothing return Error (an empty Error means success).
//
// Thread-safety: like the contained value.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "core/error.h"

namespace corvane::core {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    assert(error_ && "Result built from an empty Error");
    if (!error_) error_ = Error::New("empty error");
  }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return error_; }
  // The value. Asking a failed result for its value is a programming error:
  // it reports the error on standard error and aborts, in every build.
  T& value() & { check(); return *value_; }
  const T& value() const& { check(); return *value_; }
  T&& value() && { check(); return std::move(*value_); }
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void check() const {
    if (error_) [[unlikely]] internal::ResultValueOfError(error_);
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace corvane::core

// Early return of the error of an Error-returning expression.
#define CORVANE_RETURN_IF_ERROR(expr)                 \
  do {                                                \
    ::corvane::core::Error corvane_err_ = (expr);     \
    if (corvane_err_) return corvane_err_;            \
  } while (0)
