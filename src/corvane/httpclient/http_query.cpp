#include "corvane/httpclient/http_query.h"

namespace corvane::httpclient {

std::map<std::string, std::string> HTTPQuery::Values() const {
  std::map<std::string, std::string> out;
  auto add = [&](const char* key, const std::string& v) {
    if (!v.empty()) out.emplace(key, v);
  };
  add("accept_only_essential", AcceptOnlyEssential);
  add("av", Av);
  add("__user", User);
  add("__a", A);
  add("__req", Req);
  add("__hs", Hs);
  add("dpr", Dpr);
  add("__ccg", Ccg);
  add("__rev", Rev);
  add("__s", S);
  add("__hsi", Hsi);
  add("__dyn", Dyn);
  add("__csr", Csr);
  add("__comet_req", CometReq);
  add("fb_dtsg", FbDtsg);
  add("jazoest", Jazoest);
  add("lsd", Lsd);
  add("__spin_r", SpinR);
  add("__spin_b", SpinB);
  add("__spin_t", SpinT);
  add("__jssesw", Jssesw);
  add("fb_api_caller_class", FbAPICallerClass);
  add("fb_api_req_friendly_name", FbAPIReqFriendlyName);
  add("variables", Variables);
  add("server_timestamps", ServerTimestamps);
  add("doc_id", DocID);
  add("__d", D);
  add("app_id", AppID);
  add("push_endpoint", PushEndpoint);
  add("subscription_keys", SubscriptionKeys);
  add("device_token", DeviceToken);
  add("device_type", DeviceType);
  add("mid", Mid);
  add("__aaid", Aaid);
  add("client_previous_actor_id", ClientPreviousActorID);
  add("route_url", RouteURL);
  add("routing_namespace", RoutingNamespace);
  add("__crn", Crn);
  add("method", Method);
  add("pretty", Pretty);
  add("format", Format);
  add("locale", Locale);
  add("purpose", Purpose);
  add("client_doc_id", ClientDocID);
  add("enable_canonical_naming", EnableCanonicalNaming);
  add("enable_canonical_variable_overrides", EnableCanonicalVariableOverrides);
  add("enable_canonical_naming_ambiguous_type_prefixing", EnableCanonicalNamingAmbiguousTypePrefixing);
  add("fb_api_client_context", FbAPIClientContext);
  add("fb_api_analytics_tags", FbAPIAnalyticsTags);
  add("client_trace_id", ClientTraceID);
  return out;
}

std::string HTTPQuery::Encode() const { return EncodeForm(Values()); }

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EncodeForm(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace corvane::httpclient
