// Boost.Beast websocket over TLS; the only translation unit of the DGW
// component that includes Beast and Asio.
#include "corvane/dgw/ws_conn.h"
#include "corvane/dgw/ws_accept.h"
#include "corvane/dgw/ws_options.h"

#include <strings.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "core/sync.h"
#include "corvane/tunnel/tunnel.h"

namespace corvane::dgw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using core::Error;
using core::Result;

namespace {

// The tunnel (corvane/tunnel) carries the target's TLS: the TCP connection,
// or the TLS session with an https proxy.
using TlsStream = beast::ssl_stream<tunnel::Stream>;

// The layer between the websocket and TLS. It passes everything through and
// reports when a close frame has been handed to TLS in full, so that a close
// can drop the connection right after its frame: Beast's own close goes on to
// wait for the peer's answer.
class WatchedTls {
 public:
  using next_layer_type = TlsStream;
  using executor_type = TlsStream::executor_type;

  WatchedTls(asio::io_context& ioc, ssl::context& ctx) : next_(ioc, ctx) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // Runs once, on the I/O thread, after the next close frame written has
  // gone out whole; empty: nothing is watched.
  void WatchCloseFrame(std::function<void()> fn) { on_close_sent_ = std::move(fn); }

  template <class MutableBufferSequence, class ReadHandler>
  void async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <class ConstBufferSequence, class WriteHandler>
  void async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    if (!on_close_sent_ || !startsCloseFrame(buffers)) {
      next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
      return;
    }
    const size_t size = asio::buffer_size(buffers);
    next_.async_write_some(buffers, [this, size, h = std::forward<WriteHandler>(handler)](
                                        beast::error_code ec, size_t n) mutable {
      if (!ec && n == size && on_close_sent_) {
        auto fn = std::move(on_close_sent_);
        on_close_sent_ = nullptr;
        // After the websocket's own completion: it may still look at the
        // stream, and `fn` drops it.
        asio::post(next_.get_executor(), std::move(fn));
      }
      std::move(h)(ec, n);
    });
  }

 private:
  // A websocket frame whose first byte says FIN and opcode 8 (close); the
  // close frame is always written whole in one piece.
  template <class ConstBufferSequence>
  static bool startsCloseFrame(const ConstBufferSequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      return *static_cast<const uint8_t*>(b.data()) == 0x88;
    }
    return false;
  }

  TlsStream next_;
  std::function<void()> on_close_sent_;
};

