// Pipes and line reading with time bounds, for driving the host channel in
// tests (in-process or as a child process).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace corvane::host::testing {

struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_fd = fds[0];
      write_fd = fds[1];
    }
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read_fd >= 0) ::close(read_fd);
    read_fd = -1;
  }
  void CloseWrite() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
};

inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads lines from an fd, waiting at most `timeout` for each.
class LineSource {
 public:
  explicit LineSource(int fd) : fd_(fd) {}

  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Only what arrived since the last look is searched: a line of many
      // megabytes comes in thousands of reads.
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line;
        if (nl + 1 == buf_.size()) {
          // The usual case: the line ends what arrived, so it is handed
          // over without copying megabytes.
          line = std::move(buf_);
          line.pop_back();
          buf_.clear();
        } else {
          line = buf_.substr(0, nl);
          buf_.erase(0, nl + 1);
        }
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r <= 0) continue;
      // As much as the pipe holds per read (a bridge may enlarge its pipe).
      if (!chunk_) chunk_ = std::make_unique<char[]>(kChunk);
      ssize_t n = ::read(fd_, chunk_.get(), kChunk);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;  // end of stream
      }
      buf_.append(chunk_.get(), static_cast<size_t>(n));
    }
  }

  // True when nothing arrives within `quiet`.
  bool Silent(std::chrono::milliseconds quiet) {
    if (buf_.find('\n') != std::string::npos) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return true;
    auto line = Next(quiet);
    if (line) {
      buf_ = *line + "\n" + buf_;
      scanned_ = 0;
      return false;
    }
    return true;
  }

  // Everything until end of stream.
  std::string Rest() {
    std::string out = buf_;
    buf_.clear();
    scanned_ = 0;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(chunk, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  static constexpr size_t kChunk = 1024 * 1024;
  int fd_;
  std::unique_ptr<char[]> chunk_;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no newline
};

// Peak resident memory of a live process in KiB, 0 when unknown.
inline long PeakRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A bridge binary run as a child process on pipes, driven line by line.
class ChildBridge {
 public:
  explicit ChildBridge(const char* binary) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_.read_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_.write_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_.write_fd, 2);
    char* argv[] = {const_cast<char*>(binary), nullptr};
    char* envp[] = {nullptr};
    if (posix_spawn(&pid_, binary, &fa, nullptr, argv, envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    in_.CloseRead();
    out_.CloseWrite();
    err_.CloseWrite();
    err_reader_ = std::thread([this] { err_text_ = LineSource(err_.read_fd).Rest(); });
  }
  ~ChildBridge() { Finish(); }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Send(const std::string& line) { WriteAll(in_.write_fd, line + "\n"); }
  void SendRaw(std::string_view data) { WriteAll(in_.write_fd, data); }
  void CloseInput() { in_.CloseWrite(); }
  std::optional<std::string> Next(std::chrono::milliseconds t = std::chrono::seconds(10)) { return out_lines_.Next(t); }
  // Closes input, waits for the exit; returns the exit status.
  int Finish() {
    in_.CloseWrite();
    return Wait();
  }
  // Reads the rest of the output and waits for the exit (input is closed by
  // the caller).
  int Wait() {
    if (pid_ > 0) {
      rest_ = out_lines_.Rest();
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    if (err_reader_.joinable()) err_reader_.join();
    return status_;
  }
  // Output after the last Next(), and all of standard error (after Finish).
  const std::string& RestOfOutput() const { return rest_; }
  const std::string& ErrText() const { return err_text_; }

 private:
  Pipe in_, out_, err_;
  LineSource out_lines_{out_.read_fd};
  pid_t pid_ = -1;
  std::thread err_reader_;
  std::string err_text_, rest_;
  int status_ = -1;
};

}  // namespace corvane::host::testing
