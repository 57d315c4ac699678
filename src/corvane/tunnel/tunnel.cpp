/*
 * Opens the connection to a target, directly or through a proxy, as one coroutine per dial. The
 * steps run in order: validate the names, look up the first hop, connect, then do the handshake
 * that the proxy kind needs. A timer runs beside them and enforces the deadline by aborting the
 * stream, which makes the pending step fail. The abort flag is checked again around the lookup,
 * since an abort can fall between two operations. Blocking resolution happens on a detached thread
 * that reports back through an event descriptor.
 */
#include "corvane/tunnel/tunnel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "core/result.h"
#include "corvane/tunnel/proxy_replies.h"

namespace corvane::tunnel {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using core::Error;
using core::Result;

void Stream::Abort() {
  // The flag stays set, so a dial that has no operation pending at this moment still sees the
  // abort at its next check.
  aborted_ = true;
  if (lookup_) {
    error_code ec;
    lookup_->cancel(ec);
  }
  // Errors are dropped because an abort can come before the socket is open or connected, when a
  // shutdown has nothing to act on.
  error_code ec;
  tcp_.socket().shutdown(tcp::socket::shutdown_both, ec);
  tcp_.close();
}

std::string Describe(const error_code& ec) {
  std::string m = ec.message();
  // "Connection refused" becomes "connection refused", but a word that starts with two capitals,
  // such as an acronym, is left as it is.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

bool isAddressLiteral(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

Error PreparePeer(SSL* ssl, const std::string& host, bool verify) {
  const bool literal = isAddressLiteral(host);
  // Server name indication carries host names only, so an address literal skips it.
  if (!literal && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Error::New("tls: server name refused");
  if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address has to match an IP entry of the certificate and a name a DNS name, so the two
    // need different setters.
    int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                     : X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
    if (ok != 1) return Error::New("tls: peer name refused");
  }
  return Error();
}

std::string TlsFailure(SSL* ssl, const error_code& ec) {
  if (ssl) {
    // INVALID_CALL: no certificate was verified (the handshake ended
    // before one arrived); the failure lies elsewhere.
    long verify = SSL_get_verify_result(ssl);
    // This comes before the look at ec, since a rejected certificate also fails the handshake with
    // a general error that would hide the actual cause.
    if (verify != X509_V_OK && verify != X509_V_ERR_INVALID_CALL) return std::string("failed to verify certificate: ") + X509_verify_cert_error_string(verify);
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "handshake failed: connection closed by peer";
  std::string m = Describe(ec);
  for (char& c : m) {
    if (c == '_') c = ' ';
  }
  // A capital here has survived Describe, so the text starts with two capitals, as in an
  // all-capitals reason code: "BAD_VALUE" comes out as "bad value".
  if (m.size() > 0 && m[0] >= 'A' && m[0] <= 'Z') {
    for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return m;
}

Error TlsHandshakeError(SSL* ssl, const error_code& ec) { return Error::New("tls: " + TlsFailure(ssl, ec)); }

// Private access to a Stream for the dial.
struct DialAccess {
  static boost::beast::tcp_stream& tcp(Stream& s) { return s.tcp_; }
  static ssl::stream<boost::beast::tcp_stream&>& startTls(Stream& s, ssl::context& ctx) {
    // From here on the Stream's own reads and writes go through this session, so it is created
    // only after the TCP connect. It refers to tcp_ and does not own it, which lets Abort close
    // the connection underneath.
    s.tls_.emplace(s.tcp_, ctx);
    return *s.tls_;
  }
  static std::optional<asio::posix::stream_descriptor>& lookup(Stream& s) { return s.lookup_; }
};

namespace {

// One name lookup on a thread of its own. The thread keeps the state alive
// and signals the event descriptor when it is done; nothing else of the
// caller is touched from it, so the caller may go away at any time.
struct Lookup {
  std::mutex mu;
  // A placeholder until the thread stores its outcome; mu guards both the store and the read.
  Result<std::vector<tcp::endpoint>> result = Error::New("lookup did not finish");
  int fd = -1;
  ~Lookup() {
    if (fd >= 0) ::close(fd);
  }
};

asio::awaitable<Result<std::vector<tcp::endpoint>>> lookup(Stream& s, const std::string& host, uint16_t port) {
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  // An address literal needs no resolver, so no thread or descriptor is created for it.
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  auto st = std::make_shared<Lookup>();
  st->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->fd < 0) co_return Error::Format("dial tcp: lookup {}: cannot create event descriptor", host);
  // The waiter gets a duplicate because it closes the descriptor it holds. The thread can then
  // still write to the original after an abort has dropped the waiter, with no risk of hitting a
  // reused descriptor number.
  int wait_fd = ::dup(st->fd);
  if (wait_fd < 0) co_return Error::Format("dial tcp: lookup {}: cannot create event descriptor", host);
  auto& waiter = DialAccess::lookup(s);
  waiter.emplace(s.get_executor());
  waiter->assign(wait_fd, ec);
  if (ec) {
    ::close(wait_fd);
    waiter.reset();
    co_return Error::Format("dial tcp: lookup {}: {}", host, Describe(ec));
  }
  // The captures are copies, and the shared state lives until both sides have let go of it. The
  // thread has its own io_context, so it never uses the Stream's executor.
  std::thread([st, host, port] {
    asio::io_context io;
    tcp::resolver resolver(io);
    error_code rec;
    auto found = resolver.resolve(host, std::to_string(port), rec);
    Result<std::vector<tcp::endpoint>> r = Error::New("lookup did not finish");
    if (rec) {
      r = Error::Format("dial tcp: lookup {}: {}", host, Describe(rec));
    } else {
      std::vector<tcp::endpoint> eps;
      for (const auto& entry : found) eps.push_back(entry.endpoint());
      if (eps.empty()) {
        r = Error::Format("dial tcp: lookup {}: no such host", host);
      } else {
        r = std::move(eps);
      }
    }
    // The result is stored before the descriptor is signalled, so a woken waiter finds it ready.
    std::lock_guard lk(st->mu);
    st->result = std::move(r);
    uint64_t one = 1;
    (void)!::write(st->fd, &one, sizeof(one));
  }).detach();
  // The event counter stays nonzero until someone reads it, so a lookup that finishes before this
  // wait begins still wakes it.
  co_await waiter->async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
  waiter.reset();
  // An abort cancels the wait, but it can also arrive when the completion is already queued
  // without an error; the flag covers that case.
  if (ec || s.Aborted()) co_return Error::Format("dial tcp: lookup {}: operation canceled", host);
  std::lock_guard lk(st->mu);
  co_return st->result;
}

template <class AsyncStream>
asio::awaitable<Error> httpConnect(AsyncStream& s, const std::string& target, const ProxyURL& proxy) {
  const std::string req = ConnectRequest(target, proxy);
  error_code ec;
  co_await asio::async_write(s, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error::Format("proxyconnect tcp: write: {}", Describe(ec));
  // Byte by byte up to the blank line, so that nothing of the tunnelled
  // stream is consumed here.
  ConnectReply reply;
  char ch;
  for (;;) {
    co_await asio::async_read(s, asio::buffer(&ch, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error::Format("proxyconnect tcp: read: {}", Describe(ec));
    auto complete = reply.Feed(ch);
    if (!complete.ok()) co_return complete.error();
    if (*complete) break;
  }
  co_return reply.Verdict();
}

asio::awaitable<Error> socks5Connect(boost::beast::tcp_stream& s, const std::string& host, uint16_t port,
                                     const ProxyURL& proxy) {
  error_code ec;
  Socks5Handshake hs(host, port, proxy);
  auto out = hs.Start();
  std::string_view step = "write greeting";
  // Large enough for the longest answer part, a 255-byte name with its two-byte port, 257 bytes in
  // all.
  uint8_t in[258];
  while (out.ok()) {
    // Several steps of the reply have nothing to send, so the loop goes straight on to the next
    // read.
    if (!out->empty()) {
      co_await asio::async_write(s, asio::buffer(*out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Error::Format("socks5: {}: {}", step, Describe(ec));
    }
    // Tested before the read, because Need() is 0 once the handshake is done and there is nothing
    // left to wait for.
    if (hs.Done()) co_return Error();
    co_await asio::async_read(s, asio::buffer(in, hs.Need()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error::Format("socks5: read reply: {}", Describe(ec));
    out = hs.Feed(in, hs.Need());
    step = "write request";
  }
  co_return out.error();
}

asio::awaitable<Error> dialSteps(Stream& s, const std::string& host, uint16_t port, const DialOptions& o) {
  const ProxyURL* proxy = o.proxy ? &*o.proxy : nullptr;
  // The hop is the machine this side connects to: the proxy if there is one, else the target. Only
  // the hop is looked up here; a target behind a proxy is passed on by name.
  const std::string hop_host = proxy ? proxy->host : host;
  const uint16_t hop_port = proxy ? proxy->port : port;
  const std::string hop = JoinHostPort(hop_host, hop_port);
  const std::string prefix = proxy ? "proxyconnect tcp: " : "";

  // Names come out of URLs percent-decoded: only a clean name or address
  // may reach a lookup, a CONNECT line or a SOCKS5 request.
  if (!IsValidHost(host)) co_return Error::New("dial tcp: invalid host name");
  if (proxy && !IsValidHost(proxy->host)) co_return Error::New("proxyconnect tcp: invalid proxy host name");
  if (s.Aborted()) co_return Error::Format("{}dial tcp {}: operation canceled", prefix, hop);
  auto endpoints = co_await lookup(s, hop_host, hop_port);
  if (!endpoints.ok()) co_return proxy ? Error::Wrap(endpoints.error(), "proxyconnect tcp") : endpoints.error();
  // A connect would reopen a socket that an abort has already closed.
  if (s.Aborted()) co_return Error::Format("{}dial tcp {}: operation canceled", prefix, hop);
  auto& tcps = DialAccess::tcp(s);
  error_code ec;
  // Given a list of endpoints, this tries them in turn and succeeds with the first that accepts;
  // ec tells of a failure only when none did.
  co_await tcps.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error::Format("{}dial tcp {}: connect: {}", prefix, hop, Describe(ec));
  // Requests and frames are small and answered at once: without this,
  // Nagle's algorithm and the peer's delayed ACK hold each one back ~40 ms.
  tcps.socket().set_option(tcp::no_delay(true), ec);

  const std::string target = JoinHostPort(host, port);
  if (!proxy) co_return Error();
  switch (proxy->kind) {
    case ProxyKind::kHttp:
      co_return co_await httpConnect(tcps, target, *proxy);
    case ProxyKind::kHttps: {
      if (!o.proxy_tls) co_return Error::New("proxyconnect tcp: no TLS context for an https proxy");
      auto& outer = DialAccess::startTls(s, *o.proxy_tls);
      // Name checks and the caller's own settings must be in place before the handshake, which is
      // where they take effect.
      if (Error e = PreparePeer(outer.native_handle(), proxy->host, o.verify_proxy)) co_return Error::Wrap(e, "proxyconnect tcp");
      if (o.prepare_proxy_ssl) {
        if (Error e = o.prepare_proxy_ssl(outer.native_handle())) co_return Error::Wrap(e, "proxyconnect tcp");
      }
      co_await outer.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Error::Wrap(TlsHandshakeError(outer.native_handle(), ec), "proxyconnect tcp");
      // CONNECT is written to the TLS session, not to the TCP stream, so the credentials in it
      // travel encrypted.
      co_return co_await httpConnect(outer, target, *proxy);
    }
    case ProxyKind::kSocks5:
      // SOCKS5 gets the bare host and port, since it encodes them in binary fields and has no use
      // for the joined target text.
      co_return co_await socks5Connect(tcps, host, port, *proxy);
  }
  co_return Error::New("proxyconnect tcp: unknown proxy kind");
}

// Whether the dial's deadline fired; shared with the timer's handler, which
// may run after the dial has returned.
struct Watch {
  bool active = true;
  bool expired = false;
};

}  // namespace

asio::awaitable<Error> Dial(Stream& stream, std::string host, uint16_t port, DialOptions options) {
  auto watch = std::make_shared<Watch>();
  // Clears the flag on every way out, including the destruction of a suspended coroutine that
  // never reaches the lines after the await.
  struct Disarm {
    std::shared_ptr<Watch> w;
    ~Disarm() { w->active = false; }
  } disarm{watch};
  asio::steady_timer timer(stream.get_executor());
  if (options.deadline != core::TimePoint::max()) {
    timer.expires_at(options.deadline);
    // Destroying the timer cancels the wait, but a handler that is already queued still runs with
    // no error. It therefore holds Watch by shared pointer and tests active before it touches the
    // stream, which may be gone by then.
    timer.async_wait([watch, s = &stream](error_code ec) {
      if (ec || !watch->active) return;
      // Set before the abort, so that the failure it causes is reported as a timeout and not as a
      // cancelled operation.
      watch->expired = true;
      s->Abort();
    });
  }
  Error e = co_await dialSteps(stream, host, port, options);
  watch->active = false;
  // This outranks the result of the steps: even if they succeeded just as the timer fired, the
  // stream has been closed and cannot be handed over as connected.
  if (watch->expired) {
    const std::string hop = options.proxy ? JoinHostPort(options.proxy->host, options.proxy->port)
                                          : JoinHostPort(host, port);
    co_return Error::Format("dial tcp {}: i/o timeout", hop);
  }
  co_return e;
}

}  // namespace corvane::tunnel