// Tearing the websocket down tears TLS down (found by argument-dependent
// lookup from Beast's websocket stream; only the asynchronous form is used).
template <class TeardownHandler>
void async_teardown(beast::role_type role, WatchedTls& s, TeardownHandler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

using WsStream = websocket::stream<WatchedTls>;

Error fromEc(std::string_view what, const beast::error_code& ec) {
  return Error::Format("{}: {}", what, ec.message());
}

// One connection: the Beast stream, its io_context and the thread that runs
// it. Every operation on the stream happens on that thread.
class BeastConn final : public WsConnection {
 public:
  // The TLS contexts must be fully configured here: an SSL object copies
  // verification mode and ALPN from its context when it is created.
  explicit BeastConn(ssl::context ctx, std::optional<ssl::context> proxy_ctx = std::nullopt)
      : ssl_ctx_(std::move(ctx)),
        proxy_ssl_ctx_(std::move(proxy_ctx)),
        ws_(ioc_, ssl_ctx_),
        timer_(ioc_),
        close_timer_(ioc_),
        guard_(ioc_.get_executor()) {}

  ~BeastConn() override { Shutdown(); }

  void Start() {
    thread_ = std::thread([this] {
      ioc_.run();
      // Released on this thread (Dispose): the loop has stopped, so the
      // io_context can go now.
      if (reap_on_exit_) delete this;
    });
  }

  // Frees a connection whose last owner let go. On the connection's own
  // thread the io_context is still running the caller, so the connection
  // shuts down there and frees itself once its loop has returned.
  static void Dispose(std::unique_ptr<BeastConn> c) {
    if (c->thread_.get_id() == std::this_thread::get_id()) {
      BeastConn* raw = c.release();
      raw->reap_on_exit_ = true;
      raw->Shutdown();
      return;
    }
    c.reset();
  }

  // Drops the socket, fails every queued write and stops the I/O loop, then
  // joins the I/O thread (detaches it when called on that thread).
  // Operations still suspended inside Beast are discarded with the
  // io_context rather than waited for: nothing may keep the owner waiting
  // once the connection is gone. Idempotent.
  void Shutdown() {
    std::call_once(shutdown_once_, [this] {
      if (thread_.get_id() == std::this_thread::get_id()) {
        // Inside a handler: nothing else queued may start.
        stopNow();
        thread_.detach();
        return;
      }
      asio::post(ioc_, [this] { stopNow(); });
      if (thread_.joinable()) thread_.join();
    });
  }

  asio::io_context& ioc() { return ioc_; }
  // On the I/O thread only.
  bool aborted() const { return aborted_; }
  WsStream& ws() { return ws_; }
  TlsStream& tls() { return ws_.next_layer().next_layer(); }
  tunnel::Stream& tunnel() { return tls().next_layer(); }
  // The TLS context for an https proxy, when the dial goes through one.
  ssl::context* proxySslCtx() { return proxy_ssl_ctx_ ? &*proxy_ssl_ctx_ : nullptr; }

  void configureOpen(uint64_t max_message_size) {
    beast::get_lowest_layer(ws_).expires_never();
    ConfigureOpenWebsocket(ws_, max_message_size);
  }

  Result<WsMessage> Read() override {
    auto p = std::make_shared<std::promise<Result<WsMessage>>>();
    auto fut = p->get_future();
    asio::post(ioc_, [this, p] {
      if (aborted_) {
        p->set_value(Error::New("websocket: connection closed"));
        return;
      }
      auto buf = std::make_shared<beast::flat_buffer>();
      ws_.async_read(*buf, [this, p, buf](beast::error_code ec, size_t) {
        if (!ec) {
          auto data = buf->data();
          ByteSlice slice(buf, static_cast<const uint8_t*>(data.data()), data.size());
          p->set_value(WsMessage{ws_.got_binary(), std::move(slice)});
          return;
        }
        // A peer that sent its close frame and then left without waiting
        // for the rest of the closing handshake (as Disconnect does) fails
        // the teardown after it: the close status is what it said.
        if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
          const auto& r = ws_.reason();
          CloseError ce{static_cast<uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
          std::string text = fmt::format("websocket: close {}", ce.code);
          if (!ce.reason.empty()) text += ": " + ce.reason;
          p->set_value(Error::WithPayload(std::move(text), ce));
          return;
        }
        p->set_value(fromEc("websocket: read", ec));
      });
    });
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return Error::New("websocket: connection closed");
    }
  }

  void WriteAsync(WsMessage msg, const core::Context& ctx, core::TimePoint deadline, WriteDone done) override {
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    asio::post(ioc_, [this, m = std::move(msg), ctx, deadline, d = std::move(done)]() mutable {
      Pending p;
      p.msg = std::move(m);
      p.deadline = deadline;
      p.done = std::move(d);
      p.id = ++next_pending_id_;
      // Withdraw the message as soon as its context ends, so that its writer
      // learns at once and the message never goes out later.
      p.watch = ctx.OnDone([this, id = p.id] { asio::post(ioc_, [this, id] { withdraw(id); }); });
      p.ctx = std::move(ctx);
      queue_.push_back(std::move(p));
      if (!writing_) startNext();
    });
  }

  void Close(uint16_t code, std::string reason) override {
    asio::post(ioc_, [this, code, r = std::move(reason)]() mutable {
      Pending p;
      p.deadline = core::SteadyClock::now() + std::chrono::seconds(5);
      p.id = ++next_pending_id_;
      p.is_close = true;
      p.code = code;
      p.reason = std::move(r);
      queue_.push_back(std::move(p));
      if (!writing_) startNext();
    });
  }

  void Abort(std::function<void(Error)> on_error) override {
    asio::post(ioc_, [this, f = std::move(on_error)] {
      // A close frame on its way drops the connection itself once it is
      // out, or at its deadline.
      if (closing_) return;
      abortNow(f);
    });
  }

  void CloseAndAbort(uint16_t code, std::string reason, core::TimePoint deadline) override {
    asio::post(ioc_, [this, code, r = std::move(reason), deadline]() mutable {
      if (aborted_ || closing_) return;
      closing_ = true;
      close_code_ = code;
      close_reason_ = std::move(r);
      // Nothing queued goes out any more; a message being written is
      // finished first (the peer could not make sense of half of one).
      auto it = queue_.begin();
      if (writing_ && it != queue_.end()) ++it;
      std::deque<Pending> withdrawn(std::make_move_iterator(it), std::make_move_iterator(queue_.end()));
      queue_.erase(it, queue_.end());
      for (Pending& p : withdrawn) finish(p, Error::New("websocket: connection closed"));
      close_timer_.expires_at(deadline);
      close_timer_.async_wait([this](beast::error_code ec) {
        if (!ec) abortNow(nullptr);
      });
      if (!writing_) sendCloseFrame();
    });
  }

 private:
  struct Pending {
    WsMessage msg;
    core::Context ctx;
    core::TimePoint deadline;
    WriteDone done;
    uint64_t id = 0;
    bool is_close = false;
    uint16_t code = 0;
    std::string reason;
    core::Context::Registration watch;
  };

  void stopNow() {
    abortNow(nullptr);
    while (!queue_.empty()) {
      Pending p = std::move(queue_.front());
      queue_.pop_front();
      finish(p, Error::New("websocket: connection closed"));
    }
    writing_ = false;
    guard_.reset();
    ioc_.stop();
  }

  // The close frame of CloseAndAbort. Once it is out, our side of TCP is
  // shut so that the peer sees the end right behind the frame, and Beast's
  // close reads on until the peer has answered or left; the connection is
  // dropped then, or at the close deadline. Dropping it at once would reset
  // the connection while the peer may still be writing (unread data turns
  // close() into a reset), and a peer whose write fails that way can lose
  // the close frame it has not read yet.
  void sendCloseFrame() {
    if (aborted_) {
      startNext();  // refuses whatever came meanwhile
      return;
    }
    writing_ = true;
    ws_.next_layer().WatchCloseFrame([this] {
      if (aborted_) return;
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
    websocket::close_reason cr(static_cast<websocket::close_code>(close_code_), close_reason_);
    ws_.async_close(cr, [this](beast::error_code) {
      writing_ = false;
      abortNow(nullptr);
      startNext();
    });
  }

  void abortNow(const std::function<void(Error)>& on_error) {
    bool was = aborted_;
    aborted_ = true;
    timer_.cancel();
    close_timer_.cancel();
    // Beast arms a timer of its own for a close handshake under way; left
    // running it would hold the I/O loop (and whoever joins it) for its
    // whole length after the socket is gone. Turning the timeouts off
    // cancels it.
    websocket::stream_base::timeout off{};
    off.handshake_timeout = websocket::stream_base::none();
    off.idle_timeout = websocket::stream_base::none();
    off.keep_alive_pings = false;
    ws_.set_option(off);
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (!sock.is_open()) {
      was = true;
    } else {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      ec = {};
      sock.close(ec);
    }
    // A dial waiting for its name lookup ends too.
    tunnel().Abort();
    if (ec && !was && on_error) on_error(fromEc("websocket: close", ec));
  }

  static void finish(Pending& p, Error e) {
    p.watch = {};
    if (p.done) p.done(std::move(e));
  }

  // A message whose context ended: out of the queue unless it is already
  // being written.
  void withdraw(uint64_t id) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->id != id) continue;
      if (writing_ && it == queue_.begin()) return;
      Pending p = std::move(*it);
      queue_.erase(it);
      finish(p, p.ctx.Err() ? p.ctx.Err() : core::Canceled());
      return;
    }
  }

  void startNext() {
    while (!queue_.empty()) {
      Pending& front = queue_.front();
      Error refused;
      if (aborted_ || closing_) {
        refused = Error::New("websocket: connection closed");
      } else if (Error ce = front.ctx.Err()) {
        refused = ce;
      } else if (front.deadline <= core::SteadyClock::now()) {
        refused = core::DeadlineExceeded();
      }
      if (!refused) break;
      Pending p = std::move(front);
      queue_.pop_front();
      finish(p, std::move(refused));
    }
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    timed_out_ = false;
    uint64_t seq = ++write_seq_;
    Pending& w = queue_.front();
    if (w.deadline != core::TimePoint::max()) {
      timer_.expires_at(w.deadline);
      timer_.async_wait([this, seq](beast::error_code ec) {
        if (ec || seq != write_seq_ || !writing_) return;
        timed_out_ = true;
        abortNow(nullptr);
      });
    }
    auto complete = [this](beast::error_code ec, size_t = 0) {
      timer_.cancel();
      Pending p = std::move(queue_.front());
      queue_.pop_front();
      Error e;
      if (ec) e = timed_out_ ? core::DeadlineExceeded() : fromEc("websocket: write", ec);
      ++write_seq_;
      writing_ = false;
      finish(p, std::move(e));
      if (closing_) {
        if (!writing_) sendCloseFrame();
        return;
      }
      if (!writing_) startNext();
    };
    if (w.is_close) {
      websocket::close_reason cr(static_cast<websocket::close_code>(w.code), w.reason);
      ws_.async_close(cr, [complete](beast::error_code ec) mutable { complete(ec); });
    } else {
      ws_.binary(w.msg.binary);
      ws_.async_write(asio::buffer(w.msg.data.data(), w.msg.data.size()), complete);
    }
  }

  asio::io_context ioc_;
  ssl::context ssl_ctx_;
  std::optional<ssl::context> proxy_ssl_ctx_;
  WsStream ws_;
  asio::steady_timer timer_;
  asio::steady_timer close_timer_;  // the deadline of CloseAndAbort
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::once_flag shutdown_once_;
  // The fields below belong to the I/O thread.
  std::deque<Pending> queue_;
  bool writing_ = false;
  bool timed_out_ = false;
  bool aborted_ = false;
  bool closing_ = false;  // CloseAndAbort has begun
  uint16_t close_code_ = 0;
  std::string close_reason_;
  bool reap_on_exit_ = false;
  uint64_t write_seq_ = 0;
  uint64_t next_pending_id_ = 0;
};

