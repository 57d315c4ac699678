/*
 * Decodes GraphQL error paths, formats error records as text and turns them into core::Error
 * values. AsError() uses the record's Text() as the message and passes the record along as
 * payload, which is what lets Is() find an ErrorResponse again inside a chain of causes.
 * WrapGQLErrors sends each GraphQLError through the same AsError() before joining.
 */
#include "corvane/types/error_response.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace corvane::types {

void GraphQLPath::WriteJson(core::JsonWriter& w) const { core::WriteJson(w, elems); }

core::Error GraphQLPath::ReadJson(core::JsonReader& r) {
  if (r.Peek() == core::JsonKind::kNull) {
    elems.clear();
    return r.ReadNull();
  }
  if (r.Peek() != core::JsonKind::kArray) return core::JsonTypeError(core::JsonKindName(r.Peek()), "list");
  elems.clear();
  if (core::Error e = r.BeginArray()) return e;
  for (;;) {
    auto more = r.NextElement();
    if (!more.ok()) return more.error();
    if (!*more) return core::Error();
    // GraphQL paths hold list indices beside member names.
    if (r.Peek() == core::JsonKind::kNumber) {
      // The index keeps its token text, so the path ["viewer", 0, "name"] prints as viewer.0.name
      // in Text().
      auto tok = r.ReadNumberToken();
      if (!tok.ok()) return tok.error();
      elems.emplace_back(*tok);
      continue;
    }
    std::string s;
    if (core::Error e = core::ReadJson(r, s)) return e;
    elems.push_back(std::move(s));
  }
}

std::string GraphQLError::Text() const {
  // One non-empty part is enough to bypass Message: Summary "Denied" without a Description gives
  // "Denied - ".
  std::string msg = (!Summary.empty() || !Description.empty()) ? Summary + " - " + Description : Message;
  return fmt::format("graphql error at {}: {}", fmt::join(Path.elems, "."), msg);
}

core::Error GraphQLError::AsError() const { return core::Error::WithPayload(Text(), *this); }

std::string ErrorResponse::Text() const { return fmt::format("{}: {}", ErrorCode, ErrorDescription); }

core::Error ErrorResponse::AsError() const { return core::Error::WithPayload(Text(), *this); }

bool ErrorResponse::Is(const core::Error& err) const {
  // As<> returns the first payload of a subtree, so asking every node of
  // the chain sees every ErrorResponse in it.
  std::vector<core::Error> pending;
  // An err that holds no error leaves the work list empty, so the result is false.
  if (err) pending.push_back(err);
  while (!pending.empty()) {
    core::Error e = std::move(pending.back());
    pending.pop_back();
    // Only the codes are compared; two records with different descriptions still match.
    if (const ErrorResponse* er = core::As<ErrorResponse>(e); er && er->ErrorCode == ErrorCode) return true;
    for (const core::Error& c : e.Causes()) pending.push_back(c);
  }
  return false;
}

core::Error WrapGQLErrors(const std::vector<GraphQLError>& errors) {
  std::vector<core::Error> all;
  all.reserve(errors.size());
  for (const GraphQLError& e : errors) all.push_back(e.AsError());
  return core::Error::Join(all);
}

}  // namespace corvane::types
