/*
 * Supplies libsignal with its cryptography through OpenSSL and builds the contexts that use it. A
 * table of callbacks covers randomness, HMAC-SHA256, SHA-512 and AES; NewSignalContext installs a
 * copy of it together with the locking and log functions. The Provider* functions at the end drive
 * the same callbacks directly, without a context, and turn their integer codes into Results. Hash
 * callbacks run in the order init, update, final, cleanup, with the OpenSSL state passed between
 * them as an opaque pointer.
 */
#include "e2ee/signal_provider.h"

#include <cstdlib>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/clock.h"
#include "e2ee/secure_wipe.h"
#include "e2ee/signal_log.h"

namespace corvane::e2ee {

using core::Error;
using core::Result;

namespace {

// The provider's data is the context's injected random source, or null.
int providerRandom(uint8_t* data, size_t len, void* user_data) {
  // Without an injected source the bytes come from core::RandomFill, whose path always reports
  // success.
  if (user_data == nullptr) {
    core::RandomFill(data, len);
    return 0;
  }
  // Read yields an error value, so a true result means failure.
  return static_cast<RandomSource*>(user_data)->Read(std::span<uint8_t>(data, len)) ? SG_ERR_UNKNOWN : 0;
}

// On success the caller owns the context in `*ctx` and must pass it to providerHmacCleanup; on
// failure it is freed here and `*ctx` stays untouched.
int providerHmacInit(void** ctx, const uint8_t* key, size_t key_len, void*) {
  HMAC_CTX* mctx = HMAC_CTX_new();
  if (mctx == nullptr) return SG_ERR_NOMEM;
  if (HMAC_Init_ex(mctx, key, key_len, EVP_sha256(), nullptr) != 1) {
    HMAC_CTX_free(mctx);
    return SG_ERR_UNKNOWN;
  }
  *ctx = mctx;
  return 0;
}

int providerHmacUpdate(void* ctx, const uint8_t* data, size_t len, void*) {
  return HMAC_Update(static_cast<HMAC_CTX*>(ctx), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
}

int providerHmacFinal(void* ctx, signal_buffer** output, void*) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC_Final(static_cast<HMAC_CTX*>(ctx), md, &len) != 1) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(md, len);
  // Runs after signal_buffer_create has copied the digest and before the null check, so the stack
  // copy is wiped even when that allocation fails.
  SecureWipe(md, sizeof md);  // chain and message keys are HMAC outputs
  return *output ? 0 : SG_ERR_NOMEM;
}

void providerHmacCleanup(void* ctx, void*) { HMAC_CTX_free(static_cast<HMAC_CTX*>(ctx)); }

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

// Leaves the context ready for a new message, so further update and final calls may follow without
// another init; only providerShaCleanup frees it.
int providerShaFinal(void* ctx, signal_buffer** output, void*) {
  auto* md = static_cast<EVP_MD_CTX*>(ctx);
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(md, out, &len) != 1) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(out, len);
  SecureWipe(out, sizeof out);  // XEdDSA hashes the private key
  // The library reuses the context after final.
  if (EVP_DigestInit_ex(md, EVP_sha512(), nullptr) != 1) return SG_ERR_UNKNOWN;
  return *output ? 0 : SG_ERR_NOMEM;
}

void providerShaCleanup(void* ctx, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

// Picks the AES variant from mode and key length in bytes: CBC with a 32-byte key gives
// AES-256-CBC. Null means an unsupported mode or length, which providerCipher reports as
// SG_ERR_INVAL.
const EVP_CIPHER* aesCipher(int cipher, size_t key_len) {
  const bool cbc = cipher == SG_CIPHER_AES_CBC_PKCS5;
  if (!cbc && cipher != SG_CIPHER_AES_CTR_NOPADDING) return nullptr;
  switch (key_len) {
    case 16:
      return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ctr();
    case 24:
      return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ctr();
    case 32:
      return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ctr();
    default:
      return nullptr;
  }
}

int providerCipher(bool encrypt, signal_buffer** output, int cipher, const uint8_t* key, size_t key_len,
                   const uint8_t* iv, size_t iv_len, const uint8_t* in, size_t in_len) {
  const EVP_CIPHER* evp = aesCipher(cipher, key_len);
  // Both modes take an IV of one AES block, 16 bytes.
  if (evp == nullptr || iv_len != 16) return SG_ERR_INVAL;
  // The library works on messages; anything near INT_MAX is not one.
  if (in_len > (1u << 30)) return SG_ERR_INVAL;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return SG_ERR_NOMEM;
  // CBC padding adds 1 to 16 bytes, so one spare block is enough: 20 bytes encrypt to 32, with 16
  // written by the update and 16 by the final call. CTR output is as long as its input.
  std::vector<uint8_t> out(in_len + 16);
  int n = 0;
  int fin = 0;
  // The chain stops at the first failure, so the final call uses `n` only after the update has set
  // it. In CBC decryption, bad padding shows up in that final call.
  const bool ok = EVP_CipherInit_ex(ctx, evp, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &n, in, static_cast<int>(in_len)) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + n, &fin) == 1;
  // Freed before the result is checked, so success and failure both release it.
  EVP_CIPHER_CTX_free(ctx);
  // Decrypted plaintext, or a partial result on failure.
  struct Wipe {
    std::vector<uint8_t>& out;
    // `wipe` is declared after `out` and so destroyed first, while the vector still holds its
    // bytes. It runs on both returns below, after signal_buffer_create has taken its copy.
    ~Wipe() { SecureWipe(out); }
  } wipe{out};
  if (!ok) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(out.data(), static_cast<size_t>(n + fin));
  return *output ? 0 : SG_ERR_NOMEM;
}