// A handle whose destruction shuts the connection down, so that the I/O
// thread never outlives the stream it serves.
class ConnHandle final : public WsConnection {
 public:
  explicit ConnHandle(std::unique_ptr<BeastConn> c) : c_(std::move(c)) {}
  ~ConnHandle() override { BeastConn::Dispose(std::move(c_)); }
  Result<WsMessage> Read() override { return c_->Read(); }
  void WriteAsync(WsMessage msg, const core::Context& ctx, core::TimePoint deadline, WriteDone done) override {
    c_->WriteAsync(std::move(msg), ctx, deadline, std::move(done));
  }
  void Close(uint16_t code, std::string reason) override { c_->Close(code, std::move(reason)); }
  void Abort(std::function<void(Error)> on_error) override { c_->Abort(std::move(on_error)); }
  void CloseAndAbort(uint16_t code, std::string reason, core::TimePoint deadline) override {
    c_->CloseAndAbort(code, std::move(reason), deadline);
  }

 private:
  std::unique_ptr<BeastConn> c_;
};

// Runs `op` (a coroutine on the connection's io_context) and waits for it
// until `deadline` or the end of `ctx`; on either the connection is aborted
// so that the coroutine ends promptly.
Error runBounded(BeastConn& c, const core::Context& ctx, core::TimePoint deadline,
                 std::function<asio::awaitable<void>()> op, std::string_view timeout_text) {
  std::promise<Error> p;
  auto fut = p.get_future();
  asio::co_spawn(c.ioc(), std::move(op), [&p](std::exception_ptr ex) {
    if (!ex) {
      p.set_value(Error());
      return;
    }
    try {
      std::rethrow_exception(ex);
    } catch (const boost::system::system_error& e) {
      p.set_value(fromEc("websocket", e.code()));
    } catch (const std::exception& e) {
      p.set_value(Error::New(e.what()));
    }
  });
  std::atomic<bool> cancelled{false};
  auto reg = ctx.OnDone([&] {
    cancelled = true;
    c.Abort(nullptr);
  });
  bool timed_out = false;
  if (fut.wait_until(deadline) == std::future_status::timeout) {
    timed_out = true;
    c.Abort(nullptr);
  }
  Error e = fut.get();
  reg = {};
  if (cancelled) return ctx.Err();
  if (timed_out) return Error::New(std::string(timeout_text));
  return e;
}

