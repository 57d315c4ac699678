// The transport seam: a message websocket, and what authenticates the
// chat server on top of it.
//
// The library never dials by itself: the embedding program gives it a
// MessageDialer (the bridge's runs the web client's proxy tunnel, TLS and
// websocket upgrade). A MessageConn carries whole binary messages; a text
// message or a message above the dial's size bound is an error of Receive.
//
// ServerTrust holds the roots that certify the chat server's Noise key
// (DER SubjectPublicKeyInfo of each root key): no root, no connection.
//
// Thread-safety: one Send at a time and one Receive at a time (from
// different threads if need be); Close from any thread, and it ends a
// Receive or Send under way. A dialer is used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/context.h"
#include "core/result.h"

namespace corvane::e2ee::client {

using core::Bytes;

class MessageConn {
 public:
  virtual ~MessageConn() = default;
  // Sends one binary message; bounded by `ctx` (the caller gives it a
  // deadline).
  virtual core::Error Send(const core::Context& ctx, std::vector<uint8_t> message) = 0;
  // The next binary message; ends with the context's error when `ctx` ends
  // first (the connection is then unusable).
  virtual core::Result<Bytes> Receive(const core::Context& ctx) = 0;
  // Ends the connection; Send and Receive under way fail. Idempotent.
  virtual void Close() = 0;
};

using UpgradeHeaders = std::vector<std::pair<std::string, std::string>>;

class MessageDialer {
 public:
  virtual ~MessageDialer() = default;
  // Dials `url` (wss://...) through `proxy` ("" for none) with the upgrade
  // request `headers`; bounded by `ctx`. Messages above `max_message` bytes
  // are refused by Receive.
  virtual core::Result<std::unique_ptr<MessageConn>> Dial(const core::Context& ctx, const std::string& url,
                                                          const UpgradeHeaders& headers, const std::string& proxy,
                                                          size_t max_message) = 0;
};

struct ServerTrust {
  // DER-encoded SubjectPublicKeyInfo of each trusted root key (ECDSA P-256,
  // P-384 or RSA).
  std::vector<Bytes> roots;
};

}  // namespace corvane::e2ee::client
