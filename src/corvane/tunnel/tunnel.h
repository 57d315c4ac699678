// The road to a server: TCP, directly or through a proxy.
//
// Every outgoing connection of the web client (the HTTPS transport and the
// DGW websocket dial) starts here. Dial connects a Stream to host:port
// directly or through the proxy of a ProxyURL:
//   http://   TCP to the proxy, then "CONNECT host:port" (Basic credentials
//             when the URL has user information);
//   https://  TCP to the proxy, TLS with the proxy (the caller's TLS context,
//             the proxy's name verified), then CONNECT inside that session;
//   socks5:// SOCKS5 CONNECT with the target's name, resolved by the proxy,
//             and RFC 1929 credentials when the URL has user information.
// The caller then runs its own TLS (or plain HTTP) over the Stream: through
// an https proxy the Stream carries the bytes inside the proxy's TLS session.
//
// Bounds: DialOptions::deadline ends the whole dial (the name lookup, TCP,
// the proxy's TLS and handshake); Stream::Abort ends it at once. Every
// answer read from a proxy is bounded in size. Name lookups run getaddrinfo
// on a thread of their own, so an abort never waits for the resolver.
//
// Errors are values: Dial's coroutine never throws. Their texts name the
// step and the peer ("dial tcp 127.0.0.1:8443: connect: connection refused",
// "proxyconnect tcp: tls: ...", "proxy CONNECT refused: HTTP/1.1 407 ...",
// "socks5: authentication refused") and never carry proxy credentials.
//
// Thread-safety: a Stream and its Dial belong to the Stream's executor,
// which must run one handler at a time (one thread, or a strand); every
// Stream method is called there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <openssl/ssl.h>

#include "core/clock.h"
#include "core/error.h"
#include "corvane/tunnel/proxy_url.h"

namespace corvane::tunnel {

// The layer under the target's TLS: the TCP connection itself or, through
// an https proxy, the TLS session with the proxy that carries the tunnel.
// An AsyncStream for Asio and Beast.
class Stream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;
  using lowest_layer_type = boost::beast::tcp_stream::socket_type;

  explicit Stream(const executor_type& ex) : tcp_(ex) {}
  explicit Stream(boost::asio::io_context& ioc) : tcp_(ioc) {}

  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  next_layer_type& next_layer() noexcept { return tcp_; }
  lowest_layer_type& lowest_layer() noexcept { return tcp_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return tcp_.socket(); }

  // Ends every operation under way, a name lookup of Dial included, and
  // closes the TCP connection; later operations fail. Idempotent.
  void Abort();
  bool Aborted() const { return aborted_; }

  // True once the bytes travel inside a TLS session with a proxy.
  bool ThroughTls() const { return tls_.has_value(); }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<ReadHandler>(handler));
    return tcp_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<WriteHandler>(handler));
    return tcp_.async_write_some(buffers, std::forward<WriteHandler>(handler));
  }

 private:
  friend struct DialAccess;

  boost::beast::tcp_stream tcp_;
  std::optional<boost::asio::ssl::stream<boost::beast::tcp_stream&>> tls_;
  // Readable when a name lookup of Dial has finished.
  std::optional<boost::asio::posix::stream_descriptor> lookup_;
  bool aborted_ = false;
};

// After the TLS session with the target has been shut down, a Beast
// websocket ends the layer below it: the tunnel ends with its TCP
// connection (found by argument-dependent lookup).
inline void teardown(boost::beast::role_type, Stream& s, boost::system::error_code& ec) {
  s.next_layer().socket().close(ec);
}
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, Stream& s, TeardownHandler&& handler) {
  boost::system::error_code ec;
  teardown(role, s, ec);
  boost::asio::post(s.get_executor(), boost::asio::append(std::forward<TeardownHandler>(handler), ec));
}

struct DialOptions {
  // The proxy to go through; none for a direct connection.
  std::optional<ProxyURL> proxy;
  // For an https proxy: the TLS context of the session with the proxy
  // (configured by the caller: versions, profile, trust anchors,
  // verification; it must outlive the Stream), and the per-connection part
  // of the caller's TLS settings, run on the proxy's SSL before its
  // handshake.
  boost::asio::ssl::context* proxy_tls = nullptr;
  std::function<core::Error(SSL*)> prepare_proxy_ssl;
  // Check the proxy's certificate names its host.
  bool verify_proxy = true;
  core::TimePoint deadline = core::TimePoint::max();
};

// Connects `stream` (new, unconnected) to host:port as described at the top.
// TCP_NODELAY is set on the connection. On success the Stream carries the
// bytes to and from the target.
boost::asio::awaitable<core::Error> Dial(Stream& stream, std::string host, uint16_t port, DialOptions options);

// Prepares a TLS client session with `host` before its handshake: the
// server name indication for host names (never for address literals) and,
// when `verify` is set, the name or address the peer's certificate must
// carry (the context decides whether peers are verified at all).
core::Error PreparePeer(SSL* ssl, const std::string& host, bool verify);

// The reason a TLS handshake failed, for error texts: the certificate
// verification result when that is what failed, else the library's reason.
std::string TlsFailure(SSL* ssl, const boost::system::error_code& ec);

// The error of a failed TLS client handshake, the same for every dial of
// the web client (transport, websocket, https proxy): "tls: " and
// TlsFailure's text.
core::Error TlsHandshakeError(SSL* ssl, const boost::system::error_code& ec);

// An Asio error as Go words it: the message with a lower-case first letter.
std::string Describe(const boost::system::error_code& ec);

}  // namespace corvane::tunnel