struct DialError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

Result<std::shared_ptr<WsConnection>> DialWebsocket(const core::Context& ctx, const std::string& url,
                                                    const Headers& headers,
                                                    const httpclient::WebsocketDialSettings& settings,
                                                    uint64_t max_message_size) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "wss" || u->host().empty()) return Error::Format("websocket: bad URL \"{}\"", url);
  const std::string host(u->host_address());
  // Decoded from the URL: only a clean name or address may reach the dial.
  if (!tunnel::IsValidHost(host)) return Error::Format("websocket: bad URL \"{}\"", url);
  const uint16_t port = u->has_port() ? static_cast<uint16_t>(u->port_number()) : 443;
  if (u->has_port() && port == 0) return Error::Format("websocket: bad URL \"{}\"", url);
  std::string host_header = u->has_port() ? tunnel::JoinHostPort(host, port) : host;
  std::string path = std::string(u->encoded_path());
  if (path.empty()) path = "/";
  if (u->has_query()) path += "?" + std::string(u->encoded_query());

  std::optional<tunnel::ProxyURL> proxy;
  if (!settings.proxy_url.empty()) {
    auto p = tunnel::ParseProxyURL(settings.proxy_url);
    if (!p.ok()) return Error::Wrap(p.error(), "websocket");
    proxy = std::move(*p);
  }

  ssl::context tls(ssl::context::tls_client);
  if (Error e = settings.ConfigureSslCtx(tls.native_handle())) return Error::Wrap(e, "websocket: TLS settings");
  std::optional<ssl::context> proxy_tls;
  if (proxy && proxy->kind == tunnel::ProxyKind::kHttps) {
    // The proxy gets a TLS session of its own, with the same profile and
    // trust anchors; only HTTP/1.1 is spoken to it (CONNECT).
    proxy_tls.emplace(ssl::context::tls_client);
    if (Error e = settings.ConfigureSslCtx(proxy_tls->native_handle()))
      return Error::Wrap(e, "websocket: proxy TLS settings");
  }
  core::TimePoint deadline = core::SteadyClock::now() + settings.timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto conn = std::make_unique<BeastConn>(std::move(tls), std::move(proxy_tls));
  conn->Start();

  auto res = std::make_shared<websocket::response_type>();
  res->result(0u);  // stays 0 unless the server answers the upgrade
  BeastConn* c = conn.get();
  // The whole dial is bounded by runBounded, which aborts the connection
  // (the tunnel's lookup and sockets included) at the deadline.
  auto op = [c, host, port, proxy, host_header, path, headers, res, verify = settings.verify_peer,
             dial = settings]() -> asio::awaitable<void> {
    auto& ws = c->ws();
    tunnel::DialOptions opts;
    opts.proxy = proxy;
    opts.proxy_tls = c->proxySslCtx();
    opts.prepare_proxy_ssl = [dial](SSL* s) { return dial.ConfigureSsl(s); };
    opts.verify_proxy = verify;
    if (Error e = co_await tunnel::Dial(c->tunnel(), host, port, opts)) throw DialError(e.Text());
    if (Error e = tunnel::PreparePeer(c->tls().native_handle(), host, verify)) throw DialError(e.Text());
    if (Error e = dial.PrepareTarget(c->tls().native_handle(), host, port)) throw DialError(e.Text());
    beast::error_code ec;
    co_await c->tls().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw DialError(tunnel::TlsHandshakeError(c->tls().native_handle(), ec).Text());
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    co_await ws.async_handshake(*res, host_header, path, asio::use_awaitable);
  };
  Error e = runBounded(*conn, ctx, deadline, op, "websocket: dial timed out");
  if (e) {
    int status = res->result_int();
    if (status != 0 && status != 101) return Error::WithPayload(e.Text(), HandshakeStatus{status}, e);
    return e;
  }
  conn->configureOpen(max_message_size);
  return std::shared_ptr<WsConnection>(std::make_shared<ConnHandle>(std::move(conn)));
}

