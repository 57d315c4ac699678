#include "corvane/httpclient/http_client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdio>
#include <shared_mutex>

#include "corvane/cookies/set_cookie.h"
#include "corvane/useragent/useragent.h"

namespace corvane::httpclient {
namespace {

std::string trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return "/" + std::string(p) + "/";
}

struct ParsedURL {
  std::string scheme, host, path;
};

std::optional<ParsedURL> parseURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  return ParsedURL{std::string(u->scheme()), std::string(u->host_address()), std::string(u->path())};
}

std::string pathOf(std::string_view url) {
  auto p = parseURL(url);
  return p ? p->path : std::string();
}

// The platform's media CDN domains: redirects there are routine.
bool isMediaCDNHost(const std::string& host) {
  for (std::string_view suffix : {"fbcdn.net", "fbsbx.com", "cdninstagram.com"}) {
    if (host == suffix) return true;
    if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        host[host.size() - suffix.size() - 1] == '.')
      return true;
  }
  return false;
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "Get", "Post": the operation word of a request error.
std::string opWord(const std::string& method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    op.push_back(i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                        : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return op;
}

core::Error urlError(const std::string& method, const std::string& url, const core::Error& cause) {
  return core::Error::WithCause(fmt::format("{} \"{}\": {}", opWord(method), url, cause.Text()), cause);
}

// An error with an exact text carrying a sentinel and a cause.
core::Error withTwoCauses(std::string text, const core::Error& sentinel, const core::Error& cause) {
  return core::Error::WithCause(std::move(text), core::Error::Join({sentinel, cause}));
}

std::string base36(int64_t n) {
  if (n == 0) return "0";
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  while (u > 0) {
    out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[u % 36]);
    u /= 36;
  }
  if (neg) out.push_back('-');
  return std::string(out.rbegin(), out.rend());
}

std::string formatDpr(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.4g", v);
  return buf;
}

bool sameOrSubdomain(const std::string& target, const std::string& origin) {
  if (target == origin) return true;
  return target.size() > origin.size() && target.compare(target.size() - origin.size(), origin.size(), origin) == 0 &&
         target[target.size() - origin.size() - 1] == '.';
}

