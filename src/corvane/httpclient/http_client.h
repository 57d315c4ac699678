// HTTPClient: the one road by which the web client talks HTTPS to Meta.
//
// It looks like desktop Chrome on the wire (TLS profile, HTTP/2, client-hint
// headers), builds the header sets of the request kinds (BuildHeaders) and
// the common form fields (NewHTTPQuery), follows redirects by hand under
// checkHTTPRedirect (account-verification, suspension, consent, a deleted
// session cookie or a login redirect end the request with an error that is
// never retried), retries failed requests up to six attempts with waits of
// 3, 6, 9, 12 and 15 s on an injectable clock, and keeps the cookie store up
// to date on page loads. It also hands out the settings of the websocket
// dial (GetWebsocketDialer).
//
// Every request is bounded: 60 s overall (redirects and body included),
// 20 s until the response headers, the context's own end.
//
// Thread-safety: all methods may be called from any thread at once.
// SetConfig/SetProxy swap the transport; requests already under way finish
// on the transport they started with.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/json_record.h"
#include "corvane/graphql/graphql.h"
#include "corvane/httpclient/client.h"
#include "corvane/httpclient/configs.h"
#include "corvane/httpclient/errors.h"
#include "corvane/httpclient/http_query.h"
#include "corvane/httpclient/transport.h"
#include "corvane/httpclient/tls_session_cache.h"
#include "corvane/httpclient/websocket_dial.h"
#include "corvane/table/table.h"

namespace corvane::httpclient {

inline constexpr core::Duration kRequestTimeout = std::chrono::seconds(60);
inline constexpr core::Duration kResponseHeaderTimeout = std::chrono::seconds(20);
inline constexpr core::Duration kWebsocketDialTimeout = std::chrono::seconds(20);
inline constexpr int kMaxHTTPRetries = 5;

// Extra log fields of a request kind (GraphQL adds graphql_method).
using LogFields = std::vector<std::pair<std::string, std::string>>;

struct RequestResult {
  std::optional<Response> response;
  std::string body;
  core::Error err;
};

class HTTPClient {
 public:
  // `parent` and `configs` must outlive the client; `configs` may be null
  // (no page configuration yet).
  HTTPClient(const Client* parent, Configs* configs, HTTPSettings settings,
             std::shared_ptr<core::Clock> clock = core::SystemClock());

  // (Re)builds the transport: overall timeout 60 s, header timeout 20 s,
  // the proxy of SetProxy when set.
  void SetConfig(HTTPSettings settings);
  HTTPSettings Settings() const;

  // Parses and installs a proxy URL ("" for none); a parse failure or a
  // scheme other than http, https, socks5, socks5h changes nothing.
  core::Error SetProxy(const std::string& proxy_url);
  // Asks GetNewProxy (when set) for a new proxy; false when that failed.
  bool UpdateProxy(const std::string& reason);
  void SetGetNewProxy(std::function<core::Result<std::string>(const std::string& reason)> fn);

  WebsocketDialSettings GetWebsocketDialer() const;

  types::Headers BuildHeaders(bool with_cookies, bool page_load) const;
  HTTPQuery NewHTTPQuery();
  // The next LightSpeed request id (0, 1, 2, ...).
  int64_t NextLSRequestID() { return ls_requests_.fetch_add(1); }

  RequestResult MakeRequest(const core::Context& ctx, const std::string& url, const std::string& method,
                            types::Headers headers, const std::string& body, const std::string& content_type,
                            const LogFields& log_fields = {});
  RequestResult MakeRequestOnce(const core::Context& ctx, const std::string& url, const std::string& method,
                                types::Headers headers, const std::string& body, const std::string& content_type);
  // Exactly one send, for callers that judge the answer themselves (E2EE
  // registration): redirects are followed under checkHTTPRedirect, nothing
  // is retried and the proxy is left alone. The response and body come back
  // whatever the status. Errors: "failed to prepare request: %w" (the URL
  // or method), "failed to send request: %w" (no response), "failed to read
  // response body: %w", and "unexpected status code %d" for a status
  // outside 200..299 (response and body still returned).
  RequestResult SendOnce(const core::Context& ctx, const std::string& url, const std::string& method,
                         types::Headers headers, const std::string& body);
  // Loads a page (GET with the page-load header set) and updates the cookie
  // store from its response, even a failed one.
  RequestResult fetchPageData(const core::Context& ctx, const std::string& url);

