#include "e2ee/random_source.h"

#include "core/clock.h"

namespace corvane::e2ee {

namespace {

class SystemRandomSource final : public RandomSource {
 public:
  core::Error Read(std::span<uint8_t> out) override {
    core::RandomFill(out.data(), out.size());
    return {};
  }
};

}  // namespace

std::shared_ptr<RandomSource> SystemRandom() {
  // Never destroyed: threads still running at exit may draw from it.
  static const auto* source = new std::shared_ptr<RandomSource>(std::make_shared<SystemRandomSource>());
  return *source;
}

}  // namespace corvane::e2ee
