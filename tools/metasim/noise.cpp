/*
 * Runs the responder's half of the Noise XX handshake as a strict sequence: each step checks step_
 * first and moves it on only on success. Bytes read or written go into the running hash h_, and
 * Diffie-Hellman results go through mixKey, which renews the chaining key ck_ and the cipher c_.
 * Split turns the last chaining key into the two transport ciphers. Fields must be mixed in
 * exactly the order the initiator uses, or the next decryption fails on one side.
 */
#include "metasim/noise.h"

#include <algorithm>

#include <openssl/aead.h>
#include <openssl/curve25519.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace corvane::metasim::noise {

using core::Error;
using core::Result;

namespace {

constexpr std::string_view kProtocolName = "Noise_XX_25519_AESGCM_SHA256";
constexpr size_t kTag = 16;
constexpr size_t kMaxMessage = 65535;

std::string view(const Key32& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

std::string hmac(std::string_view key, std::string_view data) {
  uint8_t out[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), key.size(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), out, &len);
  std::string r(reinterpret_cast<char*>(out), len);
  OPENSSL_cleanse(out, sizeof out);
  return r;
}

std::string sha256(std::string_view data) {
  uint8_t out[32];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), 32);
}

Result<std::string> dh(const Key32& priv, const Key32& pub) {
  uint8_t out[32];
  // BoringSSL refuses a low-order point (an all-zero result).
  if (X25519(out, priv.data(), pub.data()) != 1) return Error::New("noise: low-order public key");
  std::string r(reinterpret_cast<char*>(out), 32);
  OPENSSL_cleanse(out, sizeof out);
  return r;
}

// The input must hold at least 32 bytes, since copy_n checks nothing. Callers pass a 32-byte
// slice, an HKDF output or a decrypted 48-byte field.
Key32 keyOf(std::string_view s) {
  Key32 k{};
  std::copy_n(s.begin(), 32, k.begin());
  return k;
}

}  // namespace

Key32 PublicOf(const Key32& priv) {
  Key32 pub{};
  X25519_public_from_private(pub.data(), priv.data());
  return pub;
}

// Each output is one HMAC under the temporary key: the first over the byte 1, the second over the
// first output followed by the byte 2. An empty ikm is valid, and Split uses one.
std::pair<std::string, std::string> Hkdf2(std::string_view chaining_key, std::string_view ikm) {
  std::string temp = hmac(chaining_key, ikm);
  std::string out1 = hmac(temp, std::string(1, '\x01'));
  std::string out2 = hmac(temp, out1 + '\x02');
  OPENSSL_cleanse(temp.data(), temp.size());
  return {out1, out2};
}

// ---- Cipher ----------------------------------------------------------------

Cipher::~Cipher() {
  if (k_) OPENSSL_cleanse(k_->data(), k_->size());
}

static Result<std::string> aead(const Key32& k, uint64_t n, std::string_view ad, std::string_view in, bool seal) {
  EVP_AEAD_CTX ctx;
  if (!EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_256_gcm(), k.data(), k.size(), kTag, nullptr)) {
    return Error::New("noise: cipher init");
  }
  uint8_t nonce[12] = {0};
  // The counter fills bytes 4 to 11, high byte first: n = 258 gives ten zero bytes and then 01 02.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  // Sealing adds 16 bytes and opening removes 16, so this room is enough for both and the resize
  // below trims it. A 32-byte key seals to 48 bytes.
  std::string out(in.size() + kTag, '\0');
  size_t len = 0;
  const auto* adp = reinterpret_cast<const uint8_t*>(ad.data());
  const auto* inp = reinterpret_cast<const uint8_t*>(in.data());
  auto* outp = reinterpret_cast<uint8_t*>(out.data());
  int ok = seal ? EVP_AEAD_CTX_seal(&ctx, outp, &len, out.size(), nonce, 12, inp, in.size(), adp, ad.size())
                : EVP_AEAD_CTX_open(&ctx, outp, &len, out.size(), nonce, 12, inp, in.size(), adp, ad.size());
  EVP_AEAD_CTX_cleanup(&ctx);
  if (!ok) return Error::New(seal ? "noise: encryption failed" : "noise: decryption failed");
  out.resize(len);
  return out;
}

Result<std::string> Cipher::Encrypt(std::string_view ad, std::string_view plaintext) {
  // Until mixKey has run once there is no key, and text passes through unchanged without using up
  // a nonce.
  if (!k_) return std::string(plaintext);
  // 2^64-1 is reserved by the framework.
  if (n_ == UINT64_MAX) return Error::New("noise: nonce exhausted");
  auto out = aead(*k_, n_, ad, plaintext, true);
  if (out.ok()) ++n_;
  return out;
}

Result<std::string> Cipher::Decrypt(std::string_view ad, std::string_view ciphertext) {
  if (!k_) return std::string(ciphertext);
  if (n_ == UINT64_MAX) return Error::New("noise: nonce exhausted");
  if (ciphertext.size() < kTag) return Error::New("noise: message too short");
  auto out = aead(*k_, n_, ad, ciphertext, false);
  // A message that fails to decrypt leaves the counter alone, so the next genuine one still opens.
  if (out.ok()) ++n_;
  return out;
}

