// Version-4 (random) UUIDs drawn from the injected random source.
//
// The text form is FormatUUID (e2ee/device_data.h): 36 lower-case hex
// characters with hyphens.
//
// Thread-safety: as thread-safe as the random source.
#pragma once

#include <array>
#include <cstdint>

#include "core/result.h"
#include "e2ee/random_source.h"

namespace corvane::e2ee {

using UUID = std::array<uint8_t, 16>;

// 16 bytes from `random` with the version (4) and the RFC 4122 variant
// bits set. A failing source's error is returned as it is.
core::Result<UUID> NewUUIDv4(RandomSource& random);

}  // namespace corvane::e2ee
