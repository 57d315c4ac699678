// The crypto provider that libsignal-protocol-c runs on (OpenSSL EVP):
// random bytes, HMAC-SHA256, SHA-512 and AES in CBC (PKCS#5 padding) and
// CTR modes, and the library contexts built on it.
//
// Every buffer the provider fills with secret-derived bytes (MACs, digests,
// cipher output) is wiped before it is freed; the library receives its own
// copy in a signal_buffer.
//
// ProcessSignalContext serves the key helpers (XEdDSA signatures); each
// Signal session adapter makes its own context with NewSignalContext and
// its own lock, so that no process-wide lock is held across a store
// commit. The Provider* functions drive the provider through the same
// calls the library makes, so that tests can check it against published
// vectors.
//
// Thread-safety: the provider functions are pure; a context is used under
// the lock its locking functions take.
#pragma once

#include <memory>
#include <mutex>
#include <span>

#include <signal/signal_protocol.h>

#include "core/base64.h"
#include "core/result.h"
#include "e2ee/random_source.h"

namespace corvane::e2ee {

// The provider (static storage, valid for the life of the process).
const signal_crypto_provider& CryptoProvider();

struct SignalContextFree {
  void operator()(signal_context* c) const { signal_context_destroy(c); }
};
using SignalContextPtr = std::unique_ptr<signal_context, SignalContextFree>;

// A library context on CryptoProvider whose locking functions take `lock`
// (which must outlive the context). With `random`, the library's random
// bytes are read from it (it must outlive the context) instead of the
// system's secure source.
core::Result<SignalContextPtr> NewSignalContext(std::recursive_mutex* lock, RandomSource* random = nullptr);

// The process-wide context of the key helpers, created on first use.
signal_context* ProcessSignalContext();

core::Result<core::Bytes> ProviderSha512(std::span<const uint8_t> data);
core::Result<core::Bytes> ProviderHmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
// `cipher` is SG_CIPHER_AES_CBC_PKCS5 or SG_CIPHER_AES_CTR_NOPADDING.
core::Result<core::Bytes> ProviderEncrypt(int cipher, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                          std::span<const uint8_t> data);
core::Result<core::Bytes> ProviderDecrypt(int cipher, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                          std::span<const uint8_t> data);

}  // namespace corvane::e2ee
