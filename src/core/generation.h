// The session generation carried by cancellation contexts.
//
// Every session of the account client has an unsigned 64-bit generation (1
// for the first, +1 for each new one). Its contexts carry it under
// kSessionGenerationKey; work started for an older generation is refused.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/error.h"

namespace corvane::core {

inline const ContextKey<uint64_t> kSessionGenerationKey{};

// The generation the context carries, 0 when none.
inline uint64_t SessionGeneration(const Context& ctx) {
  const uint64_t* g = ctx.Value(kSessionGenerationKey);
  return g ? *g : 0;
}

// "device persistence unavailable": device-state work refused because its
// session is gone or persistence cannot take it. One sentinel for the whole
// process, so that every layer can test for it with Is().
inline const Error& ErrPersistenceUnavailable() {
  static const Error& e = Error::Sentinel("device persistence unavailable");
  return e;
}

inline Context WithSessionGeneration(const Context& parent, uint64_t generation) {
  return Context::WithValue(parent, kSessionGenerationKey, generation);
}

}  // namespace corvane::core
