#include "curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "openssl_tls_profile.h"

namespace corvane::curlbaseline {

const core::Error& ErrResponseHeaderTimeout() {
  static const core::Error& e = core::Error::Sentinel("timeout awaiting response headers");
  return e;
}
const core::Error& ErrClientTimeout() {
  static const core::Error& e = core::Error::Sentinel("request timed out");
  return e;
}

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ExchangeState {
  Exchange* ex;
  size_t max_body;
  bool headers_done = false;
  bool body_too_large = false;
  int status = 0;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<ExchangeState*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after an interim 1xx): start over.
    st->ex->response.Header = types::Headers();
    st->headers_done = false;
    size_t sp = line.find(' ');
    st->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (line.empty()) {
    if (st->status >= 200) st->headers_done = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  st->ex->response.Header.Add(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<ExchangeState*>(user);
  size_t len = size * n;
  if (st->ex->body.size() + len > st->max_body) {
    st->body_too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  st->ex->body.append(data, len);
  return len;
}

CURLcode onSslCtx(CURL*, void* ssl_ctx, void*) {
  core::Error err = ApplyChromeTlsProfile(static_cast<SSL_CTX*>(ssl_ctx));
  return err ? CURLE_SSL_CIPHER : CURLE_OK;
}

long millis(core::Duration d) {
  return static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// curl counts its time-out in whole milliseconds from its own start, so it
// may fire a moment before our deadline; a few milliseconds of slack keep
// that from being mistaken for another kind of time-out.
bool pastDeadline(core::TimePoint deadline) {
  return core::SteadyClock::now() + std::chrono::milliseconds(20) >= deadline;
}

std::string curlProxyURL(const std::string& proxy) {
  // SOCKS5 proxies resolve target names themselves, as browsers' socks5
  // dialers do; curl spells that socks5h.
  if (proxy.rfind("socks5://", 0) == 0) return "socks5h://" + proxy.substr(9);
  return proxy;
}

}  // namespace

struct Transport::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handle() {
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

Transport::Transport(HTTPSettings settings) : settings_(std::move(settings)) { globalInit(); }

Transport::~Transport() = default;

std::unique_ptr<Transport::Handle> Transport::takeHandle() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void Transport::giveBack(std::unique_ptr<Handle> h) {
  std::lock_guard lk(mu_);
  if (idle_.size() < 8) idle_.push_back(std::move(h));
}

void Transport::CloseIdleConnections() {
  std::vector<std::unique_ptr<Handle>> drop;
  std::lock_guard lk(mu_);
  drop.swap(idle_);
}

core::Result<Exchange> Transport::RoundTrip(const core::Context& ctx, const Request& req, core::TimePoint deadline) {
  if (core::Error e = ctx.Err()) return e;
  auto h = takeHandle();
  if (!h->easy || !h->multi) return core::Error::New("transport: curl initialisation failed");
  CURL* e = h->easy;
  curl_easy_reset(e);

  Exchange ex;
  ExchangeState st{&ex, settings_.max_response_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const auto start = core::SteadyClock::now();
  if (deadline <= start) return ErrClientTimeout();

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   settings_.force_http1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslCtx);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
  curl_blob ca{const_cast<char*>(settings_.root_ca_pem.data()), settings_.root_ca_pem.size(), CURL_BLOB_NOCOPY};
  if (!settings_.root_ca_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &ca);
  }
  // An empty proxy disables the environment's proxy variables too: this
  // process takes its configuration from the host only.
  std::string proxy = curlProxyURL(settings_.proxy_addr);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  core::Duration dial = settings_.dial_timeout.count() > 0 ? settings_.dial_timeout : std::chrono::seconds(30);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(dial + settings_.tls_handshake_timeout));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, millis(deadline - start));
  if (settings_.idle_conn_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(settings_.idle_conn_timeout).count()));
  }

  // Exactly the caller's headers, in the caller's order. curl would add
  // "Accept: */*", its own "Accept-Encoding" (decoding stays on for answers
  // that are compressed anyway), "Expect: 100-continue" and a form content
  // type; an empty "Name:" line suppresses each one the caller did not give.
  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers.Entries()) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  for (const char* name : {"Accept", "Accept-Encoding", "Expect", "Content-Type"}) {
    if (!req.headers.Has(name)) list = curl_slist_append(list, (std::string(name) + ":").c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  curl_multi_add_handle(h->multi, e);
  core::Error abort_err;
  CURLcode result = CURLE_OK;
  {
    CURLM* multi = h->multi;
    auto reg = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    const core::Duration header_timeout = settings_.response_header_timeout;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        abort_err = core::Error::Format("transport: {}", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) break;
      if (core::Error ce = ctx.Err()) {
        abort_err = ce;
        break;
      }
      auto now = core::SteadyClock::now();
      core::Duration wait = std::chrono::seconds(1);
      if (header_timeout.count() > 0 && !st.headers_done) {
        core::Duration left = start + header_timeout - now;
        if (left <= core::Duration::zero()) {
          abort_err = ErrResponseHeaderTimeout();
          break;
        }
        wait = std::min(wait, left);
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(millis(wait)), nullptr);
    }
    if (!abort_err) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
    }
  }
  curl_multi_remove_handle(h->multi, e);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);

  long status = 0, version = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  char* redirect = nullptr;
  curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect);

  bool reusable = !abort_err;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  if (abort_err && !st.headers_done) return abort_err;  // handle dropped with its connection
  if (!abort_err && result != CURLE_OK && !st.headers_done) {
    if (result == CURLE_OPERATION_TIMEDOUT && pastDeadline(deadline)) return ErrClientTimeout();
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(result);
    return core::Error::Format("{}", detail);
  }

  ex.response.StatusCode = static_cast<int>(status);
  switch (version) {
    case CURL_HTTP_VERSION_1_0: ex.response.Proto = "HTTP/1.0"; break;
    case CURL_HTTP_VERSION_1_1: ex.response.Proto = "HTTP/1.1"; break;
    case CURL_HTTP_VERSION_2_0: ex.response.Proto = "HTTP/2.0"; break;
    case CURL_HTTP_VERSION_3: ex.response.Proto = "HTTP/3.0"; break;
    default: ex.response.Proto = "HTTP/1.1"; break;
  }
  ex.response.URL = req.url;
  if (redirect && status >= 300 && status < 400) ex.redirect_url = redirect;
  if (abort_err) {
    ex.body_err = abort_err;
  } else if (st.body_too_large) {
    ex.body_err = core::Error::Format("response body exceeds {} bytes", settings_.max_response_bytes);
  } else if (result != CURLE_OK) {
    if (result == CURLE_OPERATION_TIMEDOUT && pastDeadline(deadline)) {
      ex.body_err = ErrClientTimeout();
    } else {
      ex.body_err = core::Error::New(errbuf[0] ? errbuf : curl_easy_strerror(result));
    }
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  if (reusable && !ex.body_err) giveBack(std::move(h));
  return ex;
}

}  // namespace corvane::curlbaseline
