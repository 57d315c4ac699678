// The transport on Asio, BoringSSL, nghttp2 (h2_session.h) and Beast
// (requests written here, responses read by h1_response.h).
#include "corvane/httpclient/transport.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "corvane/httpclient/caller_driven_loop.h"
#include "corvane/httpclient/content_decoding.h"
#include "corvane/httpclient/h1_response.h"
#include "corvane/httpclient/h2_session.h"
#include "corvane/httpclient/tls_profile.h"
#include "corvane/httpclient/tls_session_cache.h"
#include "corvane/tunnel/tunnel.h"

namespace corvane::httpclient {

std::optional<int64_t> DeclaredContentLength(const Response& response) {
  if (!response.Header.Has("content-length")) return std::nullopt;
  if (BodyDecoder(response.Header.Get("content-encoding"), 0, nullptr).Decodes()) return std::nullopt;
  const std::string raw = response.Header.Get("content-length");
  std::string_view v = raw;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty() || v.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

const core::Error& ErrResponseHeaderTimeout() {
  static const core::Error& e = core::Error::Sentinel("timeout awaiting response headers");
  return e;
}
const core::Error& ErrClientTimeout() {
  static const core::Error& e = core::Error::Sentinel("request timed out");
  return e;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;
using core::Error;

constexpr core::Duration kDefaultDialTimeout = std::chrono::seconds(30);
constexpr core::Duration kDefaultIdleTimeout = std::chrono::seconds(90);
// Idle HTTP/1.1 connections kept per origin (Chrome opens up to six).
constexpr size_t kMaxIdlePerOrigin = 6;
// Sends of one request: the first and at most one repeat (see mayResend).
constexpr int kMaxSends = 2;
// The caller's wait outlasts the exchange's deadline by this much before it
// gives up on the I/O thread (which enforces the deadline itself).
constexpr core::Duration kWaitSlack = std::chrono::seconds(2);

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// RFC 9110, 9.2.2: methods whose repetition has the effect of one request.
bool idempotent(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// `s` for an error text: bytes outside printable ASCII as \xNN.
std::string printable(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(ch);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// What goes out must not be able to become more than it is: a method and
// header names that are tokens, values without CR, LF or NUL (the bytes
// browsers refuse in a header value). On HTTP/1.1 either would let the
// caller's value (a cookie, a token read from a page) end the line and
// start another header or request.
Error checkRequestHead(const Request& req) {
  if (!isToken(req.method)) return Error::Format("net/http: invalid method \"{}\"", printable(req.method));
  for (const auto& [name, value] : req.headers.Entries()) {
    if (!isToken(name)) return Error::Format("net/http: invalid header field name \"{}\"", printable(name));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Error::Format("net/http: invalid header field value for \"{}\"", name);
  }
  return Error();
}

struct Target {
  bool tls = true;
  std::string scheme;
  std::string host;  // IPv6 without brackets
  uint16_t port = 0;
  std::string authority;  // Host / :authority
  std::string path;       // path and query as sent
  std::string key;        // scheme://host:port
};

core::Result<Target> parseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Error::Format("parse \"{}\": {}", url, u.error().message());
  Target t;
  t.scheme = lowerAscii(u->scheme());
  if (t.scheme == "https") {
    t.tls = true;
    t.port = 443;
  } else if (t.scheme == "http") {
    t.tls = false;
    t.port = 80;
  } else {
    return Error::Format("unsupported protocol scheme \"{}\"", t.scheme);
  }
  t.host = std::string(u->host_address());
  if (t.host.empty()) return Error::Format("http: no Host in request URL");
  // The host comes percent-decoded; redirect targets reach here unchecked.
  if (!tunnel::IsValidHost(t.host)) return Error::Format("http: invalid host \"{}\" in request URL", std::string(u->encoded_host()));
  if (u->has_port()) {
    unsigned p = u->port_number();
    if (p == 0 || p > 65535) return Error::Format("invalid port \"{}\" in URL", u->port());
    t.port = static_cast<uint16_t>(p);
  }
  t.authority = std::string(u->encoded_host_and_port());
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  t.key = t.scheme + "://" + tunnel::JoinHostPort(t.host, t.port);
  return t;
}

// The absolute target of a Location value, resolved against the URL of
// the request; "" when either does not parse.
std::string resolveLocation(const std::string& base, const std::string& location) {
  auto b = boost::urls::parse_uri(base);
  auto r = boost::urls::parse_uri_reference(location);
  if (!b || !r) return "";
  boost::urls::url dest;
  auto res = boost::urls::resolve(*b, *r, dest);
  if (!res) return "";
  return std::string(dest.buffer());
}

// The stream of one connection to an origin: TLS with the origin over the
// tunnel, or the tunnel itself for plain http://.
class ConnStream {
 public:
  using executor_type = tunnel::Stream::executor_type;

  explicit ConnStream(const executor_type& ex) : tunnel_(ex) {}

  executor_type get_executor() noexcept { return tunnel_.get_executor(); }
  tunnel::Stream& tunnel() { return tunnel_; }
  ssl::stream<tunnel::Stream&>& StartTls(ssl::context& ctx) {
    tls_.emplace(tunnel_, ctx);
    return *tls_;
  }
  SSL* ssl() { return tls_ ? tls_->native_handle() : nullptr; }
  void Abort() { tunnel_.Abort(); }
  bool Aborted() const { return tunnel_.Aborted(); }

  // Whether the server has sent anything (or closed) while the connection
  // sat idle: then it cannot carry another request.
  bool ReadableWhileIdle() {
    if (tls_ && SSL_pending(tls_->native_handle()) > 0) return true;
    auto& sock = tunnel_.lowest_layer();
    if (!sock.is_open()) return true;
    pollfd p{sock.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<ReadHandler>(handler));
    return tunnel_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }
  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<WriteHandler>(handler));
    return tunnel_.async_write_some(buffers, std::forward<WriteHandler>(handler));
  }

 private:
  tunnel::Stream tunnel_;
  std::optional<ssl::stream<tunnel::Stream&>> tls_;
};

struct Op;
struct Conn;
struct H1Conn;
struct H2Conn;
struct PendingDial;

// One RoundTrip. Built on the caller's thread; `finished` and `result` are
// published under the loop's lock; everything below them belongs to the
// loop, which drops its I/O objects at completion so that the caller may
// free the rest.
struct Op final : H2Session::StreamHandler, std::enable_shared_from_this<Op> {
  Transport::Impl* impl = nullptr;
  Request req;
  Target target;
  core::TimePoint deadline;

  bool finished = false;
  std::optional<core::Result<Exchange>> result;

  bool done = false;
  int sends = 0;
  bool on_reused = false;
  std::optional<asio::steady_timer> deadline_timer;
  std::optional<asio::steady_timer> header_timer;
  // Detaches the op from where it waits or runs (a dial's waiters, an
  // HTTP/2 stream, an HTTP/1.1 connection).
  std::function<void()> abandon;
  Exchange ex;
  bool headers_done = false;
  std::unique_ptr<BodyDecoder> decoder;
  // A bounded read has all it may keep (req.body_limit).
  bool limit_reached = false;
  std::shared_ptr<H2Conn> h2;
  int32_t stream_id = 0;

  void OnRequestSent() override;
  void OnHeaders(int status, types::Headers headers) override;
  Error OnData(const char* data, size_t size) override;
  void OnClose(const Error& error, bool unprocessed, bool answered) override;
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Transport::Impl* i, std::string k, std::unique_ptr<ConnStream> s)
      : impl(i), key(std::move(k)), stream(std::move(s)), idle_timer(stream->get_executor()) {}
  virtual ~Conn() = default;

  Transport::Impl* impl;
  std::string key;
  std::unique_ptr<ConnStream> stream;
  asio::steady_timer idle_timer;
  bool dead = false;
  bool used = false;  // has carried a request before
};

struct H1Conn final : Conn {
  using Conn::Conn;
  std::array<char, 16 * 1024> chunk{};
};

struct H2Conn final : Conn {
  H2Conn(Transport::Impl* i, std::string k, std::unique_ptr<ConnStream> s)
      : Conn(i, std::move(k), std::move(s)), session(ChromeProfile()) {}
  H2Session session;
  std::map<int32_t, std::shared_ptr<Op>> ops;
  bool writing = false;
  std::string out;
  std::array<char, 16 * 1024> in{};
};

struct PendingDial {
  std::vector<std::shared_ptr<Op>> waiters;
};

}  // namespace