// Browsers send URLs with characters RFC 3986 does not allow (spaces,
// quotes, braces, non-ASCII) percent-encoded; do the same before parsing, so
// that such a URL is sent rather than refused. Control characters stay an
// error.
core::Result<std::string> normalizeURL(const std::string& url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return core::Error::Format("parse \"{}\": net/url: invalid control character in URL", url);
    if (c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

double millisOf(core::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

bool IsChallengePath(std::string_view path) {
  std::string p = trimSlashes(path);
  return p.find("/challenge/") != std::string::npos || p.find("/auth_platform/") != std::string::npos;
}

bool IsCheckpointPath(std::string_view path) { return trimSlashes(path).find("/checkpoint/") != std::string::npos; }

HTTPClient::HTTPClient(const Client* parent, Configs* configs, HTTPSettings settings,
                       std::shared_ptr<core::Clock> clock)
    : parent_(parent),
      log_(parent ? parent->GetLogger() : core::DefaultLogger()),
      configs_(configs),
      clock_(clock ? std::move(clock) : core::SystemClock()) {
  SetConfig(std::move(settings));
}

void HTTPClient::SetConfig(HTTPSettings settings) {
  settings.timeout = kRequestTimeout;
  settings.response_header_timeout = kResponseHeaderTimeout;
  std::shared_ptr<Transport> old;
  {
    std::lock_guard lk(mu_);
    if (!proxy_addr_.empty()) settings.proxy_addr = proxy_addr_;
    settings_ = settings;
    old = std::exchange(http_, std::make_shared<Transport>(settings));
  }
  if (old) old->CloseIdleConnections();
}

HTTPSettings HTTPClient::Settings() const {
  std::lock_guard lk(mu_);
  return settings_;
}

std::shared_ptr<Transport> HTTPClient::transport() const {
  std::lock_guard lk(mu_);
  return http_;
}

core::Error HTTPClient::SetProxy(const std::string& proxy_url) {
  std::string scheme, host;
  if (!proxy_url.empty()) {
    auto u = boost::urls::parse_uri(proxy_url);
    if (!u) return core::Error::Format("parse proxy URL: {}", u.error().message());
    scheme = std::string(u->scheme());
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
      return core::Error::Format("unsupported proxy scheme \"{}\"", scheme);
    host = std::string(u->encoded_host_and_port());
  }
  HTTPSettings settings;
  {
    std::lock_guard lk(mu_);
    proxy_addr_ = proxy_url;
    settings = settings_;
    settings.proxy_addr = proxy_url;
  }
  SetConfig(settings);
  log_.Debug().Str("scheme", scheme).Str("host", host).Msg("Using proxy");
  return core::Error();
}

void HTTPClient::SetGetNewProxy(std::function<core::Result<std::string>(const std::string&)> fn) {
  std::lock_guard lk(mu_);
  get_new_proxy_ = std::move(fn);
}

bool HTTPClient::UpdateProxy(const std::string& reason) {
  std::function<core::Result<std::string>(const std::string&)> fn;
  {
    std::lock_guard lk(mu_);
    fn = get_new_proxy_;
  }
  if (!fn) return true;
  auto proxy = fn(reason);
  if (!proxy.ok()) {
    log_.Error().Err(proxy.error()).Str("reason", reason).Msg("Failed to get new proxy");
    return false;
  }
  if (core::Error err = SetProxy(*proxy)) {
    log_.Error().Err(err).Msg("Failed to set new proxy");
    return false;
  }
  return true;
}

WebsocketDialSettings HTTPClient::GetWebsocketDialer() const {
  WebsocketDialSettings s;
  s.timeout = kWebsocketDialTimeout;
  s.user_agent = useragent::UserAgent();
  std::lock_guard lk(mu_);
  s.proxy_url = settings_.proxy_addr;
  s.root_ca_pem = settings_.root_ca_pem;
  s.sessions = websocket_sessions_;
  return s;
}

types::Headers HTTPClient::BuildHeaders(bool with_cookies, bool page_load) const {
  types::Headers h;
  h.Add("accept", page_load ? "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
                              "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"
                            : "*/*");
  h.Add("accept-language", "en-US,en;q=0.9");
  h.Add("dpr", "1");
  h.Add("user-agent", useragent::UserAgent());
  h.Add("sec-ch-ua", useragent::SecCHUA());
  h.Add("sec-ch-ua-platform", useragent::SecCHUAPlatform());
  h.Add("sec-ch-prefers-color-scheme", "light");
  h.Add("sec-ch-ua-full-version-list", useragent::SecCHUAFullVersionList());
  h.Add("sec-ch-ua-mobile", "?0");
  h.Add("sec-ch-ua-model", "\"\"");
  h.Add("sec-ch-ua-platform-version", useragent::SecCHUAPlatformVersion());

  cookies::Cookies* jar = GetCookies();
  if (page_load) {
    h.Add("sec-fetch-dest", "document");
    h.Add("sec-fetch-mode", "navigate");
    h.Add("sec-fetch-site", "none");
    h.Add("sec-fetch-user", "?1");
    h.Add("upgrade-insecure-requests", "1");
  } else {
    std::shared_lock<std::shared_mutex> lk;
    if (configs_) lk = std::shared_lock(configs_->mu);
    if (configs_ && !configs_->LSDToken.empty()) h.Add("x-fb-lsd", configs_->LSDToken);
    if (!GetPlatform().IsMessenger()) {
      if (jar) {
        if (std::string v = jar->Get("csrftoken"); !v.empty()) h.Add("x-csrftoken", v);
        if (std::string v = jar->Get("mid"); !v.empty()) h.Add("x-mid", v);
      }
      if (configs_) {
        if (jar) {
          if (std::string claim = jar->IGWWWClaim(); !claim.empty()) h.Add("x-ig-www-claim", claim);
        }
        h.Add("x-ig-app-id", configs_->BrowserConfigTable.CurrentUserInitialData.APP_ID);
      }
      h.Add("X-IG-Max-Touch-Points", "0");
    }
  }
  if (with_cookies && jar) {
    if (std::string c = jar->String(); !c.empty()) h.Add("cookie", c);
    h.Add("viewport-width", jar->GetViewports().first);
    h.Add("x-asbd-id", "359341");
  }
  return h;
}

HTTPQuery HTTPClient::NewHTTPQuery() {
  int64_t req = graphql_requests_.fetch_add(1) + 1;
  HTTPQuery q;
  q.A = "1";
  q.Req = base36(req);
  if (configs_) {
    std::shared_lock lk(configs_->mu);
    const auto& t = configs_->BrowserConfigTable;
    const auto& site = t.SiteData;
    q.User = t.CurrentUserInitialData.USER_ID;
    q.Hs = site.haste_session;
    q.Dpr = formatDpr(site.pr);
    q.Ccg = t.WebConnectionClassServerGuess.connectionClass;
    q.Rev = std::to_string(site.spin_r);
    q.S = configs_->WebSessionID;
    q.Hsi = site.hsi;
    q.Dyn = configs_->Bitmap.CompressedStr;
    q.Csr = configs_->CSRBitmap.CompressedStr;
    q.CometReq = configs_->CometReq;
    q.FbDtsg = t.DTSGInitData.token;
    q.Jazoest = configs_->Jazoest;
    q.Lsd = configs_->LSDToken;
    q.SpinR = std::to_string(site.spin_r);
    q.SpinB = site.spin_b;
    q.SpinT = std::to_string(site.spin_t);
  } else {
    q.Dpr = formatDpr(0);
  }
  if (GetPlatform() == types::Platform::Instagram) {
    q.D = "www";
    q.Jssesw = "1";
  } else {
    q.Aaid = "0";
  }
  return q;
}

core::Error HTTPClient::checkHTTPRedirect(const Request& next, const Response& redirect,
                                          const std::vector<std::string>& via) const {
  if (via.size() > 5) return ErrTooManyRedirects();
  auto target = parseURL(next.url);
  std::string host = target ? target->host : std::string();
  std::string path = target ? target->path : std::string();
  bool challenge = IsChallengePath(path);
  bool checkpoint = IsCheckpointPath(path);
  if (!isMediaCDNHost(host)) {
    auto ev = log_.Warn();
    if (challenge || checkpoint) {
      ev.Str("redirect_type", "account_verification");
    } else {
      std::string prev;
      if (!via.empty()) {
        std::string prev_path = pathOf(via.back());
        prev = (IsChallengePath(prev_path) || IsCheckpointPath(prev_path)) ? "account_verification" : via.back();
      }
      ev.Str("url", next.url).Str("prev_url", prev);
    }
    ev.Msg("HTTP request was redirected");
  }
  if (challenge) return NewRedirectedError(ErrChallengeRequired(), next.url);
  if (path == "/accounts/suspended/") return NewRedirectedError(ErrAccountSuspended(), next.url);
  if (path == "/consent/" || path.rfind("/privacy/consent/", 0) == 0)
    return NewRedirectedError(ErrConsentRequired(), next.url);
  if (checkpoint) return NewRedirectedError(ErrCheckpointRequired(), next.url);
  for (const auto& line : redirect.Header.Values("set-cookie")) {
    auto c = cookies::ParseSetCookie(line);
    if (c && (c->name == "xs" || c->name == "sessionid") && c->max_age && *c->max_age <= 0) {
      return core::Error::WithCause(fmt::format("{}: {} cookie was deleted", ErrTokenInvalid().Text(), c->name),
                                    ErrTokenInvalid());
    }
  }
  if (path == "/login.php") {
    return core::Error::WithCause(fmt::format("{} to {}", ErrRedirected().Text(), next.url), ErrRedirected());
  }
  return core::Error();
}

HTTPClient::DoResult HTTPClient::doRequest(const core::Context& ctx, Request req) {
  std::shared_ptr<Transport> http = transport();
  const core::TimePoint deadline = core::SteadyClock::now() + http->Settings().timeout;
  const std::string first_method = req.method;
  const auto origin = parseURL(req.url);
  std::vector<std::string> via;
  for (;;) {
    auto ex = http->RoundTrip(ctx, req, deadline);
    if (!ex.ok()) {
      // The context's own error wins over what the transfer saw.
      core::Error cause = ctx.Err() ? ctx.Err() : ex.error();
      return {std::nullopt, urlError(first_method, req.url, cause), cause};
    }
    if (!isRedirectStatus(ex->response.StatusCode)) return {std::move(*ex), core::Error(), core::Error()};
    if (ex->redirect_url.empty()) {
      // A redirect without a target is the answer itself; one whose target
      // cannot be followed is a failure, not that answer.
      const std::string location = ex->response.Header.Get("location");
      if (location.empty()) return {std::move(*ex), core::Error(), core::Error()};
      auto ref = boost::urls::parse_uri_reference(location);
      core::Error cause = core::Error::Format("failed to parse Location header \"{}\": {}", location,
                                              ref ? std::string("cannot resolve it") : ref.error().message());
      return {std::nullopt, urlError(first_method, req.url, cause), cause};
    }
    via.push_back(req.url);
    Request next;
    next.url = ex->redirect_url;
    next.headers = req.headers;
    int status = ex->response.StatusCode;
    if (status == 307 || status == 308) {
      next.method = req.method;
      next.body = req.body;
    } else {
      next.method = (req.method == "GET" || req.method == "HEAD") ? req.method : "GET";
      next.headers.Del("content-type");
      next.headers.Del("content-length");
    }
    auto target = parseURL(next.url);
    if (origin && target && !sameOrSubdomain(target->host, origin->host)) {
      // Credentials stay with the site they were meant for.
      next.headers.Del("cookie");
      next.headers.Del("authorization");
      next.headers.Del("www-authenticate");
    }
    if (core::Error err = checkHTTPRedirect(next, ex->response, via)) {
      ex->body.clear();
      return {std::move(*ex), urlError(first_method, req.url, err), err};
    }
    req = std::move(next);
  }
}

core::Result<Request> HTTPClient::newRequest(const std::string& url, const std::string& method,
                                             types::Headers headers, const std::string& body,
                                             const std::string& content_type) {
  auto normalized = normalizeURL(url);
  if (!normalized.ok()) return normalized.error();
  auto parsed = boost::urls::parse_uri(*normalized);
  if (!parsed) return core::Error::Format("parse \"{}\": {}", url, parsed.error().message());
  if (method.empty() || method.find_first_of(" \t\r\n") != std::string::npos)
    return core::Error::Format("net/http: invalid method \"{}\"", method);
  if (!content_type.empty()) headers.Set("content-type", content_type);
  return Request{method, *normalized, std::move(headers), body};
}

RequestResult HTTPClient::MakeRequestOnce(const core::Context& ctx, const std::string& url, const std::string& method,
                                          types::Headers headers, const std::string& body,
                                          const std::string& content_type) {
  auto req = newRequest(url, method, std::move(headers), body, content_type);
  if (!req.ok()) return {std::nullopt, "", req.error()};
  const std::string path = pathOf(req->url);

  DoResult r = doRequest(ctx, std::move(*req));
  if (r.err) {
    if (r.exchange && (Is(r.cause, ErrChallengeRequired()) || Is(r.cause, ErrCheckpointRequired()))) {
      return {std::move(r.exchange->response), "", r.cause};
    }
    core::Error failure = r.err;
    if (IsChallengePath(path) || IsCheckpointPath(path)) failure = r.cause;
    UpdateProxy("http request error: " + failure.Text());
    return {std::nullopt, "", withTwoCauses(ErrRequestFailed().Text() + ": " + failure.Text(), ErrRequestFailed(),
                                            failure)};
  }
  Exchange& ex = *r.exchange;
  if (ex.response.StatusCode == 429) return {std::move(ex.response), "", ErrTooManyRequests()};
  if (ex.body_err) {
    return {std::move(ex.response), "",
            withTwoCauses(ErrResponseReadFailed().Text() + ": " + ex.body_err.Text(), ErrResponseReadFailed(),
                          ex.body_err)};
  }
  if (ex.response.StatusCode < 400) return {std::move(ex.response), std::move(ex.body), core::Error()};
  int status = ex.response.StatusCode;
  return {std::move(ex.response), std::move(ex.body),
          core::Error::WithCause(fmt::format("{} {}", ErrUnexpectedStatus().Text(), status), ErrUnexpectedStatus())};
}

RequestResult HTTPClient::SendOnce(const core::Context& ctx, const std::string& url, const std::string& method,
                                   types::Headers headers, const std::string& body) {
  auto req = newRequest(url, method, std::move(headers), body, "");
  if (!req.ok()) return {std::nullopt, "", core::Error::Wrap(req.error(), "failed to prepare request")};
  DoResult r = doRequest(ctx, std::move(*req));
  if (r.err) {
    return {std::nullopt, "",
            withTwoCauses(ErrRequestFailed().Text() + ": " + r.err.Text(), ErrRequestFailed(), r.err)};
  }
  Exchange& ex = *r.exchange;
  if (ex.body_err) {
    return {std::move(ex.response), "",
            withTwoCauses(ErrResponseReadFailed().Text() + ": " + ex.body_err.Text(), ErrResponseReadFailed(),
                          ex.body_err)};
  }
  const int status = ex.response.StatusCode;
  core::Error err;
  if (status < 200 || status > 299) err = core::Error::Format("unexpected status code {}", status);
  return {std::move(ex.response), std::move(ex.body), std::move(err)};
}

RequestResult HTTPClient::MakeRequest(const core::Context& ctx, const std::string& url, const std::string& method,
                                      types::Headers headers, const std::string& body,
                                      const std::string& content_type, const LogFields& log_fields) {
  int attempts = 0;
  for (;;) {
    const auto start = core::SteadyClock::now();
    RequestResult r = MakeRequestOnce(ctx, url, method, headers, body, content_type);
    const double duration = millisOf(core::SteadyClock::now() - start);
    auto withFields = [&](core::LogEvent ev) {
      ev.Str("url", url).Str("method", method).Double("duration", duration);
      for (const auto& [k, v] : log_fields) ev.Str(k, v);
      return ev;
    };
    if (!r.err) {
      withFields(log_.Debug()).Int("status_code", r.response ? r.response->StatusCode : 0).Msg("Request successful");
      return r;
    }
    ++attempts;
    if (attempts > kMaxHTTPRetries) {
      withFields(log_.Error()).Err(r.err).Msg("Request failed, giving up");
      r.err = withTwoCauses(ErrMaxRetriesReached().Text() + ": " + r.err.Text(), ErrMaxRetriesReached(), r.err);
      return r;
    }
    bool final_failure = IsPermanentRequestError(r.err) || (r.response && r.response->StatusCode < 500) ||
                         ctx.Done() || r.err.Text().find("error from client: ") != std::string::npos ||
                         (r.response && r.response->Proto == "ZarnClientHTTP/1.0");
    if (final_failure) {
      withFields(log_.Error()).Err(r.err).Msg("Request failed, cannot be retried");
      return r;
    }
    const core::Duration backoff = std::chrono::seconds(3) * attempts;
    withFields(log_.Warn()).Err(r.err).Double("backoff", millisOf(backoff)).Msg("Request failed, retrying");
    if (core::Error err = clock_->Sleep(ctx, backoff)) return {std::nullopt, "", ctx.Err() ? ctx.Err() : err};
  }
}

RequestResult HTTPClient::fetchPageData(const core::Context& ctx, const std::string& url) {
  RequestResult r = MakeRequest(ctx, url, "GET", BuildHeaders(true, true), "", "");
  if (r.response) {
    if (cookies::Cookies* jar = GetCookies()) jar->UpdateFromResponse(r.response->Header);
  }
  return r;
}

}  // namespace corvane::httpclient
