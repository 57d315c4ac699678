// A log sink that keeps every line for the test to read.
#pragma once

#include <mutex>
#include <regex>
#include <string>
#include <string_view>

#include "core/log.h"

namespace corvane::bridge::testing {

class CaptureSink : public core::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_ += line;
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  // The lines without their wall-clock "time" member.
  std::string TextWithoutTime() { return std::regex_replace(Text(), std::regex(R"("time":"[^"]*",)"), ""); }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace corvane::bridge::testing