struct Transport::Impl {
  explicit Impl(HTTPSettings s) : settings(std::move(s)), ioc(loop.Context()) {}

  HTTPSettings settings;
  // Declared before the io_context: coroutines it still holds at the end
  // reference them while they are destroyed.
  std::optional<ssl::context> tls;
  std::optional<ssl::context> proxy_tls;
  std::optional<tunnel::ProxyURL> proxy;
  std::vector<std::string> alpn;
  std::shared_ptr<TlsSessionCache> sessions;
  std::string trust_scope;
  Error setup_err;
  CallerDrivenLoop loop;
  asio::io_context& ioc;

  // The I/O thread's state.
  std::map<std::string, std::vector<std::shared_ptr<H2Conn>>> h2_conns;
  std::map<std::string, std::deque<std::shared_ptr<H1Conn>>> idle_h1;
  std::map<std::string, std::shared_ptr<PendingDial>> dialing;
  std::set<std::string> speaks_h1;
  std::set<std::shared_ptr<Conn>> conns;
  std::set<std::shared_ptr<Op>> live;
  bool closed = false;

  core::Duration idleTimeout() const {
    return settings.idle_conn_timeout.count() > 0 ? settings.idle_conn_timeout : kDefaultIdleTimeout;
  }

  void setup();
  void start(const std::shared_ptr<Op>& op);
  void dispatch(const std::shared_ptr<Op>& op);
  void fail(const std::shared_ptr<Op>& op, const Error& err);
  void complete(const std::shared_ptr<Op>& op, core::Result<Exchange> r);
  void retryOrFail(const std::shared_ptr<Op>& op, const Error& err, bool may_retry);
  static bool mayResend(const Op& op, bool unprocessed, bool answered);
  void headersReceived(Op& op, int status, std::string proto, types::Headers headers);
  void finishBody(const std::shared_ptr<Op>& op);
  // Ends a bounded read that has all it may keep: the exchange completes
  // with what it holds and its connection or stream is let go.
  void stopEarly(const std::shared_ptr<Op>& op);
  // A body piece for the op's decoder; a full bounded read stops early.
  Error bodyPiece(Op& op, const char* data, size_t size);

