/*
 * Builds what a client sends to an HTTP or SOCKS5 proxy and judges what comes back, without
 * touching a socket. For CONNECT, the caller sends the request text, feeds the answer in one byte
 * at a time until the head is complete, and only then asks for the verdict. For SOCKS5, each step
 * returns the next bytes to send and records the state and the exact size of the next answer. The
 * caller therefore alternates between writing, reading that many bytes and feeding them back until
 * the state is done.
 */
#include "corvane/tunnel/proxy_replies.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/base64.h"

namespace corvane::tunnel {

using core::Error;

core::Result<bool> ConnectReply::Feed(char c) {
  // The size is checked before the append, so 16384 bytes are accepted and the next one is
  // refused, which bounds head_ however long the proxy keeps sending.
  if (head_.size() >= kMaxHead) return Error::New("proxyconnect tcp: answer to CONNECT too long");
  head_.push_back(c);
  return head_.size() >= 4 && head_.compare(head_.size() - 4, 4, "\r\n\r\n") == 0;
}

Error ConnectReply::Verdict() const {
  // "HTTP/1.1 200 Connection established"; any 2xx opens the tunnel.
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const size_t sp = head_.find(' ');
  // In "HTTP/1.1 200 OK" the space is at index 8, the digits at 9 to 11, and index 12 must be a
  // space, a CR or the end, so "2000" does not pass as a 2xx. The test of sp + 4 against the size
  // keeps the three digit reads in range.
  const bool open = head_.compare(0, 5, "HTTP/") == 0 && sp != std::string::npos && sp + 4 <= head_.size() &&
                    head_[sp + 1] == '2' && digit(head_[sp + 2]) && digit(head_[sp + 3]) &&
                    (sp + 4 == head_.size() || head_[sp + 4] == ' ' || head_[sp + 4] == '\r');
  if (open) return Error();
  // Without a CR, find returns npos and the minimum becomes 200, so the cut also holds for a head
  // with no line end.
  std::string line = head_.substr(0, std::min<size_t>(head_.find('\r'), 200));
  // The line goes into error texts and logs: only printable ASCII.
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  return Error::New("proxy CONNECT refused: " + line);
}

std::string ConnectRequest(const std::string& target, const ProxyURL& proxy) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.has_credentials) {
    req += "Proxy-Authorization: Basic " + core::Base64Encode(proxy.user + ":" + proxy.password) + "\r\n";
  }
  return req + "\r\n";
}

Socks5Handshake::Socks5Handshake(std::string host, uint16_t port, const ProxyURL& proxy)
    : host_(std::move(host)),
      port_(port),
      with_auth_(proxy.has_credentials),
      user_(proxy.user),
      password_(proxy.password) {}

core::Result<std::string> Socks5Handshake::Start() {
  // Each length goes out as a single byte in the credentials message, so a longer value would be
  // cut to its low 8 bits and break the framing.
  if (with_auth_ && (user_.size() > 255 || password_.size() > 255)) return Error::New("socks5: credentials too long");
  state_ = State::kMethod;
  need_ = 2;
  // The greeting is the version, the number of methods and the methods: 0 is no authentication, 2
  // is user name and password. The explicit lengths keep the zero bytes, at which a plain C string
  // would end.
  return with_auth_ ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
}

core::Result<std::string> Socks5Handshake::connectRequest() {
  std::string req("\x05\x01\x00", 3);
  in_addr v4;
  in6_addr v6;
  // inet_pton writes the address in network byte order, which is the order SOCKS5 wants, so the
  // raw bytes are appended unchanged.
  if (::inet_pton(AF_INET, host_.c_str(), &v4) == 1) {
    req.push_back(1);
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (::inet_pton(AF_INET6, host_.c_str(), &v6) == 1) {
    req.push_back(4);
    req.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    // The proxy resolves the name.
    if (host_.empty() || host_.size() > 255) return Error::New("socks5: host name too long");
    req.push_back(3);
    req.push_back(static_cast<char>(host_.size()));
    req += host_;
  }
  // High byte first: port 443 goes out as 0x01 0xBB.
  req.push_back(static_cast<char>(port_ >> 8));
  req.push_back(static_cast<char>(port_ & 0xff));
  state_ = State::kReplyHead;
  need_ = 4;
  return req;
}

core::Result<std::string> Socks5Handshake::Feed(const uint8_t* data, size_t n) {
  // Besides enforcing the protocol, this makes the fixed indexes below valid: need_ is 2 for the
  // method and credentials answers and 4 for the reply head.
  if (n != need_ || state_ == State::kDone) return Error::New("socks5: unexpected answer length");
  switch (state_) {
    case State::kMethod:
      if (data[0] != 5) return Error::New("socks5: bad server version");
      // Method 2 counts only if it was offered; otherwise control falls to the next check, where
      // any value but 0 is an error.
      if (data[1] == 2 && with_auth_) {
        std::string a(1, '\x01');
        a.push_back(static_cast<char>(user_.size()));
        a += user_;
        a.push_back(static_cast<char>(password_.size()));
        a += password_;
        state_ = State::kAuth;
        need_ = 2;
        return a;
      }
      if (data[1] != 0) return Error::New("socks5: no acceptable authentication method");
      return connectRequest();
    case State::kAuth:
      if (data[1] != 0) return Error::New("socks5: authentication refused");
      return connectRequest();
    case State::kReplyHead:
      if (data[0] != 5) return Error::New("socks5: bad server version");
      if (data[1] != 0) return Error::Format("socks5: connect refused with code {}", data[1]);
      switch (data[3]) {
        case 1:
          need_ = 4 + 2;  // IPv4 address and the bound port
          state_ = State::kReplyRest;
          break;
        case 4:
          need_ = 16 + 2;
          state_ = State::kReplyRest;
          break;
        case 3:
          need_ = 1;
          state_ = State::kReplyNameLength;
          break;
        default:
          return Error::New("socks5: bad address type");
      }
      return std::string();
    case State::kReplyNameLength:
      // The name is followed by a two-byte port, so a length of 13 asks for 15 bytes, and the
      // largest request is 255 + 2 = 257.
      need_ = size_t{data[0]} + 2;
      state_ = State::kReplyRest;
      return std::string();
    case State::kReplyRest:
      need_ = 0;
      state_ = State::kDone;
      return std::string();
    case State::kDone:
      break;
  }
  return Error::New("socks5: unexpected answer");
}

}  // namespace corvane::tunnel
