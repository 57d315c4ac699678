// Epoch ids: the time-ordered ids that task batches and database queries
// carry.
//
// An epoch id is the Unix time in milliseconds shifted left by 22 bits, a
// per-millisecond counter shifted left by 12 bits, and the constant 42 in the
// low bits. Two ids taken in the same millisecond differ by 4096.
//
// Thread-safety: GenerateEpochID may be called from any thread; one
// process-wide lock orders the calls.
#pragma once

#include <cstdint>

namespace corvane::methods {

// A fresh epoch id from the current time.
int64_t GenerateEpochID();

// The same with the time given (Unix milliseconds); shares the process-wide
// counter with GenerateEpochID.
int64_t GenerateEpochIDAt(int64_t unix_millis);

}  // namespace corvane::methods