// ---- Responder ----------------------------------------------------------------

Responder::Responder(std::string_view prologue, const Key32& static_priv, std::optional<Key32> ephemeral_priv)
    : s_priv_(static_priv), s_pub_(PublicOf(static_priv)), fixed_e_(ephemeral_priv) {
  // A name of at most 32 bytes is used as h, zero-padded.
  h_ = std::string(kProtocolName);
  h_.resize(32, '\0');
  // The prologue is mixed in even when empty. The initiator must use the same bytes, or the static
  // key in message 2 will not decrypt on its side.
  ck_ = h_;
  mixHash(prologue);
}

Responder::~Responder() {
  OPENSSL_cleanse(s_priv_.data(), 32);
  OPENSSL_cleanse(e_priv_.data(), 32);
  OPENSSL_cleanse(ck_.data(), ck_.size());
  if (fixed_e_) OPENSSL_cleanse(fixed_e_->data(), 32);
}

void Responder::mixHash(std::string_view data) { h_ = sha256(h_ + std::string(data)); }

void Responder::mixKey(std::string_view ikm) {
  auto [ck, k] = Hkdf2(ck_, ikm);
  OPENSSL_cleanse(ck_.data(), ck_.size());
  ck_ = std::move(ck);
  // A new Cipher starts again at nonce 0, as the initiator's does after the same step.
  c_ = Cipher(keyOf(k));
  OPENSSL_cleanse(k.data(), k.size());
}

Result<std::string> Responder::encryptAndHash(std::string_view plaintext) {
  auto c = c_.Encrypt(h_, plaintext);
  if (!c.ok()) return c.error();
  // The hash takes in the ciphertext only after encryption, because h_ as it stood before is the
  // associated data. decryptAndHash keeps the same order.
  mixHash(*c);
  return c;
}

Result<std::string> Responder::decryptAndHash(std::string_view ciphertext) {
  auto p = c_.Decrypt(h_, ciphertext);
  if (!p.ok()) return p.error();
  mixHash(ciphertext);
  return p;
}

// No step expects -1, so each later handshake call fails as out of turn.
Error Responder::fail(std::string what) {
  step_ = -1;
  return Error::New("noise: " + what);
}

Result<std::string> Responder::ReadMessage1(std::string_view m) {
  if (step_ != 0) return fail("message 1 out of turn");
  if (m.size() < 32 || m.size() > kMaxMessage) return fail("message 1 has " + std::to_string(m.size()) + " bytes");
  re_ = keyOf(m.substr(0, 32));
  mixHash(m.substr(0, 32));
  // No key exists yet, so this payload arrives in the clear and is only hashed.
  auto p = decryptAndHash(m.substr(32));
  if (!p.ok()) return fail("message 1 payload");
  step_ = 1;
  return p;
}

Result<std::string> Responder::WriteMessage2(std::string_view payload) {
  if (step_ != 1) return fail("message 2 out of turn");
  if (fixed_e_) {
    e_priv_ = *fixed_e_;
  } else {
    RAND_bytes(e_priv_.data(), 32);
  }
  e_pub_ = PublicOf(e_priv_);
  std::string out = view(e_pub_);
  mixHash(out);
  auto ee = dh(e_priv_, re_);
  if (!ee.ok()) return fail("ee: low-order key");
  mixKey(*ee);
  auto s = encryptAndHash(view(s_pub_));
  if (!s.ok()) return fail("s");
  out += *s;
  auto es = dh(s_priv_, re_);
  if (!es.ok()) return fail("es: low-order key");
  mixKey(*es);
  auto p = encryptAndHash(payload);
  if (!p.ok()) return fail("message 2 payload");
  out += *p;
  if (out.size() > kMaxMessage) return fail("message 2 too large");
  step_ = 2;
  return out;
}

Result<std::string> Responder::ReadMessage3(std::string_view m) {
  if (step_ != 2) return fail("message 3 out of turn");
  // The first 48 bytes are the 32-byte static key and its tag. An empty payload still has a
  // 16-byte tag, so the shortest message has 64 bytes.
  if (m.size() < 48 + kTag || m.size() > kMaxMessage) return fail("message 3 has " + std::to_string(m.size()) + " bytes");
  auto s = decryptAndHash(m.substr(0, 48));
  if (!s.ok()) return fail("message 3 static key does not decrypt");
  rs_ = keyOf(*s);
  auto se = dh(e_priv_, rs_);
  if (!se.ok()) return fail("se: low-order key");
  mixKey(*se);
  auto p = decryptAndHash(m.substr(48));
  if (!p.ok()) return fail("message 3 payload does not decrypt");
  step_ = 3;
  return p;
}

Result<Transport> Responder::Split() {
  if (step_ != 3) return fail("split before the handshake ended");
  auto [k1, k2] = Hkdf2(ck_, "");
  Transport t{Cipher(keyOf(k1)), Cipher(keyOf(k2))};
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  // Step 4 makes a second Split fail, so the same keys are not handed out again with their nonces
  // back at 0.
  step_ = 4;
  return t;
}

}  // namespace corvane::metasim::noise
