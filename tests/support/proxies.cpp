/*
 * Runs a small loopback proxy on background threads. An acceptor thread takes clients and starts
 * one worker for each, which speaks HTTP CONNECT, plain or over TLS, or SOCKS5. Both protocols end
 * in tunnel(), which dials the target, answers through a callback in the protocol's own form and
 * relays bytes until a side ends or the proxy stops. One mutex guards the worker list, the open
 * sockets, the recorded targets and the refusal count. Shutdown depends on its order: signal, join
 * the acceptor, shut the sockets down, then join the workers.
 */
#include "support/proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "support/test_ca.h"

namespace corvane::testsupport {
namespace {

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a closed peer
// into a false return instead of SIGPIPE.
bool sendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// False also when the peer closes before n bytes have come; n of 0 succeeds without reading.
bool recvExact(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string base64(const std::string& in) {
  // Four output characters per started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 9 bytes need 4 * 3 + 1 = 13. The returned count, 12 here, leaves out
  // the NUL, so the resize drops it.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

int dialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The client's side of a proxy connection: plain TCP, or TLS on it.
struct ClientIo {
  int fd = -1;
  SSL* ssl = nullptr;

  // A closed TLS session and a TLS error both come back as -1; callers treat 0 and negative
  // results alike as the end.
  ssize_t recvSome(void* buf, size_t n) const {
    if (!ssl) return ::recv(fd, buf, n, 0);
    int r = SSL_read(ssl, buf, static_cast<int>(n));
    return r > 0 ? r : -1;
  }
  bool recvByte(char& c) const { return recvSome(&c, 1) == 1; }
  bool send(const void* data, size_t n) const {
    if (!ssl) return sendAll(fd, data, n);
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      int w = SSL_write(ssl, p, static_cast<int>(n));
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool send(const std::string& s) const { return send(s.data(), s.size()); }
  // Bytes already decrypted and waiting inside the TLS session.
  bool buffered() const { return ssl && SSL_pending(ssl) > 0; }
};

// Copies bytes both ways until either side ends or fails, which ends the whole tunnel: there is no
// half-close. The sockets stay open for the caller to close.
void relay(const ClientIo& a, int b, const std::atomic<bool>& stopping) {
  char buf[16384];
  while (!stopping) {
    pollfd fds[2] = {{a.fd, POLLIN, 0}, {b, POLLIN, 0}};
    // Decrypted bytes held inside the TLS session do not make the socket readable, so with some
    // waiting poll must not block. Otherwise the 200 ms limit bounds how long a quiet tunnel takes
    // to notice stopping.
    int r = ::poll(fds, 2, a.buffered() ? 0 : 200);
    if (r < 0) return;
    if (a.buffered()) fds[0].revents |= POLLIN;
    if (r == 0 && !(fds[0].revents & POLLIN)) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = a.recvSome(buf, sizeof(buf));
      if (n <= 0 || !sendAll(b, buf, static_cast<size_t>(n))) return;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(b, buf, sizeof(buf), 0);
      if (n <= 0 || !a.send(buf, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace

struct TestProxy::Impl {
  Options options;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  // Guards workers, fds, targets and refused.
  mutable std::mutex mu;
  std::vector<std::thread> workers;
  // Client and upstream sockets now in use, kept so that stop() can shut them down and wake
  // workers blocked on them.
  std::vector<int> fds;
  std::vector<std::string> targets;
  int refused = 0;
  SslCtxPtr tls;  // for kHttpsConnect

  bool wantsAuth() const { return !options.user.empty() || !options.password.empty(); }

  void start() {
    // SSL_write goes through a plain socket write without MSG_NOSIGNAL, so SIGPIPE has to be
    // ignored for the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    if (options.kind == Kind::kHttpsConnect) tls = NewServerSslCtx({"http/1.1"}, options.ca);
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0 from the zeroed struct, so the kernel picks a free one; getsockname reads
    // it back before any thread starts.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_fd, 64) != 0)
      std::abort();
    socklen_t len = sizeof(a);
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (::pipe2(wake, O_CLOEXEC) != 0) std::abort();
    acceptor = std::thread([this] {
      for (;;) {
        // Waits without a timeout; the byte stop() writes to the pipe is what ends this thread.
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Held while the socket is recorded and the thread stored, so the new worker cannot reach
        // its own cleanup before both are done.
        std::lock_guard lk(mu);
        fds.push_back(fd);
        workers.emplace_back([this, fd] {
          if (options.kind == Kind::kHttpConnect) {
            serveConnect(ClientIo{fd});
          } else if (options.kind == Kind::kHttpsConnect) {
            SSL* ssl = SSL_new(tls.get());
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) serveConnect(ClientIo{fd, ssl});
            SSL_free(ssl);
          } else {
            serveSocks(fd);
          }
          std::lock_guard lk2(mu);
          // Removed and closed under one lock: once closed, the number may be reused, and stop()
          // must not shut down an unrelated socket.
          std::erase(fds, fd);
          ::close(fd);
        });
      }
    });
  }

  void stop() {
    // Set before the sockets are shut down, so a tunnel that registers its upstream socket after
    // that pass still leaves relay() at its first check.
    stopping = true;
    char b = 1;
    (void)!::write(wake[1], &b, 1);
    // After this join no new client sockets or workers can appear, so the lists taken below are
    // complete.
    acceptor.join();
    std::vector<std::thread> ws;
    {
      std::lock_guard lk(mu);
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
      // Moved out so that the joins run without the mutex; workers take it to finish, and joining
      // under it would deadlock.
      ws = std::move(workers);
    }
    for (auto& t : ws) t.join();
    ::close(listen_fd);
    ::close(wake[0]);
    ::close(wake[1]);
  }

  // Returns the port of a 127.0.0.1 / localhost target, 0 for others.
  static uint16_t loopbackPort(const std::string& host, uint16_t port) {
    return (host == "127.0.0.1" || host == "localhost") ? port : 0;
  }

  // Calls reply exactly once, with whether the dial succeeded, before any bytes are relayed.
  // Targets that were refused or could not be dialled are not recorded.
  void tunnel(const ClientIo& client, const std::string& host, uint16_t port, const std::function<void(bool)>& reply) {
    uint16_t p = loopbackPort(host, port);
    int up = p ? dialLoopback(p) : -1;
    reply(up >= 0);
    if (up < 0) return;
    {
      std::lock_guard lk(mu);
      targets.push_back(host + ":" + std::to_string(port));
      fds.push_back(up);
    }
    relay(client, up, stopping);
    // Stays locked through the close, for the same reason as in the worker's cleanup.
    std::lock_guard lk(mu);
    std::erase(fds, up);
    ::close(up);
  }

  void serveConnect(const ClientIo& io) {
    std::string head;
    char c;
    // Reads one byte at a time so that nothing after the blank line is consumed; those bytes
    // belong to the tunnel. The size check drops a client that never ends its header.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > 16384 || !io.recvByte(c)) return;
      head.push_back(c);
    }
    // CONNECT host:port HTTP/1.1
    if (head.rfind("CONNECT ", 0) != 0) {
      io.send("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // The target starts after the 8 characters of "CONNECT ". For "CONNECT localhost:443 HTTP/1.1"
    // the next space is at 21, so 13 characters are taken: "localhost:443".
    size_t sp = head.find(' ', 8);
    std::string target = head.substr(8, sp - 8);
    if (wantsAuth()) {
      std::string want = "proxy-authorization: basic " + base64(options.user + ":" + options.password) + "\r\n";
      std::string lower = head;
      for (size_t i = 0; i < lower.size(); ++i) {
        // Only the header names and the scheme are case-insensitive.
        if (lower.compare(i, 20, "Proxy-Authorization:") == 0 || lower.compare(i, 20, "proxy-authorization:") == 0) {
          // 27 is the length of "proxy-authorization: basic ", so lowering stops right before the
          // base64 text, whose case matters.
          for (size_t j = i; j < i + 27 && j < lower.size(); ++j)
            lower[j] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[j])));
        }
      }
      if (lower.find(want) == std::string::npos) {
        {
          std::lock_guard lk(mu);
          ++refused;
        }
        io.send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n"
                "Content-Length: 0\r\n\r\n");
        return;
      }
    }
    size_t colon = target.rfind(':');
    if (colon == std::string::npos) return;
    std::string host = target.substr(0, colon);
    uint16_t port = static_cast<uint16_t>(std::stoi(target.substr(colon + 1)));
    tunnel(io, host, port, [&](bool ok) {
      io.send(ok ? "HTTP/1.1 200 Connection established\r\n\r\n" : "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    });
  }

  void serveSocks(int fd) {
    unsigned char hdr[2];
    if (!recvExact(fd, hdr, 2) || hdr[0] != 5) return;
    // The second greeting byte is the number of methods that follow; with 0 the list is empty and
    // the client is turned away below.
    std::vector<unsigned char> methods(hdr[1]);
    if (!recvExact(fd, methods.data(), methods.size())) return;
    // Method 2 is user name and password, 0 is no authentication. Exactly one is acceptable, so a
    // client offering only 0 to a proxy with credentials gets 0xff and is counted as refused.
    unsigned char want = wantsAuth() ? 2 : 0;
    bool offered = std::find(methods.begin(), methods.end(), want) != methods.end();
    unsigned char choice[2] = {5, static_cast<unsigned char>(offered ? want : 0xff)};
    if (!sendAll(fd, choice, 2) || !offered) {
      std::lock_guard lk(mu);
      ++refused;
      return;
    }
    if (want == 2) {
      unsigned char ver, ulen, plen;
      if (!recvExact(fd, &ver, 1) || !recvExact(fd, &ulen, 1)) return;
      std::string user(ulen, '\0');
      if (!recvExact(fd, user.data(), ulen) || !recvExact(fd, &plen, 1)) return;
      std::string pass(plen, '\0');
      if (!recvExact(fd, pass.data(), plen)) return;
      bool ok = user == options.user && pass == options.password;
      // Status 0 means accepted; any other value tells the client that the login failed.
      unsigned char r[2] = {1, static_cast<unsigned char>(ok ? 0 : 1)};
      sendAll(fd, r, 2);
      if (!ok) {
        std::lock_guard lk(mu);
        ++refused;
        return;
      }
    }
    unsigned char req[4];
    // Only version 5 with command 1, connect, is served; other requests end the connection without
    // a reply.
    if (!recvExact(fd, req, 4) || req[0] != 5 || req[1] != 1) return;
    std::string host;
    if (req[3] == 1) {
      unsigned char ip[4];
      if (!recvExact(fd, ip, 4)) return;
      char text[INET_ADDRSTRLEN];
      // Turned into text so that loopbackPort() can compare it and Targets() shows it in the same
      // form as a name.
      inet_ntop(AF_INET, ip, text, sizeof(text));
      host = text;
    } else if (req[3] == 3) {
      unsigned char len;
      if (!recvExact(fd, &len, 1)) return;
      host.resize(len);
      if (!recvExact(fd, host.data(), len)) return;
    } else {
      return;
    }
    unsigned char pb[2];
    if (!recvExact(fd, pb, 2)) return;
    // The port comes high byte first: 1 and 187 give 1 * 256 + 187 = 443.
    uint16_t port = static_cast<uint16_t>(pb[0] << 8 | pb[1]);
    tunnel(ClientIo{fd}, host, port, [&](bool ok) {
      unsigned char r[10] = {5, static_cast<unsigned char>(ok ? 0 : 5), 0, 1, 127, 0, 0, 1, 0, 0};
      sendAll(fd, r, sizeof(r));
    });
  }
};

TestProxy::TestProxy(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->start();
}
// Blocks until the acceptor and every worker have ended, so no thread uses impl_ once it is
// destroyed.
TestProxy::~TestProxy() { impl_->stop(); }
// Needs no lock: the port is written before the acceptor thread starts and stays the same
// afterwards.
uint16_t TestProxy::Port() const { return impl_->port; }
std::string TestProxy::URL() const {
  const char* scheme = "socks5";
  if (impl_->options.kind == Kind::kHttpConnect) scheme = "http";
  if (impl_->options.kind == Kind::kHttpsConnect) scheme = "https";
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(impl_->port);
}
// Returns a copy made under the lock, since workers may add targets meanwhile.
std::vector<std::string> TestProxy::Targets() const {
  std::lock_guard lk(impl_->mu);
  return impl_->targets;
}
int TestProxy::Refused() const {
  std::lock_guard lk(impl_->mu);
  return impl_->refused;
}

}  // namespace corvane::testsupport
