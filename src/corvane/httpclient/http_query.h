// HTTPQuery: the common form and query fields of Meta web requests.
//
// Every field is text and is sent under its key only when non-empty. Encode
// gives the standard form encoding (application/x-www-form-urlencoded) with
// keys in byte order, as every GraphQL and upload request carries it.
//
// Thread-safety: a plain value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>

namespace corvane::httpclient {

struct HTTPQuery {
  std::string AcceptOnlyEssential, Av, User, A, Req, Hs, Dpr, Ccg, Rev, S, Hsi, Dyn, Csr, CometReq, FbDtsg, Jazoest,
      Lsd, SpinR, SpinB, SpinT, Jssesw, FbAPICallerClass, FbAPIReqFriendlyName, Variables, ServerTimestamps, DocID, D,
      AppID, PushEndpoint, SubscriptionKeys, DeviceToken, DeviceType, Mid, Aaid, ClientPreviousActorID, RouteURL,
      RoutingNamespace, Crn, Method, Pretty, Format, Locale, Purpose, ClientDocID, EnableCanonicalNaming,
      EnableCanonicalVariableOverrides, EnableCanonicalNamingAmbiguousTypePrefixing, FbAPIClientContext,
      FbAPIAnalyticsTags, ClientTraceID;

  // Key to value of the non-empty fields.
  std::map<std::string, std::string> Values() const;
  // "k1=v1&k2=v2" with keys sorted in byte order and values escaped.
  std::string Encode() const;
};

// Query escaping of form encoding: unreserved characters stay, space
// becomes '+', everything else %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// Form-encodes a key-to-value map (keys in byte order).
std::string EncodeForm(const std::map<std::string, std::string>& values);

}  // namespace corvane::httpclient