  void startDial(const std::shared_ptr<Op>& op, bool shared);
  asio::awaitable<void> dial(std::shared_ptr<PendingDial> pd, Target target);
  asio::awaitable<core::Result<std::shared_ptr<Conn>>> connect(const Target& target);
  void dialDone(const std::shared_ptr<PendingDial>& pd, const Target& target, core::Result<std::shared_ptr<Conn>> r);

  void runH1(const std::shared_ptr<H1Conn>& c, const std::shared_ptr<Op>& op);
  asio::awaitable<void> h1Exchange(std::shared_ptr<H1Conn> c, std::shared_ptr<Op> op);
  asio::awaitable<void> h1Steps(const std::shared_ptr<H1Conn>& c, const std::shared_ptr<Op>& op);
  void parkH1(const std::shared_ptr<H1Conn>& c);

  void attachH2(const std::shared_ptr<H2Conn>& c, const std::shared_ptr<Op>& op);
  void kick(const std::shared_ptr<H2Conn>& c);
  asio::awaitable<void> h2Writer(std::shared_ptr<H2Conn> c);
  asio::awaitable<void> h2Reader(std::shared_ptr<H2Conn> c);
  asio::awaitable<void> h2Write(const std::shared_ptr<H2Conn>& c);
  asio::awaitable<void> h2Read(const std::shared_ptr<H2Conn>& c);
  void h2Settle(const std::shared_ptr<H2Conn>& c);
  void failH2(const std::shared_ptr<H2Conn>& c, const Error& err);

  void closeConn(const std::shared_ptr<Conn>& c);
  void closeIdle();
  void shutdown();
};

namespace {

void spawn(asio::io_context& ioc, asio::awaitable<void> a) {
  asio::co_spawn(ioc, std::move(a), [](std::exception_ptr) {
    // The coroutines report through their ops; only an allocation failure
    // could throw here, and the op's deadline still ends its wait.
  });
}

}  // namespace

// ---- ops ----

void Transport::Impl::start(const std::shared_ptr<Op>& op) {
  if (op->done) return;
  live.insert(op);
  if (closed) {
    fail(op, Error::New("transport closed"));
    return;
  }
  op->deadline_timer.emplace(ioc);
  op->deadline_timer->expires_at(op->deadline);
  op->deadline_timer->async_wait([this, w = std::weak_ptr<Op>(op)](error_code ec) {
    auto op = w.lock();
    if (ec || !op) return;
    fail(op, ErrClientTimeout());
  });
  dispatch(op);
}

void Transport::Impl::dispatch(const std::shared_ptr<Op>& op) {
  if (op->done) return;
  if (closed) {
    fail(op, Error::New("transport closed"));
    return;
  }
  ++op->sends;
  const std::string& key = op->target.key;
  if (auto it = h2_conns.find(key); it != h2_conns.end()) {
    for (const auto& c : it->second) {
      if (!c->dead && c->session.Usable()) {
        attachH2(c, op);
        return;
      }
    }
  }
  for (;;) {
    auto it = idle_h1.find(key);
    if (it == idle_h1.end()) break;
    std::shared_ptr<H1Conn> c = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) idle_h1.erase(it);
    if (c->dead || c->stream->ReadableWhileIdle()) {
      closeConn(c);
      continue;
    }
    c->idle_timer.cancel();
    runH1(c, op);
    return;
  }
  // HTTP/2 may come out of the TLS handshake: requests to an origin not
  // known to speak HTTP/1.1 share one dial.
  const bool shared = op->target.tls && !settings.force_http1 && !speaks_h1.count(key);
  if (shared) {
    if (auto it = dialing.find(key); it != dialing.end()) {
      std::shared_ptr<PendingDial> pd = it->second;
      pd->waiters.push_back(op);
      op->abandon = [pd, w = std::weak_ptr<Op>(op)] {
        auto op = w.lock();
        std::erase(pd->waiters, op);
      };
      return;
    }
  }
  startDial(op, shared);
}

void Transport::Impl::complete(const std::shared_ptr<Op>& op, core::Result<Exchange> r) {
  if (op->done) return;
  op->done = true;
  op->abandon = nullptr;
  op->deadline_timer.reset();
  op->header_timer.reset();
  op->h2.reset();
  op->decoder.reset();
  live.erase(op);
  loop.Publish([&] {
    op->result.emplace(std::move(r));
    op->finished = true;
  });
}