int providerEncrypt(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv,
                    size_t iv_len, const uint8_t* plaintext, size_t plaintext_len, void*) {
  return providerCipher(true, output, cipher, key, key_len, iv, iv_len, plaintext, plaintext_len);
}

int providerDecrypt(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv,
                    size_t iv_len, const uint8_t* ciphertext, size_t ciphertext_len, void*) {
  return providerCipher(false, output, cipher, key, key_len, iv, iv_len, ciphertext, ciphertext_len);
}

// Entries are positional and must follow the field order of signal_crypto_provider. The last one
// is the user data, null here, which selects core::RandomFill.
const signal_crypto_provider kProvider = {
    providerRandom,      providerHmacInit,  providerHmacUpdate, providerHmacFinal,
    providerHmacCleanup, providerShaInit,   providerShaUpdate,  providerShaFinal,
    providerShaCleanup,  providerEncrypt,   providerDecrypt,    nullptr};

// `m` is the user data given to signal_context_create. The mutex is recursive because the library
// may lock again on a thread that already holds it.
void lockMutex(void* m) { static_cast<std::recursive_mutex*>(m)->lock(); }
void unlockMutex(void* m) { static_cast<std::recursive_mutex*>(m)->unlock(); }

// Takes ownership of `out` on every path. A zero code with no buffer is an error too.
Result<core::Bytes> takeBuffer(int rc, signal_buffer* out, const char* what) {
  if (rc != 0 || out == nullptr) {
    // A callback can fail after setting its output, as providerShaFinal does when its
    // re-initialisation fails.
    if (out) signal_buffer_free(out);
    return Error::Format("signal provider: {} failed ({})", what, rc);
  }
  core::Bytes result(signal_buffer_data(out), signal_buffer_data(out) + signal_buffer_len(out));
  signal_buffer_bzero_free(out);
  return result;
}

}  // namespace

const signal_crypto_provider& CryptoProvider() { return kProvider; }

// `lock` must not be null, since the locking functions dereference it, and both `lock` and a given
// `random` must outlive the context, which keeps only their pointers.
Result<SignalContextPtr> NewSignalContext(std::recursive_mutex* lock, RandomSource* random) {
  signal_context* raw = nullptr;
  if (signal_context_create(&raw, lock) != 0) return Error::New("signal context: create failed");
  // Owned from here on, so the setup failure below also releases the context.
  SignalContextPtr ctx(raw);
  signal_crypto_provider provider = kProvider;  // the library keeps a copy
  provider.user_data = random;
  if (signal_context_set_crypto_provider(raw, &provider) != 0 ||
      signal_context_set_locking_functions(raw, lockMutex, unlockMutex) != 0 ||
      signal_context_set_log_function(raw, SignalLogFunction) != 0) {
    return Error::New("signal context: setup failed");
  }
  return ctx;
}

signal_context* ProcessSignalContext() {
  static std::recursive_mutex mu;
  // Initialised once, even when several threads make the first call together. release() gives up
  // ownership, so callers share the context and must not destroy it.
  static signal_context* ctx = [] {
    auto c = NewSignalContext(&mu);
    if (!c.ok()) std::abort();  // only allocation can fail
    return c->release();
  }();
  return ctx;
}

Result<core::Bytes> ProviderSha512(std::span<const uint8_t> data) {
  void* ctx = nullptr;
  if (providerShaInit(&ctx, nullptr) != 0) return Error::New("sha512 init failed");
  signal_buffer* out = nullptr;
  int rc = providerShaUpdate(ctx, data.data(), data.size(), nullptr);
  if (rc == 0) rc = providerShaFinal(ctx, &out, nullptr);
  // Cleanup runs whether or not the steps before it succeeded; takeBuffer then judges `rc`.
  providerShaCleanup(ctx, nullptr);
  return takeBuffer(rc, out, "sha512");
}

Result<core::Bytes> ProviderHmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  void* ctx = nullptr;
  if (providerHmacInit(&ctx, key.data(), key.size(), nullptr) != 0) return Error::New("hmac init failed");
  signal_buffer* out = nullptr;
  int rc = providerHmacUpdate(ctx, data.data(), data.size(), nullptr);
  // Skipped after a failed update, leaving `out` null for takeBuffer.
  if (rc == 0) rc = providerHmacFinal(ctx, &out, nullptr);
  providerHmacCleanup(ctx, nullptr);
  return takeBuffer(rc, out, "hmac");
}

// `cipher` is one of the library's SG_CIPHER constants; an unsupported mode, key length or IV
// length comes back as an error Result.
Result<core::Bytes> ProviderEncrypt(int cipher, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                    std::span<const uint8_t> data) {
  signal_buffer* out = nullptr;
  int rc = providerEncrypt(&out, cipher, key.data(), key.size(), iv.data(), iv.size(), data.data(), data.size(),
                           nullptr);
  return takeBuffer(rc, out, "encrypt");
}

// CBC input must be a non-empty multiple of 16 bytes: 20 bytes fail, 32 can succeed. CTR accepts
// other lengths, and neither mode authenticates the data.
Result<core::Bytes> ProviderDecrypt(int cipher, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                    std::span<const uint8_t> data) {
  signal_buffer* out = nullptr;
  int rc = providerDecrypt(&out, cipher, key.data(), key.size(), iv.data(), iv.size(), data.data(), data.size(),
                           nullptr);
  return takeBuffer(rc, out, "decrypt");
}

}  // namespace corvane::e2ee
