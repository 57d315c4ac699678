/*
 * Accepts clients on a loopback port and gives each its own thread. That thread does the CONNECT
 * or SOCKS5 handshake, dials the target, reports success and copies bytes until one side ends.
 * Every accepted or dialled socket goes into open_fds_, through which the destructor wakes blocked
 * workers. It has to stop the acceptor first, then the workers, and close the descriptors last.
 */
#include "support/dgw/tunnel_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/base64.h"

namespace corvane::testsupport {

namespace {

// recv may return fewer bytes than asked for, so this loops until n are in. End of stream or an
// error gives false; n = 0 gives true without reading.
bool readFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; a SIGPIPE would end the test
    // process.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int dial(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  // Tries each resolved address in turn and keeps the first that connects.
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    // Reset so that a failure on the last address returns -1 and not a closed descriptor.
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

void relay(int a, int b) {
  uint8_t buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, 200) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error is read as well, so recv reports it and the tunnel ends. The end of
      // either side ends both directions.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !writeFull(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
      }
    }
  }
}

}  // namespace

TunnelProxy::TunnelProxy(Kind kind, std::string user, std::string pass)
    : kind_(kind), user_(std::move(user)), pass_(std::move(pass)) {
  // The port in addr stays 0, so the kernel picks a free one and getsockname reads it back.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    std::abort();  // nothing can be tested without a loopback listener
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TunnelProxy::~TunnelProxy() {
  stop_ = true;
  // Joined first, so that no descriptor or worker is added after the sweep below.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Taken out so that the joins run without mu_, which a worker may still need to record its
    // upstream socket.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  for (int fd : open_fds_) ::close(fd);
  ::close(listen_fd_);
}

std::string TunnelProxy::URL(bool with_credentials) const {
  std::string scheme = kind_ == Kind::kHttpConnect ? "http" : "socks5";
  // Credentials go in without percent-encoding, so choose ones without characters reserved in
  // URLs.
  std::string cred = (with_credentials && !user_.empty()) ? user_ + ":" + pass_ + "@" : "";
  return fmt::format("{}://{}127.0.0.1:{}", scheme, cred, port_);
}

std::string TunnelProxy::LastTarget() const {
  std::lock_guard lk(mu_);
  return last_target_;
}

void TunnelProxy::acceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long the destructor waits for this thread.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TunnelProxy::serve(int fd) {
  std::string host, port;
  bool ok = false;
  if (kind_ == Kind::kHttpConnect) {
    std::string head;
    char c;
    // Read byte by byte so that nothing after the blank line is taken: relay() reads later bytes
    // straight from the socket.
    while (head.size() < 8192 && readFull(fd, &c, 1)) {
      head.push_back(c);
      if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    // "CONNECT host:port HTTP/1.1"
    if (head.rfind("CONNECT ", 0) == 0) {
      // For "CONNECT a.test:443 HTTP/1.1" the next space is at 18, so 10 characters are taken:
      // "a.test:443".
      std::string target = head.substr(8, head.find(' ', 8) - 8);
      auto colon = target.rfind(':');
      host = target.substr(0, colon);
      port = target.substr(colon + 1);
      // Including the line end keeps a longer token that merely starts with the right one from
      // matching.
      bool authed = user_.empty() ||
                    head.find("Proxy-Authorization: Basic " + core::Base64Encode(user_ + ":" + pass_) + "\r\n") !=
                        std::string::npos;
      if (!authed) {
        std::string no = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
        writeFull(fd, no.data(), no.size());
      } else {
        ok = true;
      }
    }
  } else {
    uint8_t h[2];
    if (readFull(fd, h, 2) && h[0] == 5) {
      std::vector<uint8_t> methods(h[1]);
      readFull(fd, methods.data(), methods.size());
      // Method 0 is no authentication, 2 is user name and password, and 0xFF refuses the client.
      // With a user name set, an offer of only method 0 is refused.
      uint8_t want = user_.empty() ? 0 : 2;
      bool offered = std::find(methods.begin(), methods.end(), want) != methods.end();
      uint8_t choice[2] = {5, static_cast<uint8_t>(offered ? want : 0xFF)};
      writeFull(fd, choice, 2);
      bool authed = offered;
      if (offered && want == 2) {
        // The client sends a version, then name and password, each after a one-byte length.
        uint8_t v[2];
        std::string u, p;
        authed = false;
        if (readFull(fd, v, 2)) {
          u.resize(v[1]);
          readFull(fd, u.data(), u.size());
          uint8_t pl;
          readFull(fd, &pl, 1);
          p.resize(pl);
          readFull(fd, p.data(), p.size());
          authed = u == user_ && p == pass_;
        }
        uint8_t st[2] = {1, static_cast<uint8_t>(authed ? 0 : 1)};
        writeFull(fd, st, 2);
      }
      uint8_t req[4];
      // Only command 1 (connect) is served. Address type 1 is four IPv4 bytes, type 3 a name after
      // its length byte.
      if (authed && readFull(fd, req, 4) && req[1] == 1) {
        if (req[3] == 1) {
          uint8_t a[4];
          readFull(fd, a, 4);
          host = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
        } else if (req[3] == 3) {
          uint8_t n;
          readFull(fd, &n, 1);
          host.resize(n);
          readFull(fd, host.data(), n);
        }
        uint8_t pb[2];
        readFull(fd, pb, 2);
        // The port arrives high byte first: 0x01 0xBB gives 443.
        port = std::to_string((pb[0] << 8) | pb[1]);
        ok = !host.empty();
      }
    }
  }
  int up = ok ? dial(host, port) : -1;
  if (up >= 0) {
    {
      // Target and count are updated before the success reply, so a client that has the reply
      // finds both.
      std::lock_guard lk(mu_);
      last_target_ = host + ":" + port;
      open_fds_.push_back(up);
    }
    ++tunnels_;
    if (kind_ == Kind::kHttpConnect) {
      std::string yes = "HTTP/1.1 200 Connection established\r\n\r\n";
      writeFull(fd, yes.data(), yes.size());
    } else {
      uint8_t rep[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
      writeFull(fd, rep, sizeof rep);
    }
    relay(fd, up);
    ::shutdown(up, SHUT_RDWR);
  } else if (ok && kind_ == Kind::kSocks5) {
    // Code 5 (connection refused) stands for every failed dial, name lookup included.
    uint8_t rep[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
    writeFull(fd, rep, sizeof rep);
  }
  ::shutdown(fd, SHUT_RDWR);
  // The descriptors are closed by the destructor after every worker ended,
  // so a shutdown there never hits a reused number.
}

}  // namespace corvane::testsupport
