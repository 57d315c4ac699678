// A log sink that drops lines (counting their bytes, so that formatting is
// not optimised away), for fuzz targets and benchmarks.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/log.h"

namespace corvane::testsupport {

class NullSink : public core::LogSink {
 public:
  void Write(std::string_view line) override { bytes_ += line.size(); }
  size_t bytes_ = 0;
};

}  // namespace corvane::testsupport
