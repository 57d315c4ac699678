// Bounded line reading from the host's input stream.
//
// The host writes one JSON frame per line. A line (newline included) may be
// at most kMaxLineBytes long; a longer line is read to its end and dropped
// without being kept in memory beyond the bound, in time linear in its
// length, and reported with ErrLineTooLong().
//
// A stream that was left non-blocking is waited on until it is readable.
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
  explicit LineReader(int fd, size_t read_size = 256 * 1024);

  // The next line with its newline when one was read. A last line without
  // newline is returned as it is; ErrEndOfInput() once nothing is left;
  // ErrLineTooLong() for a dropped line; other read errors as they come.
  // The view stays valid until the next call.
  core::Result<std::string_view> ReadBoundedLine();

  // Bytes moved to the front of the buffer so far (tests check that many
  // lines from one read are not moved once per line).
  size_t BytesMoved() const { return bytes_moved_; }

 private:
  // Reads up to read_size_ bytes at buf_[at]; 0 at end of input.
  core::Result<size_t> readAt(size_t at);
  // Moves the bytes after the last returned line to the front.
  void compact();

  int fd_;
  size_t read_size_;
  // Input is read straight into this buffer, which is also where a line is
  // assembled: no second copy. Its address space is reserved once for the
  // largest line and reused, so big lines neither fault in fresh pages nor
  // copy on growth each time.
  std::string buf_;
  size_t len_ = 0;   // valid bytes in buf_
  size_t next_ = 0;  // start of the bytes after the last returned line
  bool eof_ = false;
  size_t bytes_moved_ = 0;
};

}  // namespace corvane::host
