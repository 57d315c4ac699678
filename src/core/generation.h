// The session generation carried by cancellation contexts.
//
// Every session of the account client has an unsigned 64-bit generation (1
// for the first, +1 for each new one). Its contexts carry it under
// kSessionGenerationKey; work started for an older generation is refused.
#pragma once

#include <cstdint>

#include "core/context.h"

namespace corvane::core {

inline const ContextKey<uint64_t> kSessionGenerationKey{};

// The generation the context carries, 0 when none.
inline uint64_t SessionGeneration(const Context& ctx) {
  const uint64_t* g = ctx.Value(kSessionGenerationKey);
  return g ? *g : 0;
}

inline Context WithSessionGeneration(const Context& parent, uint64_t generation) {
  return Context::WithValue(parent, kSessionGenerationKey, generation);
}

}  // namespace corvane::core
