#include "corvane/httpclient/tls_session_cache.h"

#include <ctime>

namespace corvane::httpclient {

namespace {

// What a connection remembers for the sessions it will receive.
struct Slot {
  std::weak_ptr<TlsSessionCache> cache;
  std::string key;
};

void freeSlot(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Slot*>(ptr); }

int slotIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSlot);
  return index;
}

// BoringSSL calls this for every session a client connection receives (for
// TLS 1.3, each NewSessionTicket after the handshake). Returning 1 takes
// the reference.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<Slot*>(SSL_get_ex_data(ssl, slotIndex()));
  if (!slot) return 0;
  auto cache = slot->cache.lock();
  if (!cache) return 0;
  cache->Put(slot->key, bssl::UniquePtr<SSL_SESSION>(session));
  return 1;
}

bool expired(const SSL_SESSION* s, uint64_t now) {
  return SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s) <= now;
}

}  // namespace

std::string TlsSessionKey(std::string_view host, uint16_t port, std::string_view trust_scope,
                          const std::vector<std::string>& alpn) {
  std::string key;
  if (host.find(':') != std::string_view::npos) {
    key = "[" + std::string(host) + "]";
  } else {
    key = std::string(host);
  }
  key += ":" + std::to_string(port) + "|" + std::string(trust_scope) + "|";
  for (size_t i = 0; i < alpn.size(); ++i) key += (i ? "," : "") + alpn[i];
  return key;
}

std::shared_ptr<TlsSessionCache> TlsSessionCache::New(size_t max_keys) {
  return std::shared_ptr<TlsSessionCache>(new TlsSessionCache(max_keys));
}

void TlsSessionCache::Attach(SSL_CTX* ctx) {
  // Client sessions go only to the callback; the library's own cache would
  // keep them by session id, which a client never looks up.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(ctx, onNewSession);
}

core::Error TlsSessionCache::Prepare(SSL* ssl, const std::string& key) {
  if (!ssl) return core::Error::New("tls session cache: no SSL connection");
  auto* old = static_cast<Slot*>(SSL_get_ex_data(ssl, slotIndex()));
  auto* slot = new Slot{weak_from_this(), key};
  if (SSL_set_ex_data(ssl, slotIndex(), slot) != 1) {
    delete slot;
    return core::Error::New("tls session cache: cannot attach to the connection");
  }
  delete old;
  if (auto session = Take(key)) {
    if (SSL_set_session(ssl, session.get()) != 1) return core::Error::New("tls session cache: session refused");
  }
  return core::Error();
}

void TlsSessionCache::Put(const std::string& key, bssl::UniquePtr<SSL_SESSION> session) {
  if (max_keys_ == 0 || !session || !SSL_SESSION_is_resumable(session.get())) return;
  std::vector<bssl::UniquePtr<SSL_SESSION>> dropped;  // freed outside the lock
  std::lock_guard lk(mu_);
  auto [it, added] = entries_.try_emplace(key);
  Entry& e = it->second;
  if (added) {
    lru_.push_front(key);
  } else {
    lru_.splice(lru_.begin(), lru_, e.lru);
  }
  e.lru = lru_.begin();
  e.sessions.push_front(std::move(session));
  while (e.sessions.size() > kSessionsPerKey) {
    dropped.push_back(std::move(e.sessions.back()));
    e.sessions.pop_back();
  }
  while (entries_.size() > max_keys_) {
    auto victim = entries_.find(lru_.back());
    for (auto& s : victim->second.sessions) dropped.push_back(std::move(s));
    entries_.erase(victim);
    lru_.pop_back();
  }
}

bssl::UniquePtr<SSL_SESSION> TlsSessionCache::Take(const std::string& key) {
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  Entry& e = it->second;
  bssl::UniquePtr<SSL_SESSION> out;
  while (!e.sessions.empty() && !out) {
    SSL_SESSION* front = e.sessions.front().get();
    if (expired(front, now)) {
      e.sessions.pop_front();
      continue;
    }
    if (SSL_SESSION_should_be_single_use(front)) {
      out = std::move(e.sessions.front());
      e.sessions.pop_front();
    } else {
      SSL_SESSION_up_ref(front);
      out.reset(front);
    }
  }
  if (e.sessions.empty()) {
    lru_.erase(e.lru);
    entries_.erase(it);
  } else {
    lru_.splice(lru_.begin(), lru_, e.lru);
  }
  return out;
}

size_t TlsSessionCache::Keys() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

size_t TlsSessionCache::Sessions(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.sessions.size();
}

}  // namespace corvane::httpclient
