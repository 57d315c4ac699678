/*
 * Draws 16 random bytes and overwrites the six version and variant bits, leaving 122 random ones.
 */
#include "e2ee/uuid.h"

namespace corvane::e2ee {

core::Result<UUID> NewUUIDv4(RandomSource& random) {
  UUID u{};
  if (core::Error e = random.Read(u)) return e;
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x40);  // version 4
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

}  // namespace corvane::e2ee
