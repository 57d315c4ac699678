/*
 * Packs a millisecond time and a repeat counter into one id; both entry points share that counter
 * under one lock.
 */
#include "corvane/methods/epoch_id.h"

#include <chrono>
#include <mutex>

namespace corvane::methods {
namespace {

std::mutex g_mu;
int64_t g_last_millis = 0;  // guarded by g_mu
int64_t g_counter = 0;      // guarded by g_mu

}  // namespace

int64_t GenerateEpochIDAt(int64_t unix_millis) {
  std::lock_guard lk(g_mu);
  if (unix_millis == g_last_millis) {
    ++g_counter;
  } else {
    g_counter = 0;
    g_last_millis = unix_millis;
  }
  // For millisecond 1, a first id is 4194346; the next, with the counter at 1, is 4198442.
  return (unix_millis << 22) | (g_counter << 12) | 42;
}

int64_t GenerateEpochID() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return GenerateEpochIDAt(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace corvane::methods
