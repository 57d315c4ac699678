// A log sink that keeps every line, for tests that check log output.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace corvane::testing {

class CaptureSink : public core::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // Lines containing `needle`.
  std::vector<std::string> Matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t Count(std::string_view needle) const { return Matching(needle).size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A logger at `level` without timestamps writing into a new capture sink.
inline std::pair<core::Logger, std::shared_ptr<CaptureSink>> CaptureLogger(core::LogLevel level) {
  auto sink = std::make_shared<CaptureSink>();
  return {core::Logger(sink, level, false), sink};
}

}  // namespace corvane::testing
