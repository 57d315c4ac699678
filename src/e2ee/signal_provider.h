// The crypto provider that libsignal-protocol-c runs on (OpenSSL EVP),
// driven through the same init/update/final/cleanup calls the library
// makes. Exposed so that tests can check it against published vectors.
//
// Thread-safety: pure functions.
#pragma once

#include <span>

#include "core/base64.h"
#include "core/result.h"

namespace corvane::e2ee {

core::Result<core::Bytes> ProviderSha512(std::span<const uint8_t> data);
core::Result<core::Bytes> ProviderHmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

}  // namespace corvane::e2ee
