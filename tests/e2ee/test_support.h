// Test doubles for the device store: random sources and a session admission.
#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "core/context.h"
#include "core/generation.h"
#include "e2ee/random_source.h"
#include "e2ee/store_admission.h"

namespace corvane::e2ee::testing {

// Hands out scripted bytes; fails with `error` once the script runs out
// (or at once for an empty script when `error` is set).
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<uint8_t> bytes, core::Error error = core::Error::New("entropy exhausted"))
      : bytes_(bytes.begin(), bytes.end()), error_(std::move(error)) {}

  core::Error Read(std::span<uint8_t> out) override {
    std::lock_guard lock(mu_);
    if (bytes_.size() < out.size()) return error_;
    for (auto& b : out) {
      b = bytes_.front();
      bytes_.pop_front();
    }
    ++reads_;
    return core::Error();
  }
  int Reads() const { return reads_; }

 private:
  std::mutex mu_;
  std::deque<uint8_t> bytes_;
  core::Error error_;
  int reads_ = 0;
};

// Succeeds for the first `ok_reads` reads (system randomness), then fails.
class FailingRandom final : public RandomSource {
 public:
  FailingRandom(int ok_reads, core::Error error) : ok_reads_(ok_reads), error_(std::move(error)) {}
  core::Error Read(std::span<uint8_t> out) override {
    if (ok_reads_-- > 0) return SystemRandom()->Read(out);
    return error_;
  }

 private:
  std::atomic<int> ok_reads_;
  core::Error error_;
};

// Records admissions and releases; refuses when `refuse` is set.
class FakeAdmission final : public StoreAdmission {
 public:
  core::Error Admit(const core::Context& origin) override {
    std::lock_guard lock(mu_);
    admitted_generations.push_back(core::SessionGeneration(origin));
    if (refuse) return refuse;
    ++open;
    return core::Error();
  }
  void Release(const core::Context& origin) override {
    {
      std::lock_guard lock(mu_);
      --open;
      ++released;
    }
    if (on_release) on_release(origin);
  }

  std::mutex mu_;
  core::Error refuse;
  std::vector<uint64_t> admitted_generations;
  int open = 0;
  int released = 0;
  std::function<void(const core::Context&)> on_release;
};

inline std::vector<uint8_t> Repeat(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }

}  // namespace corvane::e2ee::testing
