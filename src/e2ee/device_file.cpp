#include "e2ee/device_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::e2ee {

using core::Error;
using core::Result;

namespace {

Error sysError(std::string_view what, const std::string& path, int err) {
  return Error::Format("{} {}: {}", what, path, std::strerror(err));
}

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

std::string ParentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

Error WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("create", tmp, errno);
  auto fail = [&](std::string_view what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError(what, tmp, err);
  };
  // A temporary file left by someone else may carry other permissions.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (Error e = writeAll(fd, data)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error::Wrapf(e, "write {}", tmp);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("rename", tmp, err);
  }
  const std::string dir = ParentDirectory(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return sysError("open directory", dir, errno);
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return sysError("sync directory", dir, err);
  return Error();
}

Result<std::optional<std::string>> ReadFileBounded(const std::string& path, size_t max_bytes,
                                                   const Error& too_large) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return sysError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return sysError("stat", path, err);
  }
  if (st.st_size > static_cast<off_t>(max_bytes)) {
    ::close(fd);
    return too_large;
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  // Read until end of file; the bound holds even if the file grows.
  for (;;) {
    if (have == out.size()) {
      if (out.size() > max_bytes) break;
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  if (have > max_bytes) return too_large;
  out.resize(have);
  return std::optional<std::string>(std::move(out));
}

Error MakeDirectories(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Error();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::Format("mkdir {}: not a directory", dir);
  }
  std::string parent = ParentDirectory(dir);
  if (parent != dir && parent != ".") {
    if (Error e = MakeDirectories(parent, mode)) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
  return Error();
}

}  // namespace corvane::e2ee
