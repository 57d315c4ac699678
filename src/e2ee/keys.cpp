#include "e2ee/keys.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <signal/curve.h>
#include <signal/signal_protocol.h>

#include "core/clock.h"
#include "e2ee/signal_provider.h"

namespace corvane::e2ee {

using core::Error;
using core::Result;

Key32 DerivePublicKey(const Key32& priv) {
  Key32 pub{};
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  size_t len = pub.size();
  // Only allocation can fail here; treat it like any other out-of-memory.
  if (pkey == nullptr || EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) != 1 || len != pub.size()) {
    std::abort();
  }
  EVP_PKEY_free(pkey);
  return pub;
}

PreKey ClonePreKey(const PreKey& k) {
  PreKey out;
  out.key_pair = KeyPair::FromPrivate(k.key_pair.priv);
  out.key_id = k.key_id;
  if (k.signature) {
    Signature64 sig;
    std::memcpy(sig.data(), k.signature->data(), sig.size());
    out.signature = sig;
  }
  return out;
}

std::array<uint8_t, 33> SerializePublicKey(const Key32& pub) {
  std::array<uint8_t, 33> out{};
  out[0] = kDjbKeyType;
  std::memcpy(out.data() + 1, pub.data(), pub.size());
  return out;
}

namespace {

// The crypto provider libsignal needs for its context. Signing only draws
// random bytes; the digest and MAC functions are there because the library
// requires a complete provider.
int providerRandom(uint8_t* data, size_t len, void*) {
  core::RandomFill(data, len);
  return 0;
}

int providerHmacInit(void** ctx, const uint8_t* key, size_t key_len, void*) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return SG_ERR_UNKNOWN;
  EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  if (mctx == nullptr) return SG_ERR_NOMEM;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(mctx, key, key_len, params) != 1) {
    EVP_MAC_CTX_free(mctx);
    return SG_ERR_UNKNOWN;
  }
  *ctx = mctx;
  return 0;
}

int providerHmacUpdate(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
}

int providerHmacFinal(void* ctx, signal_buffer** output, void*) {
  uint8_t md[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx), md, &len, sizeof md) != 1) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(md, len);
  return *output ? 0 : SG_ERR_NOMEM;
}

void providerHmacCleanup(void* ctx, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx)); }

int providerShaInit(void** ctx, void*) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return SG_ERR_NOMEM;
  if (EVP_DigestInit_ex(md, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return SG_ERR_UNKNOWN;
  }
  *ctx = md;
  return 0;
}

int providerShaUpdate(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
}

int providerShaFinal(void* ctx, signal_buffer** output, void*) {
  auto* md = static_cast<EVP_MD_CTX*>(ctx);
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(md, out, &len) != 1) return SG_ERR_UNKNOWN;
  // The library reuses the context after final.
  if (EVP_DigestInit_ex(md, EVP_sha512(), nullptr) != 1) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(out, len);
  return *output ? 0 : SG_ERR_NOMEM;
}

