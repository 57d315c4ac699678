/*
 * Keeps the process-wide document table as a shared pointer to an immutable map: readers take a
 * snapshot under the lock, and a replacement swaps the pointer, so a table in use never changes.
 * It also picks the LightSpeed request out of a parsed answer.
 */
#include "corvane/graphql/graphql.h"

#include <atomic>
#include <mutex>

namespace corvane::graphql {
namespace {

std::mutex g_docs_mu;
// Returns the slot itself, so callers must hold g_docs_mu for as long as they use the reference.
std::shared_ptr<const GraphQLDocs>& docsSlot() {
  static std::shared_ptr<const GraphQLDocs> docs = std::make_shared<const GraphQLDocs>(DefaultGraphQLDocs());
  return docs;
}

}  // namespace

GraphQLDocs DefaultGraphQLDocs() {
  GraphQLDocs d;
  d.emplace(std::string(kLSRequestQuery), GraphQLDoc{"9697184873702141", "", "", std::string(kLSRequestQuery), ""});
  d.emplace(std::string(kLSRequestForIGDQuery),
            GraphQLDoc{"6195354443842040", "", "", std::string(kLSRequestForIGDQuery), ""});
  d.emplace(std::string(kMAWCatQuery), GraphQLDoc{"29559957360285299", "", "", std::string(kMAWCatQuery), "1"});
  return d;
}

std::shared_ptr<const GraphQLDocs> CurrentGraphQLDocs() {
  std::lock_guard lk(g_docs_mu);
  return docsSlot();
}

void SetGraphQLDocs(GraphQLDocs docs) {
  auto fresh = std::make_shared<const GraphQLDocs>(std::move(docs));
  std::lock_guard lk(g_docs_mu);
  docsSlot() = std::move(fresh);
}

std::optional<GraphQLDoc> LookupGraphQLDoc(std::string_view name) {
  auto docs = CurrentGraphQLDocs();
  auto it = docs->find(name);
  if (it == docs->end()) return std::nullopt;
  // Returned by copy, since the snapshot may be freed when this function returns.
  return it->second;
}

// The pointer leads into Data and dangles once Data is reset or the record is gone.
const LightspeedWebRequest* LSPlatformGraphQLLightspeedRequestQuery::WebRequest() const {
  if (!Data) return nullptr;
  if (Data->WebRequestForIGD) return &*Data->WebRequestForIGD;
  if (Data->Viewer && Data->Viewer->WebRequest) return &*Data->Viewer->WebRequest;
  return nullptr;
}

}  // namespace corvane::graphql
