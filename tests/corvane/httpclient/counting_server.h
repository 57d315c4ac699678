// A plain HTTP/1.1 server on 127.0.0.1 that records every request it reads,
// for tests of how often a client sends one. On each connection it answers
// the first `answered_per_conn` requests with 200 "ok" (keeping the
// connection), then reads the next request whole and closes the connection
// without a byte of answer: what a server that drops an idle connection as
// a request arrives, or one that crashes mid-request, looks like.
//
// Thread-safety: public methods may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::httpclient::testing {

// A socket listening on 127.0.0.1 at an ephemeral port, which it sets.
inline int ListenOnLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) std::abort();
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

class CountingServer {
 public:
  struct Seen {
    std::string method;
    std::string target;
    int connection = 0;  // 1 for the first accepted
  };

  explicit CountingServer(int answered_per_conn) : answered_(answered_per_conn) {
    fd_ = ListenOnLoopback(&port_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~CountingServer() {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Seen> Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  int Count(const std::string& method) const {
    int n = 0;
    for (const auto& s : Requests()) n += s.method == method;
    return n;
  }

 private:
  // Waits (bounded) until `fd` is readable; false when the server stops.
  bool readable(int fd) {
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    return ::poll(p, 2, 20000) > 0 && !p[0].revents;
  }

  void acceptLoop() {
    for (int n = 1; n <= 64 && readable(fd_); ++n) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      conns_.emplace_back([this, c, n] {
        serve(c, n);
        ::close(c);
      });
    }
  }

  void serve(int c, int conn) {
    std::string in;
    char buf[4096];
    for (int served = 0;; ++served) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (in.size() > 65536 || !readable(c)) return;
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      const std::string head = in.substr(0, end);
      size_t body = 0;
      if (auto p = head.find("\r\nContent-Length: "); p != std::string::npos) body = std::stoul(head.substr(p + 18));
      while (in.size() < end + 4 + body) {
        if (!readable(c)) return;
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, end + 4 + body);
      const size_t sp1 = head.find(' ');
      const size_t sp2 = head.find(' ', sp1 + 1);
      {
        std::lock_guard lk(mu_);
        seen_.push_back({head.substr(0, sp1), head.substr(sp1 + 1, sp2 - sp1 - 1), conn});
      }
      if (served >= answered_) return;  // read whole, never answered
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return;
    }
  }

  const int answered_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor, then joined
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace corvane::httpclient::testing
