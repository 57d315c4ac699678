#include "host/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::host {

using core::Error;
using core::Result;

const Error& ErrLineTooLong() {
  static const Error e = Error::New("rpc line exceeds 16MiB limit");
  return e;
}

const Error& ErrEndOfInput() {
  static const Error e = Error::New("EOF");
  return e;
}

LineReader::LineReader(int fd, size_t buffer_size) : fd_(fd), buf_(std::max<size_t>(buffer_size, 16), '\0') {}

Result<size_t> LineReader::fill() {
  begin_ = 0;
  end_ = 0;
  if (eof_) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n > 0) {
      end_ = static_cast<size_t>(n);
      return end_;
    }
    if (n == 0) {
      eof_ = true;
      return size_t{0};
    }
    if (errno == EINTR) continue;
    return Error::Format("read stdin: {}", std::strerror(errno));
  }
}

Result<std::string> LineReader::ReadBoundedLine() {
  std::string line;
  size_t count = 0;
  bool oversized = false;
  for (;;) {
    if (begin_ == end_) {
      auto n = fill();
      if (!n.ok()) return n.error();
      if (*n == 0) {
        // End of input: a partial last line is a frame like any other.
        if (oversized) return ErrLineTooLong();
        if (!line.empty()) return line;
        return ErrEndOfInput();
      }
    }
    const char* start = buf_.data() + begin_;
    size_t avail = end_ - begin_;
    const void* nl = std::memchr(start, '\n', avail);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    begin_ += take;
    count += take;
    if (!oversized && count > kMaxLineBytes) {
      // Drop what was kept and skip the rest of the line unparsed.
      oversized = true;
      std::string().swap(line);
    }
    if (!oversized) {
      if (line.capacity() < count) {
        // Grow geometrically but never past the bound, so that a line at the
        // limit costs at most the limit.
        line.reserve(std::min(std::max(count, line.capacity() * 2), kMaxLineBytes));
      }
      line.append(start, take);
    }
    if (nl) {
      if (oversized) return ErrLineTooLong();
      return line;
    }
  }
}

}  // namespace corvane::host
