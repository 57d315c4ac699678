// A tunnelling proxy on 127.0.0.1 for dial tests: HTTP CONNECT or SOCKS5
// (no auth, or username/password), relaying bytes both ways.
//
// Thread-safety: all operations are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testsupport {

class TunnelProxy {
 public:
  enum class Kind { kHttpConnect, kSocks5 };
  // With a user name, clients must authenticate (Basic for CONNECT,
  // RFC 1929 for SOCKS5).
  explicit TunnelProxy(Kind kind, std::string user = "", std::string pass = "");
  ~TunnelProxy();

  // http://127.0.0.1:<port> or socks5://127.0.0.1:<port>, with credentials
  // when `with_credentials`.
  std::string URL(bool with_credentials = true) const;
  // Tunnels opened so far, and the host:port the last one asked for.
  int Tunnels() const { return tunnels_; }
  std::string LastTarget() const;

 private:
  void acceptLoop();
  void serve(int fd);

  Kind kind_;
  std::string user_, pass_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0};
  mutable std::mutex mu_;
  std::string last_target_;         // guarded by mu_
  std::vector<int> open_fds_;       // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace corvane::testsupport