void Transport::Impl::fail(const std::shared_ptr<Op>& op, const Error& err) {
  if (op->done) return;
  if (auto abandon = std::exchange(op->abandon, nullptr)) abandon();
  if (!op->headers_done) {
    complete(op, err);
    return;
  }
  op->ex.body_err = err;
  complete(op, std::move(op->ex));
}

// Whether a send that failed may go out once more: when the server said
// it did not process the request (REFUSED_STREAM, or a stream beyond a
// GOAWAY's last one), whatever the method; and when a reused connection
// ended before any byte of an answer, which is most often the server
// closing an idle connection as the request went out, but only for an
// idempotent method: a POST (a GraphQL mutation, an upload) may have been
// carried out, and doing it twice costs more than a failed attempt, which
// the caller's own retries may repeat. At most one repeat (kMaxSends).
bool Transport::Impl::mayResend(const Op& op, bool unprocessed, bool answered) {
  if (answered) return false;
  return unprocessed || (op.on_reused && idempotent(op.req.method));
}

// A send that failed before any answer: once more on a fresh connection
// when mayResend allows it, else the error.
void Transport::Impl::retryOrFail(const std::shared_ptr<Op>& op, const Error& err, bool may_retry) {
  if (op->done) return;
  op->abandon = nullptr;
  if (may_retry && !op->headers_done && op->sends < kMaxSends && !closed) {
    op->header_timer.reset();
    asio::post(ioc, [this, op] { dispatch(op); });
    return;
  }
  fail(op, err);
}

void Transport::Impl::headersReceived(Op& op, int status, std::string proto, types::Headers headers) {
  op.headers_done = true;
  op.header_timer.reset();
  op.ex.response.StatusCode = status;
  op.ex.response.Proto = std::move(proto);
  op.ex.response.Header = std::move(headers);
  op.ex.response.URL = op.req.url;
  if (status >= 300 && status < 400) {
    std::string location = op.ex.response.Header.Get("location");
    if (!location.empty()) op.ex.redirect_url = resolveLocation(op.req.url, location);
  }
  const std::string coding = op.ex.response.Header.Get("content-encoding");
  if (!op.req.body_limit) {
    op.decoder = std::make_unique<BodyDecoder>(coding, settings.max_response_bytes, &op.ex.body);
    return;
  }
  const size_t limit = *op.req.body_limit;
  op.decoder = std::make_unique<BodyDecoder>(coding, limit + 1, &op.ex.body, true);
  size_t reserve = limit + 1;
  if (!op.decoder->Decodes()) {
    if (auto declared = DeclaredContentLength(op.ex.response)) {
      if (static_cast<uint64_t>(*declared) > limit) {
        op.limit_reached = true;
        stopEarly(op.shared_from_this());
        return;
      }
      reserve = static_cast<size_t>(*declared);
    }
  }
  // Reserved once: the buffer never grows past the bound by doubling.
  op.ex.body.reserve(reserve);
}

Error Transport::Impl::bodyPiece(Op& op, const char* data, size_t size) {
  if (op.done || !op.decoder) return Error();
  Error e = op.decoder->Write(data, size);
  if (e && core::Is(e, ErrBodyLimitReached())) {
    op.limit_reached = true;
    stopEarly(op.shared_from_this());
    return Error();
  }
  return e;
}

void Transport::Impl::stopEarly(const std::shared_ptr<Op>& op) {
  if (op->done) return;
  auto abandon = std::exchange(op->abandon, nullptr);
  complete(op, std::move(op->ex));
  // Not from inside the session's or reader's callbacks that got us here.
  if (abandon) asio::post(ioc, std::move(abandon));
}

void Transport::Impl::finishBody(const std::shared_ptr<Op>& op) {
  if (op->done) return;
  op->abandon = nullptr;
  if (op->decoder) {
    if (Error e = op->decoder->Finish()) {
      fail(op, e);
      return;
    }
  }
  complete(op, std::move(op->ex));
}

namespace {

void armHeaderTimer(Transport::Impl* impl, const std::shared_ptr<Op>& op, core::Duration timeout) {
  if (timeout.count() <= 0 || op->done || op->headers_done) return;
  op->header_timer.emplace(impl->ioc);
  op->header_timer->expires_after(timeout);
  op->header_timer->async_wait([impl, w = std::weak_ptr<Op>(op)](error_code ec) {
    auto op = w.lock();
    if (ec || !op || op->headers_done) return;
    impl->fail(op, ErrResponseHeaderTimeout());
  });
}

}  // namespace

// ---- dialing ----

void Transport::Impl::startDial(const std::shared_ptr<Op>& op, bool shared) {
  auto pd = std::make_shared<PendingDial>();
  pd->waiters.push_back(op);
  op->abandon = [pd, w = std::weak_ptr<Op>(op)] {
    auto op = w.lock();
    std::erase(pd->waiters, op);
  };
  if (shared) dialing[op->target.key] = pd;
  spawn(ioc, dial(pd, op->target));
}

