// The client's side of the proxy handshakes as pure state machines: what
// to send, how many answer bytes to read next, and what the answer means.
// The dial (tunnel.cpp) moves the bytes; the fuzz targets feed the same
// machines with arbitrary answers.
//
// Thread-safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "corvane/tunnel/proxy_url.h"

namespace corvane::tunnel {

// The answer to "CONNECT host:port", read byte by byte up to its blank
// line so that nothing of the tunnelled stream is consumed.
class ConnectReply {
 public:
  // A CONNECT answer's head is a status line and a few headers.
  static constexpr size_t kMaxHead = 16 * 1024;

  // Takes the next byte of the answer. True once the head is complete;
  // an error when it grows past kMaxHead.
  core::Result<bool> Feed(char c);
  // After completion: no error when the tunnel is open (a 2xx status),
  // else "proxy CONNECT refused: " and the status line (bounded).
  core::Error Verdict() const;

 private:
  std::string head_;
};

// The CONNECT request for `target` ("host:port", already checked), with
// Basic credentials when the proxy URL carries user information.
std::string ConnectRequest(const std::string& target, const ProxyURL& proxy);

// SOCKS5 (RFC 1928) CONNECT with the target's name or address, and RFC 1929
// credentials when the proxy URL carries user information.
class Socks5Handshake {
 public:
  Socks5Handshake(std::string host, uint16_t port, const ProxyURL& proxy);

  // The first bytes to send (the greeting); an error when the request
  // cannot be built (credentials or name too long).
  core::Result<std::string> Start();
  // How many answer bytes to read next; 0 once the tunnel is open.
  size_t Need() const { return need_; }
  // Takes exactly Need() bytes; returns what to send next (may be empty),
  // or an error when the proxy refused or answered out of protocol.
  core::Result<std::string> Feed(const uint8_t* data, size_t n);
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kMethod, kAuth, kReplyHead, kReplyNameLength, kReplyRest, kDone };
  core::Result<std::string> connectRequest();

  std::string host_;
  uint16_t port_;
  bool with_auth_;
  std::string user_, password_;
  State state_ = State::kMethod;
  size_t need_ = 2;
};

}  // namespace corvane::tunnel