void providerShaCleanup(void* ctx, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

// Session ciphers do not run through libsignal in this layer.
int providerCipherUnsupported(signal_buffer**, int, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*,
                              size_t, void*) {
  return SG_ERR_UNKNOWN;
}

std::recursive_mutex& signalLock() {
  static std::recursive_mutex mu;
  return mu;
}

void lockSignal(void*) { signalLock().lock(); }
void unlockSignal(void*) { signalLock().unlock(); }

// The process-wide libsignal context, created on first use.
signal_context* signalContext() {
  static signal_context* ctx = [] {
    signal_context* c = nullptr;
    if (signal_context_create(&c, nullptr) != 0) std::abort();
    static signal_crypto_provider provider = {
        providerRandom,     providerHmacInit,  providerHmacUpdate, providerHmacFinal,
        providerHmacCleanup, providerShaInit,  providerShaUpdate,  providerShaFinal,
        providerShaCleanup, providerCipherUnsupported, providerCipherUnsupported, nullptr};
    if (signal_context_set_crypto_provider(c, &provider) != 0) std::abort();
    if (signal_context_set_locking_functions(c, lockSignal, unlockSignal) != 0) std::abort();
    return c;
  }();
  return ctx;
}

// libsignal takes private keys as they are; clamp like X25519 so that its
// public key matches the derived one.
Key32 clamp(Key32 k) {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

}  // namespace

Result<Signature64> SignXEdDSA(const Key32& priv, std::span<const uint8_t> message) {
  signal_context* ctx = signalContext();
  Key32 clamped = clamp(priv);
  ec_private_key* key = nullptr;
  int rc = curve_decode_private_point(&key, clamped.data(), clamped.size(), ctx);
  OPENSSL_cleanse(clamped.data(), clamped.size());
  if (rc != 0) return Error::Format("xeddsa: import private key failed ({})", rc);
  signal_buffer* sig = nullptr;
  rc = curve_calculate_signature(ctx, &sig, key, message.data(), message.size());
  SIGNAL_UNREF(key);
  if (rc != 0 || sig == nullptr) {
    if (sig) signal_buffer_free(sig);
    return Error::Format("xeddsa: signing failed ({})", rc);
  }
  Signature64 out{};
  bool ok = signal_buffer_len(sig) == out.size();
  if (ok) std::memcpy(out.data(), signal_buffer_data(sig), out.size());
  signal_buffer_free(sig);
  if (!ok) return Error::New("xeddsa: unexpected signature length");
  return out;
}

bool VerifyXEdDSA(const Key32& pub, std::span<const uint8_t> message, const Signature64& sig) {
  auto serialized = SerializePublicKey(pub);
  ec_public_key* key = nullptr;
  if (curve_decode_point(&key, serialized.data(), serialized.size(), signalContext()) != 0) return false;
  int rc = curve_verify_signature(key, message.data(), message.size(), sig.data(), sig.size());
  SIGNAL_UNREF(key);
  return rc == 1;
}

Result<PreKey> NewSignedPreKey(const KeyPair& identity, uint32_t key_id) {
  Key32 priv{};
  core::RandomFill(priv.data(), priv.size());
  PreKey k;
  k.key_pair = KeyPair::FromPrivate(clamp(priv));
  k.key_id = key_id;
  auto serialized = SerializePublicKey(k.key_pair.pub);
  auto sig = SignXEdDSA(identity.priv, serialized);
  if (!sig.ok()) return sig.error();
  k.signature = *sig;
  return k;
}

Result<core::Bytes> ProviderSha512(std::span<const uint8_t> data) {
  void* ctx = nullptr;
  if (providerShaInit(&ctx, nullptr) != 0) return Error::New("sha512 init failed");
  signal_buffer* out = nullptr;
  int rc = providerShaUpdate(ctx, data.data(), data.size(), nullptr);
  if (rc == 0) rc = providerShaFinal(ctx, &out, nullptr);
  providerShaCleanup(ctx, nullptr);
  if (rc != 0) return Error::New("sha512 failed");
  core::Bytes result(signal_buffer_data(out), signal_buffer_data(out) + signal_buffer_len(out));
  signal_buffer_free(out);
  return result;
}

Result<core::Bytes> ProviderHmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  void* ctx = nullptr;
  if (providerHmacInit(&ctx, key.data(), key.size(), nullptr) != 0) return Error::New("hmac init failed");
  signal_buffer* out = nullptr;
  int rc = providerHmacUpdate(ctx, data.data(), data.size(), nullptr);
  if (rc == 0) rc = providerHmacFinal(ctx, &out, nullptr);
  providerHmacCleanup(ctx, nullptr);
  if (rc != 0) return Error::New("hmac failed");
  core::Bytes result(signal_buffer_data(out), signal_buffer_data(out) + signal_buffer_len(out));
  signal_buffer_free(out);
  return result;
}

}  // namespace corvane::e2ee
