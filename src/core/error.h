// Error values with cause chains.
//
// An Error is an immutable value: a text, zero or more causes and an optional
// typed payload (an HTTP status, a websocket close code, a server error
// record). A default-constructed Error means "no error". Wrapping keeps the
// cause, and the text of a wrapped error is "<outer>: <cause text>".
//
// Sentinels are Errors created once (Error::Sentinel, held in a function-
// local static reference) and compared by identity anywhere in a chain with
// Is(); copies of a sentinel share its identity. Sentinels are never
// destroyed, so threads still running while the process exits may use them. Payloads are found anywhere in a chain with As<T>().
//
// Thread-safety: Error is immutable and may be shared freely between threads.
#pragma once

#include <any>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane::core {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given text and no cause.
  static Error New(std::string text);
  // A sentinel: an error that is never destroyed. Use as
  //   const Error& ErrX() { static const Error& e = Error::Sentinel("x"); return e; }
  static const Error& Sentinel(std::string text);
  // A sentinel with an exact text carrying `cause` in its chain.
  static const Error& Sentinel(std::string text, const Error& cause);
  // A new error whose text is formatted with fmt.
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }
  // "<outer>: <cause text>", cause kept for Is/As. Wrapping no error gives
  // an error without cause whose text is just `outer`.
  static Error Wrap(const Error& cause, std::string outer);
  template <typename... Args>
  static Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
  }
  // An error with an exact text that still carries `cause` in its chain
  // (for texts where the cause is not simply appended).
  static Error WithCause(std::string text, const Error& cause);
  // Several errors joined: the text is the texts of the non-empty errors
  // separated by newlines; each stays in the chain. No error when all are empty.
  static Error Join(std::initializer_list<Error> errors);
  static Error Join(const std::vector<Error>& errors);
  // An error carrying a typed payload, found later with As<T>().
  template <typename T>
  static Error WithPayload(std::string text, T payload, const Error& cause = Error()) {
    Error e = WithCause(std::move(text), cause);
    auto node = std::make_shared<Node>(*e.node_);
    node->payload = std::make_shared<std::any>(std::move(payload));
    e.node_ = std::move(node);
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text ("" for no error).
  const std::string& Text() const;
  // Direct causes of this error (empty for none).
  const std::vector<Error>& Causes() const;
  // Identity comparison (same object), not text comparison.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // True when `target` is this error or anywhere in its cause chain.
  friend bool Is(const Error& err, const Error& target);
  template <typename T>
  friend const T* As(const Error& err);

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<std::any> payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const std::any* payloadAny() const { return node_ && node_->payload ? node_->payload.get() : nullptr; }

  std::shared_ptr<const Node> node_;
};

bool Is(const Error& err, const Error& target);

// The first payload of type T found walking the chain depth-first, or null.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const std::any* p = err.payloadAny()) {
    if (const T* v = std::any_cast<T>(p)) return v;
  }
  for (const Error& c : err.Causes()) {
    if (const T* v = As<T>(c)) return v;
  }
  return nullptr;
}

namespace internal {
// Reports the error on standard error and aborts the process.
[[noreturn]] void ResultValueOfError(const Error& err);
}  // namespace internal

inline std::string format_as(const Error& e) { return e ? e.Text() : std::string("<nil>"); }

}  // namespace corvane::core