Result<AcceptedWebsocket> AcceptWebsocket(int fd, SSL_CTX* ssl_ctx, core::Duration timeout, int refuse_status) {
  return AcceptWebsocketOrHttp(core::Context::Background(), fd, ssl_ctx, timeout, nullptr, refuse_status);
}

std::string PlainHttpRequest::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return "";
}

Result<AcceptedWebsocket> AcceptWebsocketOrHttp(const core::Context& ctx, int fd, SSL_CTX* ssl_ctx, core::Duration timeout,
                                                const PlainHttpHandler& plain, int refuse_status,
                                                uint64_t max_body) {
  SSL_CTX_up_ref(ssl_ctx);
  auto conn = std::make_unique<BeastConn>(ssl::context(ssl_ctx));
  beast::error_code ec;
  beast::get_lowest_layer(conn->ws()).socket().assign(tcp::v4(), fd, ec);
  if (ec) return fromEc("websocket: adopt socket", ec);
  beast::get_lowest_layer(conn->ws()).socket().set_option(tcp::no_delay(true), ec);  // see the dial
  conn->Start();
  auto req = std::make_shared<http::request<http::string_body>>();
  BeastConn* c = conn.get();
  auto op = [c, req, refuse_status, &plain, max_body]() -> asio::awaitable<void> {
    auto& ws = c->ws();
    co_await c->tls().async_handshake(ssl::stream_base::server, asio::use_awaitable);
    beast::flat_buffer buf;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(max_body);
      co_await http::async_read(c->tls(), buf, parser, asio::use_awaitable);
      *req = parser.release();
      if (beast::websocket::is_upgrade(*req) || !plain) break;
      PlainHttpRequest in;
      in.method = std::string(req->method_string());
      in.target = std::string(req->target());
      for (const auto& f : *req) in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      in.body = std::move(req->body());
      PlainHttpResponse out = plain(in);
      if (!out.raw.empty()) {
        co_await asio::async_write(c->tls(), asio::buffer(out.raw), asio::use_awaitable);
        if (out.hold.count() > 0) {
          asio::steady_timer hold(co_await asio::this_coro::executor);
          hold.expires_after(out.hold);
          co_await hold.async_wait(asio::use_awaitable);
        }
        throw DialError("plain connection ended");
      }
      http::response<http::string_body> res{static_cast<http::status>(out.status), req->version()};
      for (const auto& [k, v] : out.headers) res.set(k, v);
      res.body() = std::move(out.body);
      res.keep_alive(req->keep_alive());
      res.prepare_payload();
      co_await http::async_write(c->tls(), res, asio::use_awaitable);
      if (!req->keep_alive()) throw DialError("plain connection ended");
    }
    if (refuse_status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(refuse_status), req->version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "refused";
      res.prepare_payload();
      co_await http::async_write(c->tls(), res, asio::use_awaitable);
      throw DialError("upgrade refused by script");
    }
    co_await ws.async_accept(*req, asio::use_awaitable);
  };
  Error e = runBounded(*conn, ctx, core::SteadyClock::now() + timeout, op, "websocket: accept timed out");
  if (e) return e;
  conn->configureOpen(0);
  AcceptedWebsocket out;
  out.request.target = std::string(req->target());
  for (const auto& f : *req) out.request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.conn = std::make_shared<ConnHandle>(std::move(conn));
  return out;
}

}  // namespace corvane::dgw