  // GraphQL (graphql_request.cpp).
  //
  // Posts the persisted document `name` of the GraphQL document table with
  // `variables` encoded as JSON (a core::RawJson is sent as it is). Returns
  // the response, the body without the "for (;;);" prefix and the request's
  // error; the cookie store learns from a successful response.
  template <typename T>
  RequestResult MakeGraphQLRequest(const core::Context& ctx, std::string_view name, const T& variables) {
    return makeGraphQLRequestJSON(ctx, name, core::ToJson(variables));
  }
  RequestResult makeGraphQLRequestJSON(const core::Context& ctx, std::string_view name,
                                       const std::string& variables_json);
  // A LightSpeed request over GraphQL: wraps `variables` with the next
  // request id and the page's device id, posts it and decodes the answer's
  // LightSpeed payload into a new table.
  core::Result<std::unique_ptr<table::LSTable>> MakeLSRequest(
      const core::Context& ctx, const graphql::LSPlatformGraphQLLightspeedVariables& variables, int64_t request_type);

  cookies::Cookies* GetCookies() const { return parent_ ? parent_->GetCookies() : nullptr; }
  // The web client's endpoint `key`; an error without a web client.
  core::Result<std::string> GetEndpoint(std::string_view key) const {
    if (!parent_) return core::Error::New("client is nil");
    return parent_->GetEndpoint(key);
  }
  core::Logger GetLogger() const { return log_; }
  types::Platform GetPlatform() const { return parent_ ? parent_->GetPlatform() : types::Platform(types::Platform::Unset); }

  // The redirect policy, consulted before each redirect is followed: `next`
  // is the request about to be made, `redirect` the 3xx response that asked
  // for it, `via` the URLs requested so far.
  core::Error checkHTTPRedirect(const Request& next, const Response& redirect,
                                const std::vector<std::string>& via) const;

  bool LogRedactedBloksPayloads = false;

 private:
  struct DoResult {
    std::optional<Exchange> exchange;
    core::Error err;  // wrapped as "<Method> \"<url>\": <cause>"
    core::Error cause;
  };
  DoResult doRequest(const core::Context& ctx, Request req);
  // The request a caller asked for: URL escaped as browsers do and parsed,
  // method checked, content type set when given.
  static core::Result<Request> newRequest(const std::string& url, const std::string& method, types::Headers headers,
                                          const std::string& body, const std::string& content_type);
  std::shared_ptr<Transport> transport() const;

  const Client* parent_;
  core::Logger log_;
  std::atomic<int64_t> graphql_requests_{1};
  std::atomic<int64_t> ls_requests_{0};
  Configs* configs_;
  std::shared_ptr<core::Clock> clock_;

  mutable std::mutex mu_;
  std::shared_ptr<Transport> http_;
  HTTPSettings settings_;
  std::string proxy_addr_;
  std::function<core::Result<std::string>(const std::string&)> get_new_proxy_;
  // The websocket dial's TLS sessions, kept across dials (its keys carry
  // the trust configuration and the HTTP/1.1-only ALPN list).
  const std::shared_ptr<TlsSessionCache> websocket_sessions_ = TlsSessionCache::New();
};

// Creates a client (counters at their start values) and builds its
// transport from `settings`.
inline std::unique_ptr<HTTPClient> NewHTTPClient(const Client* parent, Configs* configs, HTTPSettings settings,
                                                 std::shared_ptr<core::Clock> clock = core::SystemClock()) {
  return std::make_unique<HTTPClient>(parent, configs, std::move(settings), std::move(clock));
}

// Account-verification paths: "/" + path without leading and trailing
// slashes + "/" contains "/challenge/" or "/auth_platform/" (challenge), or
// "/checkpoint/" (checkpoint).
bool IsChallengePath(std::string_view path);
bool IsCheckpointPath(std::string_view path);

}  // namespace corvane::httpclient
