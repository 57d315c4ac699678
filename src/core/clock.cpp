#include "core/clock.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace corvane::core {

namespace {

class RealClock : public Clock {
 public:
  int64_t UnixNanos() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  Error Sleep(const Context& ctx, Duration d) const override {
    if (ctx.WaitFor(d)) return ctx.Err();
    return Error();
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // Never destroyed: threads still running at exit may ask for the time.
  static const auto* c = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *c;
}

void RandomFill(uint8_t* out, size_t size) {
  while (size > 0) {
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness: nothing safe can go on
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
}

Bytes RandomBytes(size_t size) {
  Bytes b(size);
  RandomFill(b.data(), size);
  return b;
}

uint64_t RandomUint64() {
  uint64_t v = 0;
  RandomFill(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

}  // namespace corvane::core
