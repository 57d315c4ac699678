// Bounded line reading from the host's input stream.
//
// The host writes one JSON frame per line. A line (newline included) may be
// at most kMaxLineBytes long; a longer line is read to its end and dropped
// without being kept in memory beyond the bound, in time linear in its
// length, and reported with ErrLineTooLong().
//
// Thread-safety: a LineReader is used by one thread (the reading thread).
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace corvane::host {

inline constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;

// "rpc line exceeds 16MiB limit"
const core::Error& ErrLineTooLong();
// "EOF": the input ended.
const core::Error& ErrEndOfInput();

class LineReader {
 public:
  explicit LineReader(int fd, size_t buffer_size = 64 * 1024);

  // The next line with its newline when one was read. A last line without
  // newline is returned as it is; ErrEndOfInput() once nothing is left;
  // ErrLineTooLong() for a dropped line; other read errors as they come.
  core::Result<std::string> ReadBoundedLine();

 private:
  // Refills the buffer; 0 at end of input, an error on read failure.
  core::Result<size_t> fill();

  int fd_;
  std::string buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace corvane::host
