// TLS sessions kept for resumption, per origin, as a browser keeps them.
//
// Chrome resumes the TLS session of an earlier connection to the same
// origin (a TLS 1.3 pre-shared key from a session ticket, or a TLS 1.2
// ticket), so its later hellos carry pre_shared_key and its later
// handshakes skip the certificate exchange. A client that never resumes
// looks unlike it and pays a full handshake every time. This cache holds
// the sessions a context's connections receive and offers them to the next
// connection with the same key:
//   - the key names the origin (host:port), the trust configuration
//     (TrustScope) and the ALPN list, so a session never crosses a change of
//     trust anchors nor moves between the h2 client and the HTTP/1.1-only
//     websocket dial (TlsSessionKey);
//   - each key keeps its two newest sessions; a TLS 1.3 session is offered
//     once (single use, as RFC 8446 Appendix C.4 asks of clients), a TLS 1.2
//     one until it expires;
//   - at most `max_keys` keys, the least recently used dropped first.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "core/error.h"

namespace corvane::httpclient {

// "host:port|trust|alpn,list": the key of an origin's sessions.
std::string TlsSessionKey(std::string_view host, uint16_t port, std::string_view trust_scope,
                          const std::vector<std::string>& alpn);

class TlsSessionCache : public std::enable_shared_from_this<TlsSessionCache> {
 public:
  static constexpr size_t kDefaultMaxKeys = 256;
  static constexpr size_t kSessionsPerKey = 2;

  // max_keys 0 keeps nothing (resumption off).
  static std::shared_ptr<TlsSessionCache> New(size_t max_keys = kDefaultMaxKeys);

  // Makes `ctx` hand the sessions its connections receive to the cache of
  // the connection (set by Prepare). Call once per context, before any
  // connection of it is created.
  static void Attach(SSL_CTX* ctx);

  // Before the handshake of `ssl`: the sessions it receives go to this
  // cache under `key`, and the newest usable session cached under `key` is
  // offered.
  core::Error Prepare(SSL* ssl, const std::string& key);

  // Keeps `session` under `key` (the newest first). Sessions that cannot be
  // resumed are dropped.
  void Put(const std::string& key, bssl::UniquePtr<SSL_SESSION> session);
  // The newest unexpired session under `key`, taken out when single use;
  // null when none.
  bssl::UniquePtr<SSL_SESSION> Take(const std::string& key);

  size_t Keys() const;
  size_t Sessions(const std::string& key) const;

 private:
  explicit TlsSessionCache(size_t max_keys) : max_keys_(max_keys) {}

  struct Entry {
    std::deque<bssl::UniquePtr<SSL_SESSION>> sessions;  // newest first
    std::list<std::string>::iterator lru;
  };

  const size_t max_keys_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::list<std::string> lru_;  // most recent first
};

}  // namespace corvane::httpclient