asio::awaitable<core::Result<std::shared_ptr<Conn>>> Transport::Impl::connect(const Target& target) {
  const core::Duration bound = (settings.dial_timeout.count() > 0 ? settings.dial_timeout : kDefaultDialTimeout) +
                               std::max(core::Duration::zero(), settings.tls_handshake_timeout);
  const core::TimePoint deadline = core::SteadyClock::now() + bound;
  auto stream = std::make_unique<ConnStream>(ioc.get_executor());
  tunnel::DialOptions opts;
  opts.proxy = proxy;
  opts.proxy_tls = proxy_tls ? &*proxy_tls : nullptr;
  opts.prepare_proxy_ssl = [](SSL* s) { return ApplyTlsProfile(s, ChromeProfile(), {"http/1.1"}); };
  opts.deadline = deadline;
  Error e = co_await tunnel::Dial(stream->tunnel(), target.host, target.port, opts);
  if (e) co_return e;
  bool h2 = false;
  if (target.tls) {
    auto& tls_stream = stream->StartTls(*tls);
    SSL* s = tls_stream.native_handle();
    e = tunnel::PreparePeer(s, target.host, true);
    if (!e) e = ApplyTlsProfile(s, ChromeProfile(), alpn);
    if (!e) e = sessions->Prepare(s, TlsSessionKey(target.host, target.port, trust_scope, alpn));
    if (e) co_return e;
    // The handshake shares the dial's bound.
    auto expired = std::make_shared<bool>(false);
    auto active = std::make_shared<bool>(true);
    asio::steady_timer watchdog(ioc);
    watchdog.expires_at(deadline);
    watchdog.async_wait([expired, active, t = &stream->tunnel()](error_code ec) {
      if (ec || !*active) return;
      *expired = true;
      t->Abort();
    });
    error_code ec;
    co_await tls_stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    *active = false;
    watchdog.cancel();
    if (*expired) co_return Error::New("net/http: TLS handshake timeout");
    if (ec) co_return tunnel::TlsHandshakeError(s, ec);
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(s, &p, &n);
    h2 = std::string_view(reinterpret_cast<const char*>(p), n) == "h2";
  }
  std::shared_ptr<Conn> conn;
  if (h2) {
    auto c = std::make_shared<H2Conn>(this, target.key, std::move(stream));
    if (Error se = c->session.Start()) {
      c->stream->Abort();
      co_return se;
    }
    conn = c;
  } else {
    conn = std::make_shared<H1Conn>(this, target.key, std::move(stream));
  }
  co_return conn;
}

asio::awaitable<void> Transport::Impl::dial(std::shared_ptr<PendingDial> pd, Target target) {
  core::Result<std::shared_ptr<Conn>> r = Error::New("dial did not finish");
  try {
    r = co_await connect(target);
  } catch (const std::exception& ex) {
    r = Error::Format("dial: {}", ex.what());
  }
  dialDone(pd, target, std::move(r));
}

void Transport::Impl::dialDone(const std::shared_ptr<PendingDial>& pd, const Target& target,
                               core::Result<std::shared_ptr<Conn>> r) {
  if (auto it = dialing.find(target.key); it != dialing.end() && it->second == pd) dialing.erase(it);
  std::vector<std::shared_ptr<Op>> waiters = std::move(pd->waiters);
  pd->waiters.clear();
  std::erase_if(waiters, [](const std::shared_ptr<Op>& op) { return op->done; });
  for (const auto& op : waiters) op->abandon = nullptr;
  if (!r.ok()) {
    for (const auto& op : waiters) fail(op, r.error());
    return;
  }
  std::shared_ptr<Conn> conn = *r;
  if (closed) {
    conn->stream->Abort();
    for (const auto& op : waiters) fail(op, Error::New("transport closed"));
    return;
  }
  conns.insert(conn);
  if (auto h2 = std::dynamic_pointer_cast<H2Conn>(conn)) {
    h2_conns[target.key].push_back(h2);
    spawn(ioc, h2Reader(h2));
    for (const auto& op : waiters) attachH2(h2, op);
    kick(h2);
    h2Settle(h2);
    return;
  }
  auto h1 = std::static_pointer_cast<H1Conn>(conn);
  speaks_h1.insert(target.key);
  if (waiters.empty()) {
    parkH1(h1);
    return;
  }
  runH1(h1, waiters.front());
  for (size_t i = 1; i < waiters.size(); ++i) {
    --waiters[i]->sends;  // not sent yet: this dispatch is not a repeat
    dispatch(waiters[i]);
  }
}

// ---- HTTP/1.1 ----

void Transport::Impl::runH1(const std::shared_ptr<H1Conn>& c, const std::shared_ptr<Op>& op) {
  op->on_reused = c->used;
  c->used = true;
  op->abandon = [c] { c->stream->Abort(); };
  spawn(ioc, h1Exchange(c, op));
}

asio::awaitable<void> Transport::Impl::h1Exchange(std::shared_ptr<H1Conn> c, std::shared_ptr<Op> op) {
  Error thrown;
  try {
    co_await h1Steps(c, op);
  } catch (const std::exception& ex) {
    thrown = Error::Format("net/http: {}", ex.what());
  }
  if (thrown) {
    closeConn(c);
    fail(op, thrown);
  }
}

