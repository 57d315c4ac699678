/*
 * Builds immutable error nodes and searches them by identity. The factories fill a node before
 * handing it over as const, so its causes are nodes that already exist and no cycle can form; Is()
 * depends on this to recurse without tracking visited nodes. Copies of an Error share the node
 * pointer, and that pointer is the identity compared.
 */
#include "core/error.h"

#include <unistd.h>

#include <cstdlib>

namespace corvane::core {

namespace {
// Never destroyed, like sentinels: threads still running at exit may ask.
const std::string& emptyText() {
  static const auto* s = new std::string();
  return *s;
}
const std::vector<Error>& noCauses() {
  static const auto* v = new std::vector<Error>();
  return *v;
}
}  // namespace

// Each call makes a new identity even for equal text, so callers must keep the returned reference.
const Error& Error::Sentinel(std::string text) { return *new Error(New(std::move(text))); }

const Error& Error::Sentinel(std::string text, const Error& cause) {
  return *new Error(WithCause(std::move(text), cause));
}

namespace internal {
void ResultValueOfError(const Error& err) {
  std::string line = "fatal: value of a failed result: " + err.Text() + "\n";
  (void)!::write(2, line.data(), line.size());
  // abort() does not flush stdio buffers, which is why the line goes out through write() first.
  std::abort();
}
}  // namespace internal

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrap(const Error& cause, std::string outer) {
  if (!cause) return New(std::move(outer));
  auto n = std::make_shared<Node>();
  n->text = std::move(outer);
  n->text += ": ";
  n->text += cause.Text();
  n->causes.push_back(cause);
  return Error(std::move(n));
}

Error Error::WithCause(std::string text, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  if (cause) n->causes.push_back(cause);
  return Error(std::move(n));
}

Error Error::Join(std::initializer_list<Error> errors) { return Join(std::vector<Error>(errors)); }

Error Error::Join(const std::vector<Error>& errors) {
  auto n = std::make_shared<Node>();
  for (const Error& e : errors) {
    if (!e) continue;
    // Tests the causes, not the text, so an error with empty text still gets its line: "" and "b"
    // give "\nb".
    if (!n->causes.empty()) n->text += "\n";
    n->text += e.Text();
    n->causes.push_back(e);
  }
  if (n->causes.empty()) return Error();
  return Error(std::move(n));
}

const std::string& Error::Text() const { return node_ ? node_->text : emptyText(); }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : noCauses(); }

bool Is(const Error& err, const Error& target) {
  // No error matches only no error.
  if (!err || !target) return !err && !target;
  if (err.node_ == target.node_) return true;
  for (const Error& c : err.node_->causes) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace corvane::core
