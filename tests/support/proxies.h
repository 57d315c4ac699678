// Tiny local proxies for tests: an HTTP CONNECT proxy, the same behind TLS
// (an https proxy, with the test CA's server certificate) and a SOCKS5 proxy.
//
// Both listen on 127.0.0.1 with an ephemeral port, relay bytes between the
// client and the requested target, and record what they were asked for, so
// tests can check that traffic really went through them and with which
// credentials. They connect only to 127.0.0.1 targets (anything else is
// refused), so a test cannot reach out of the machine through them.
//
// Thread-safety: public methods are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/test_ca.h"

namespace corvane::testsupport {

class TestProxy {
 public:
  enum class Kind { kHttpConnect, kHttpsConnect, kSocks5 };
  struct Options {
    Kind kind = Kind::kHttpConnect;
    // When both are set, clients must authenticate with them (Basic for
    // CONNECT, RFC 1929 for SOCKS5).
    std::string user;
    std::string password;
    // kHttpsConnect: the CA whose server certificate the proxy presents;
    // the test CA's when null.
    const TestCA* ca = nullptr;
  };

  explicit TestProxy(Options options);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  uint16_t Port() const;
  // "http://", "https://" or "socks5://127.0.0.1:<port>" (no user info).
  std::string URL() const;
  // The "host:port" targets of the tunnels opened so far.
  std::vector<std::string> Targets() const;
  // Tunnel requests refused for bad or missing credentials.
  int Refused() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testsupport
