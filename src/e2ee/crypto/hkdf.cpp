/*
 * Derives keys with BoringSSL's HKDF over SHA-256: extract condenses the input to a 32-byte key,
 * and expand stretches that to the wanted length. The span form of Hkdf chains the two, and the
 * length form allocates a wiping buffer and calls the span form. Where a caller's buffer is given,
 * an error zeroes it, so no partial or stale bytes can be taken for a key.
 */
#include "e2ee/crypto/hkdf.h"

#include <openssl/digest.h>
#include <openssl/hkdf.h>

#include <cstdlib>

namespace corvane::e2ee::crypto {

const core::Error& ErrHkdfOutputTooLong() {
  static const core::Error& e = core::Error::Sentinel("hkdf: output longer than 8160 bytes");
  return e;
}

SecretArray<32> HkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  SecretArray<32> prk;
  size_t len = 0;
  // Extraction is one HMAC: it cannot fail for SHA-256 short of memory.
  if (HKDF_extract(prk.data(), &len, EVP_sha256(), ikm.data(), ikm.size(), salt.data(), salt.size()) != 1 ||
      len != prk.size()) {
    std::abort();
  }
  return prk;
}

core::Error HkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info, std::span<uint8_t> out) {
  if (out.size() > kHkdfMaxOutput) {
    Wipe(out);
    return ErrHkdfOutputTooLong();
  }
  // Asking for no bytes succeeds without calling the library.
  if (out.empty()) return core::Error();
  if (HKDF_expand(out.data(), out.size(), EVP_sha256(), prk.data(), prk.size(), info.data(), info.size()) != 1) {
    Wipe(out);
    return core::Error::New("hkdf: expansion failed");
  }
  return core::Error();
}

core::Error Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                 std::span<uint8_t> out) {
  // Tested before extraction, so a refused request derives no intermediate key.
  if (out.size() > kHkdfMaxOutput) {
    Wipe(out);
    return ErrHkdfOutputTooLong();
  }
  SecretArray<32> prk = HkdfExtract(salt, ikm);
  return HkdfExpand(prk.span(), info, out);
}

core::Result<SecretBytes> Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                               std::span<const uint8_t> info, size_t length) {
  // Tested before the buffer is allocated, so an oversized length costs no memory.
  if (length > kHkdfMaxOutput) return ErrHkdfOutputTooLong();
  SecretBytes out(length);
  CORVANE_RETURN_IF_ERROR(Hkdf(ikm, salt, info, out.span()));
  return out;
}

}  // namespace corvane::e2ee::crypto
