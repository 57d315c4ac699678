#include "host/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::host {

using core::Error;
using core::Result;

const Error& ErrLineTooLong() {
  static const Error& e = Error::Sentinel("rpc line exceeds 16MiB limit");
  return e;
}

const Error& ErrEndOfInput() {
  static const Error& e = Error::Sentinel("EOF");
  return e;
}

LineReader::LineReader(int fd, size_t read_size) : fd_(fd), read_size_(std::max<size_t>(read_size, 1)) {}

Result<size_t> LineReader::readAt(size_t at) {
  if (eof_) return size_t{0};
  if (buf_.size() < at + read_size_) {
    // resize() writes the new bytes; reserve first so the whole bound is one
    // mapping whose untouched pages cost nothing.
    if (buf_.capacity() < at + read_size_) buf_.reserve(std::max(at, kMaxLineBytes) + read_size_);
    buf_.resize(at + read_size_);
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + at, read_size_);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      eof_ = true;
      return size_t{0};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Someone made the stream non-blocking: wait until it is readable.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return Error::Format("read stdin: {}", std::strerror(errno));
  }
}

void LineReader::compact() {
  if (next_ == 0) return;
  std::memmove(buf_.data(), buf_.data() + next_, len_ - next_);
  bytes_moved_ += len_ - next_;
  len_ -= next_;
  next_ = 0;
}

Result<std::string_view> LineReader::ReadBoundedLine() {
  // Lines already in the buffer are served in place; the rest is moved to
  // the front only when more input must be read, so many small lines in one
  // read cost linear time.
  size_t scanned = next_;
  for (;;) {
    if (const void* nl = std::memchr(buf_.data() + scanned, '\n', len_ - scanned)) {
      size_t start = next_;
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
      next_ = end;
      if (end - start > kMaxLineBytes) return ErrLineTooLong();
      return std::string_view(buf_.data() + start, end - start);
    }
    scanned = len_;
    if (len_ - next_ > kMaxLineBytes) break;  // too long already: skip the rest unkept
    if (next_ > 0) {
      scanned -= next_;
      compact();
    }
    auto n = readAt(len_);
    if (!n.ok()) return n.error();
    if (*n == 0) {
      // End of input: a partial last line is a frame like any other.
      if (len_ == next_) return ErrEndOfInput();
      size_t start = next_;
      next_ = len_;
      return std::string_view(buf_.data() + start, len_ - start);
    }
    len_ += *n;
  }
  // Discard the rest of the oversized line chunk by chunk, keeping only what
  // follows its newline.
  next_ = 0;
  for (;;) {
    len_ = 0;
    auto n = readAt(0);
    if (!n.ok()) return n.error();
    if (*n == 0) return ErrLineTooLong();
    len_ = *n;
    if (const void* nl = std::memchr(buf_.data(), '\n', len_)) {
      next_ = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
      return ErrLineTooLong();
    }
  }
}

}  // namespace corvane::host
