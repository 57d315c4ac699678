// The chat server's side of Noise_XX_25519_AESGCM_SHA256 (Noise Protocol
// Framework, revision 34), written for the simulator on BoringSSL so that
// the server shares nothing with the client it checks.
//
//   XX:  -> e
//        <- e, ee, s, es
//        -> s, se
//
// The responder reads message 1, writes message 2 (its handshake hash is
// then the one the login proof signs), reads message 3 and splits into the
// two transport ciphers: it receives with the first and sends with the
// second. Any failure ends the handshake for good.
//
// Thread-safety: one thread at a time per object.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::metasim::noise {

using Key32 = std::array<uint8_t, 32>;

// The framework's CipherState with AESGCM: 96-bit nonce of four zero bytes
// and the 64-bit counter big-endian.
class Cipher {
 public:
  Cipher() = default;
  explicit Cipher(const Key32& k) : k_(k) {}
  ~Cipher();
  bool HasKey() const { return k_.has_value(); }
  uint64_t Nonce() const { return n_; }
  core::Result<std::string> Encrypt(std::string_view ad, std::string_view plaintext);
  core::Result<std::string> Decrypt(std::string_view ad, std::string_view ciphertext);

 private:
  std::optional<Key32> k_;
  uint64_t n_ = 0;
};

struct Transport {
  Cipher receive;  // the initiator's sending cipher
  Cipher send;
};

class Responder {
 public:
  // `static_priv`: the server's static key; `ephemeral_priv`: a fixed
  // ephemeral key (test vectors), else a fresh one from the system's secure
  // source.
  Responder(std::string_view prologue, const Key32& static_priv, std::optional<Key32> ephemeral_priv = std::nullopt);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Message 1 (-> e); its payload.
  core::Result<std::string> ReadMessage1(std::string_view message);
  // Message 2 (<- e, ee, s, es) carrying `payload`.
  core::Result<std::string> WriteMessage2(std::string_view payload);
  // Message 3 (-> s, se); its payload. The initiator's static key is then
  // RemoteStatic().
  core::Result<std::string> ReadMessage3(std::string_view message);
  // The transport ciphers, once message 3 was read.
  core::Result<Transport> Split();

  const std::string& HandshakeHash() const { return h_; }
  const Key32& RemoteStatic() const { return rs_; }
  const Key32& StaticPublic() const { return s_pub_; }

 private:
  void mixHash(std::string_view data);
  void mixKey(std::string_view ikm);
  core::Result<std::string> encryptAndHash(std::string_view plaintext);
  core::Result<std::string> decryptAndHash(std::string_view ciphertext);
  core::Error fail(std::string what);

  int step_ = 0;  // 0 read 1, 1 write 2, 2 read 3, 3 split, -1 failed
  std::string ck_, h_;
  Cipher c_;
  Key32 s_priv_{}, s_pub_{}, e_priv_{}, e_pub_{}, re_{}, rs_{};
  std::optional<Key32> fixed_e_;
};

// The X25519 public key of `priv`.
Key32 PublicOf(const Key32& priv);
// HKDF of the framework over HMAC-SHA256: two 32-byte outputs.
std::pair<std::string, std::string> Hkdf2(std::string_view chaining_key, std::string_view ikm);

}  // namespace corvane::metasim::noise