asio::awaitable<void> Transport::Impl::h1Steps(const std::shared_ptr<H1Conn>& c, const std::shared_ptr<Op>& op) {
  error_code ec;
  const Request& rq = op->req;
  bool close_after = false;
  {
    http::request<http::string_body> req;
    try {
      req.method_string(rq.method);
      req.target(op->target.path);
      req.version(11);
      if (!rq.headers.Has("host")) req.insert("Host", op->target.authority);
      if (!rq.headers.Has("content-length") && !rq.headers.Has("transfer-encoding") &&
          (!rq.body.empty() || rq.method == "POST" || rq.method == "PUT" || rq.method == "PATCH"))
        req.insert("Content-Length", std::to_string(rq.body.size()));
      for (const auto& [name, value] : rq.headers.Entries()) {
        req.insert(name, value);
        if (types::HeaderNameEquals(name, "connection") && lowerAscii(value).find("close") != std::string::npos)
          close_after = true;
      }
      req.body() = rq.body;
    } catch (const std::exception& ex) {
      closeConn(c);
      fail(op, Error::Format("net/http: invalid request: {}", ex.what()));
      co_return;
    }
    co_await http::async_write(*c->stream, req, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (op->done) {
    closeConn(c);
    co_return;
  }
  if (ec) {
    closeConn(c);
    retryOrFail(op, Error::Format("write: {}", tunnel::Describe(ec)), mayResend(*op, false, false));
    co_return;
  }
  armHeaderTimer(this, op, settings.response_header_timeout);

  struct Sink final : H1ResponseReader::Handler {
    Sink(Impl* i, Op* o) : impl(i), op(o) {}
    void OnHead(int status, int version, types::Headers headers) override {
      impl->headersReceived(*op, status, version == 10 ? "HTTP/1.0" : "HTTP/1.1", std::move(headers));
    }
    Error OnBody(const char* data, size_t size) override { return impl->bodyPiece(*op, data, size); }
    Impl* impl;
    Op* op;
  } sink(this, op.get());
  H1ResponseReader reader(rq.method == "HEAD", &sink);
  while (!reader.Done()) {
    const size_t n =
        co_await c->stream->async_read_some(asio::buffer(c->chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (op->done) {
      closeConn(c);
      co_return;
    }
    Error err;
    if (ec && !reader.Started()) {
      closeConn(c);
      retryOrFail(op, Error::New("net/http: server closed the connection before answering"),
                  mayResend(*op, false, false));
      co_return;
    }
    if (ec == asio::error::eof) {
      err = reader.End();
    } else if (ec) {
      err = Error::Format("net/http: {}: {}", reader.HeadDone() ? "read body" : "read response", tunnel::Describe(ec));
    } else {
      err = reader.Receive(c->chunk.data(), n);
    }
    if (op->done) {  // a bounded read stopped early
      closeConn(c);
      co_return;
    }
    if (err) {
      closeConn(c);
      fail(op, err);
      co_return;
    }
  }
  const bool keep = reader.Reusable() && !close_after && !c->stream->Aborted();
  finishBody(op);
  if (keep) {
    parkH1(c);
  } else {
    closeConn(c);
  }
}

void Transport::Impl::parkH1(const std::shared_ptr<H1Conn>& c) {
  if (closed || c->dead) {
    closeConn(c);
    return;
  }
  conns.insert(c);
  std::vector<std::shared_ptr<H1Conn>> excess;
  {
    auto& q = idle_h1[c->key];
    q.push_back(c);
    while (q.size() > kMaxIdlePerOrigin) {
      excess.push_back(std::move(q.front()));
      q.pop_front();
    }
  }
  for (auto& old : excess) closeConn(old);
  c->idle_timer.expires_after(idleTimeout());
  c->idle_timer.async_wait([this, w = std::weak_ptr<H1Conn>(c)](error_code ec) {
    auto c = w.lock();
    if (ec || !c) return;
    closeConn(c);
  });
}

// ---- HTTP/2 ----

void Transport::Impl::attachH2(const std::shared_ptr<H2Conn>& c, const std::shared_ptr<Op>& op) {
  // Reused: the connection has answered a request before this one went out.
  op->on_reused = c->used;
  H2Session::RequestHead head{op->req.method, op->target.scheme, op->target.authority, op->target.path,
                              &op->req.headers};
  auto id = c->session.Submit(head, op->req.body, op.get());
  if (!id.ok()) {
    retryOrFail(op, id.error(), mayResend(*op, true, false));  // nothing went out
    return;
  }
  c->idle_timer.cancel();
  c->ops[*id] = op;
  op->h2 = c;
  op->stream_id = *id;
  op->abandon = [this, c, id = *id] {
    c->session.Reset(id);
    c->ops.erase(id);
    kick(c);
  };
  kick(c);
}

void Op::OnRequestSent() {
  if (!done) armHeaderTimer(impl, shared_from_this(), impl->settings.response_header_timeout);
}

void Op::OnHeaders(int status, types::Headers headers) {
  if (done) return;
  if (h2) h2->used = true;
  impl->headersReceived(*this, status, "HTTP/2.0", std::move(headers));
}

Error Op::OnData(const char* data, size_t size) { return impl->bodyPiece(*this, data, size); }

void Op::OnClose(const Error& error, bool unprocessed, bool answered) {
  auto self = shared_from_this();
  if (h2) h2->ops.erase(stream_id);
  h2.reset();
  if (done) return;
  abandon = nullptr;
  if (error) {
    impl->retryOrFail(self, error, Transport::Impl::mayResend(*this, unprocessed, answered));
    return;
  }
  impl->finishBody(self);
}

void Transport::Impl::kick(const std::shared_ptr<H2Conn>& c) {
  if (c->writing || c->dead) return;
  c->writing = true;
  spawn(ioc, h2Writer(c));
}

asio::awaitable<void> Transport::Impl::h2Writer(std::shared_ptr<H2Conn> c) {
  Error thrown;
  try {
    co_await h2Write(c);
  } catch (const std::exception& ex) {
    thrown = Error::Format("http2: {}", ex.what());
  }
  c->writing = false;
  if (thrown) failH2(c, thrown);
  if (!c->dead) h2Settle(c);
}

asio::awaitable<void> Transport::Impl::h2Write(const std::shared_ptr<H2Conn>& c) {
  // Let the handler that asked for the write finish queueing first, so that
  // what it queued goes out in one write.
  co_await asio::post(ioc, asio::use_awaitable);
  error_code ec;
  while (!c->dead) {
    c->out.clear();
    if (Error e = c->session.TakeOutput(c->out)) {
      failH2(c, e);
      break;
    }
    if (c->out.empty()) break;
    co_await asio::async_write(*c->stream, asio::buffer(c->out), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failH2(c, Error::Format("http2: write: {}", tunnel::Describe(ec)));
      break;
    }
  }
}

asio::awaitable<void> Transport::Impl::h2Reader(std::shared_ptr<H2Conn> c) {
  Error thrown;
  try {
    co_await h2Read(c);
  } catch (const std::exception& ex) {
    thrown = Error::Format("http2: {}", ex.what());
  }
  if (thrown) failH2(c, thrown);
}

asio::awaitable<void> Transport::Impl::h2Read(const std::shared_ptr<H2Conn>& c) {
  error_code ec;
  for (;;) {
    size_t n = co_await c->stream->async_read_some(asio::buffer(c->in), asio::redirect_error(asio::use_awaitable, ec));
    if (c->dead) co_return;
    if (ec) {
      failH2(c, ec == asio::error::eof || ec == ssl::error::stream_truncated
                    ? Error::New("http2: connection closed by the server")
                    : Error::Format("http2: read: {}", tunnel::Describe(ec)));
      co_return;
    }
    if (Error e = c->session.Receive(c->in.data(), n)) {
      failH2(c, e);
      co_return;
    }
    if (c->session.WantsToWrite()) kick(c);
    h2Settle(c);
  }
}

// After traffic: a connection that takes no new streams leaves the pool
// and closes once its last stream is done; an idle one starts its idle
// clock.
void Transport::Impl::h2Settle(const std::shared_ptr<H2Conn>& c) {
  if (c->dead) return;
  if (c->session.Finished() && !c->writing) {
    // nghttp2 ended the connection (a GOAWAY went out after a connection
    // error): streams still open get no answer.
    const std::string& why = c->session.LastError();
    failH2(c, Error::Format("http2: {}", why.empty() ? "connection ended" : why));
    return;
  }
  const bool usable = c->session.Usable() && !closed;
  if (!usable) {
    if (auto it = h2_conns.find(c->key); it != h2_conns.end()) {
      std::erase(it->second, c);
      if (it->second.empty()) h2_conns.erase(it);
    }
  }
  if (c->session.OpenStreams() > 0 || c->writing) return;
  if (!usable) {
    closeConn(c);
    return;
  }
  c->idle_timer.expires_after(idleTimeout());
  c->idle_timer.async_wait([this, w = std::weak_ptr<H2Conn>(c)](error_code ec) {
    auto c = w.lock();
    if (ec || !c || c->session.OpenStreams() > 0) return;
    closeConn(c);
  });
}

void Transport::Impl::failH2(const std::shared_ptr<H2Conn>& c, const Error& err) {
  if (c->dead) return;
  closeConn(c);
  c->session.FailAll(err);
}

// ---- connections ----

void Transport::Impl::closeConn(const std::shared_ptr<Conn>& c) {
  c->dead = true;
  c->idle_timer.cancel();
  c->stream->Abort();
  conns.erase(c);
  if (auto it = idle_h1.find(c->key); it != idle_h1.end()) {
    std::erase_if(it->second, [&](const std::shared_ptr<H1Conn>& x) { return x == c; });
    if (it->second.empty()) idle_h1.erase(it);
  }
  if (auto it = h2_conns.find(c->key); it != h2_conns.end()) {
    std::erase_if(it->second, [&](const std::shared_ptr<H2Conn>& x) { return x == c; });
    if (it->second.empty()) h2_conns.erase(it);
  }
}

void Transport::Impl::closeIdle() {
  std::vector<std::shared_ptr<Conn>> drop;
  for (auto& [key, q] : idle_h1) drop.insert(drop.end(), q.begin(), q.end());
  std::vector<std::shared_ptr<H2Conn>> h2s;
  for (auto& [key, v] : h2_conns) h2s.insert(h2s.end(), v.begin(), v.end());
  h2_conns.clear();
  for (auto& c : drop) closeConn(c);
  for (auto& c : h2s) {
    // Busy ones finish their streams first; none takes a new one.
    if (c->session.OpenStreams() == 0 && !c->writing) closeConn(c);
  }
}

void Transport::Impl::shutdown() {
  closed = true;
  std::vector<std::shared_ptr<Conn>> all(conns.begin(), conns.end());
  for (auto& c : all) {
    closeConn(c);
    if (auto h2 = std::dynamic_pointer_cast<H2Conn>(c)) h2->session.FailAll(Error::New("transport closed"));
  }
  std::vector<std::shared_ptr<Op>> ops(live.begin(), live.end());
  for (auto& op : ops) fail(op, Error::New("transport closed"));
  dialing.clear();
  // Work still under way (a name lookup, say) is dropped, not awaited.
  ioc.stop();
}

void Transport::Impl::setup() {
  tls.emplace(ssl::context::tls_client);
  SSL_CTX* ctx = tls->native_handle();
  alpn = settings.force_http1 ? std::vector<std::string>{"http/1.1"} : std::vector<std::string>{"h2", "http/1.1"};
  auto configure = [&](SSL_CTX* c, const std::vector<std::string>& protocols) -> Error {
    if (Error e = ApplyTlsProfile(c, ChromeProfile(), protocols)) return e;
    return ConfigureTrust(c, settings.root_ca_pem);
  };
  if (Error e = configure(ctx, alpn)) {
    setup_err = Error::Wrap(e, "transport: TLS settings");
    return;
  }
  sessions = TlsSessionCache::New(settings.tls_session_origins);
  trust_scope = TrustScope(settings.root_ca_pem);
  TlsSessionCache::Attach(ctx);
  if (!settings.proxy_addr.empty()) {
    auto p = tunnel::ParseProxyURL(settings.proxy_addr);
    if (!p.ok()) {
      setup_err = Error::Wrap(p.error(), "proxy is unusable");
      return;
    }
    proxy = *p;
    if (proxy->kind == tunnel::ProxyKind::kHttps) {
      // The proxy gets a TLS session of its own, with the same profile and
      // trust anchors; only HTTP/1.1 (CONNECT) is spoken to it.
      proxy_tls.emplace(ssl::context::tls_client);
      if (Error e = configure(proxy_tls->native_handle(), {"http/1.1"})) {
        setup_err = Error::Wrap(e, "transport: proxy TLS settings");
        return;
      }
    }
  }
}

// ---- the caller's side ----

Transport::Transport(HTTPSettings settings) : settings_(std::move(settings)), impl_(std::make_shared<Impl>(settings_)) {
  impl_->setup();
}

Transport::~Transport() {
  impl_->loop.Stop([impl = impl_.get()] { impl->shutdown(); });
}

void Transport::CloseIdleConnections() {
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->closeIdle(); });
}

core::Result<Exchange> Transport::RoundTrip(const core::Context& ctx, const Request& req, core::TimePoint deadline) {
  if (Error e = ctx.Err()) return e;
  if (impl_->setup_err) return impl_->setup_err;
  auto target = parseTarget(req.url);
  if (!target.ok()) return target.error();
  if (Error e = checkRequestHead(req)) return e;
  if (deadline <= core::SteadyClock::now()) return ErrClientTimeout();
  auto op = std::make_shared<Op>();
  op->impl = impl_.get();
  op->req = req;
  op->target = std::move(*target);
  op->deadline = deadline;
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl, op] { impl->start(op); });
  bool answered = false;
  {
    auto reg = ctx.OnDone([impl, op, ctx] {
      asio::post(impl->ioc, [impl, op, ctx] { impl->fail(op, ctx.Err() ? ctx.Err() : core::Canceled()); });
    });
    const core::TimePoint until =
        deadline > core::TimePoint::max() - kWaitSlack ? core::TimePoint::max() : deadline + kWaitSlack;
    // The op's state is published under the loop's lock, which RunUntil
    // holds while it asks.
    answered = impl->loop.RunUntil([&op] { return op->finished; }, until);
  }
  if (!answered) {
    // The loop missed the deadline it enforces (it never should).
    asio::post(impl->ioc, [impl, op] { impl->fail(op, ErrClientTimeout()); });
    return ErrClientTimeout();
  }
  return std::move(*op->result);
}

}  // namespace corvane::httpclient
