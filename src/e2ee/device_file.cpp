#include "e2ee/device_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <openssl/sha.h>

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

namespace {

std::atomic<SyncDirectoryFn> g_sync_directory{&::fsync};

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The file a path finally names: symbolic links of the last component are
// followed (a link to a missing file names that file).
Result<std::string> finalTarget(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return sysError("readlink", p, errno);
    if (static_cast<size_t>(n) >= buf.size()) return Error::Format("readlink {}: link changed while read", p);
    std::string target(buf.data(), static_cast<size_t>(n));
    p = target.front() == '/' ? target : joinPath(ParentDirectory(p), target);
  }
  return sysError("resolve", path, ELOOP);
}

std::atomic<CommitStepHook> g_commit_step{nullptr};

void commitStep(std::string_view step) {
  if (CommitStepHook hook = g_commit_step.load()) hook(step);
}

// The recovery copy of an in-place commit (see the header): a marker, the
// document, and a footer with the document's length and SHA-256 in hex.
// Marker and footer start with a NUL byte, which JSON text never holds.
constexpr std::string_view kCopyMarker("\0corvane-device-copy\n", 21);
constexpr size_t kFooterBytes = 1 + 16 + 64 + 1;  // NUL, length, digest, newline

std::string hexOf(const uint8_t* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

std::string digestOf(std::string_view data) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), d);
  return hexOf(d, sizeof d);
}

std::string recoveryCopy(std::string_view data) {
  std::string out(kCopyMarker);
  out += data;
  out += '\0';
  out += fmt::format("{:016x}", data.size());
  out += digestOf(data);
  out += '\n';
  return out;
}

// The document of a whole recovery copy at the end of `file`, if there is one.
std::optional<std::string_view> wholeCopy(std::string_view file) {
  if (file.size() < kCopyMarker.size() + kFooterBytes) return std::nullopt;
  std::string_view footer = file.substr(file.size() - kFooterBytes);
  if (footer.front() != '\0' || footer.back() != '\n') return std::nullopt;
  uint64_t n = 0;
  for (char c : footer.substr(1, 16)) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return std::nullopt;
    n = n << 4 | static_cast<uint64_t>(v);
  }
  const size_t body_end = file.size() - kFooterBytes;
  if (n > body_end - kCopyMarker.size()) return std::nullopt;
  const size_t start = body_end - static_cast<size_t>(n);
  if (file.substr(start - kCopyMarker.size(), kCopyMarker.size()) != kCopyMarker) return std::nullopt;
  std::string_view doc = file.substr(start, static_cast<size_t>(n));
  if (digestOf(doc) != footer.substr(17, 64)) return std::nullopt;
  return doc;
}

Error preadAll(int fd, std::string& out, size_t size) {
  out.resize(size);
  size_t have = 0;
  while (have < size) {
    ssize_t n = ::pread(fd, out.data() + have, size - have, static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::strerror(errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return Error();
}

Error pwriteAll(int fd, std::string_view data, off_t at) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return Error();
}

// Largest file an in-place commit reads back: a document and its copy with
// room to spare; anything larger is not one of ours.
constexpr size_t kMaxInPlaceFileBytes = size_t{64} << 20;

// Overwrites an existing file with `data` without a temporary file, in steps
// that each leave the previous or the new document recoverable:
//   1. finish what an interrupted in-place commit left (the file then holds
//      one document and nothing else);
//   2. write the recovery copy past the end of both the current and the new
//      document, and flush: from here on readers take the new document;
//   3. write the document at the start, cut the file to it, flush.
Error writeInPlace(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  (void)::fchmod(fd, 0600);  // best effort: the file may belong to someone else
  auto failed = [&](std::string_view what, Error e) {
    ::close(fd);
    return Error::Format("{} {}: {}", what, path, e.Text());
  };
  auto failedErrno = [&](std::string_view what) {
    int err = errno;
    ::close(fd);
    return sysError(what, path, err);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failedErrno("stat");
  if (static_cast<uint64_t>(st.st_size) > kMaxInPlaceFileBytes) {
    ::close(fd);
    return Error::Format("write {}: file too large to be replaced in place", path);
  }
  std::string current;
  if (Error e = preadAll(fd, current, static_cast<size_t>(st.st_size))) return failed("read", e);
  if (current.find('\0') != std::string::npos) {
    const std::string doc(RecoverDocument(current));
    if (Error e = pwriteAll(fd, doc, 0)) return failed("write", e);
    if (::ftruncate(fd, static_cast<off_t>(doc.size())) != 0) return failedErrno("truncate");
    if (::fsync(fd) != 0) return failedErrno("sync");
    current = doc;
  }
  const off_t copy_at = static_cast<off_t>(std::max(current.size(), data.size()));
  if (Error e = pwriteAll(fd, recoveryCopy(data), copy_at)) return failed("write", e);
  if (::fsync(fd) != 0) return failedErrno("sync");
  commitStep("in place: copy written");
  if (Error e = pwriteAll(fd, data, 0)) return failed("write", e);
  if (::fsync(fd) != 0) return failedErrno("sync");
  commitStep("in place: head written");
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) return failedErrno("truncate");
  if (::fsync(fd) != 0) return failedErrno("sync");
  if (::close(fd) != 0) return sysError("close", path, errno);
  return Error();
}

// A temporary file that cannot be created because of the directory (no
// write permission) or because its name is taken by something that is not
// a file; other failures (a full disk) would hit an in-place write too.
bool tmpBlocked(int err) { return err == EACCES || err == EPERM || err == EISDIR || err == ELOOP || err == EEXIST; }

}  // namespace

SyncDirectoryFn SetSyncDirectoryForTesting(SyncDirectoryFn fn) { return g_sync_directory.exchange(fn ? fn : &::fsync); }

CommitStepHook SetCommitStepHookForTesting(CommitStepHook hook) { return g_commit_step.exchange(hook); }

std::string_view RecoverDocument(std::string_view file) {
  const size_t nul = file.find('\0');
  if (nul == std::string_view::npos) return file;
  if (auto copy = wholeCopy(file)) return *copy;
  return file.substr(0, nul);
}

Result<std::optional<std::string>> ReadDocumentFile(const std::string& path, size_t max_bytes,
                                                    const Error& too_large) {
  // Room for a document, an in-place commit's copy of its successor and the
  // copy's framing.
  const size_t bound = 2 * max_bytes + kCopyMarker.size() + kFooterBytes;
  auto content = ReadFileBounded(path, bound, too_large);
  if (!content.ok() || !content->has_value()) return content;
  std::string_view doc = RecoverDocument(**content);
  if (doc.size() > max_bytes) return too_large;
  if (doc.size() == (*content)->size()) return content;
  return std::optional<std::string>(std::string(doc));
}

Error WriteFileAtomic(const std::string& link_path, std::string_view data, const core::Logger& log) {
  auto target = finalTarget(link_path);
  if (!target.ok()) return target.error();
  const std::string& path = *target;
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (tmpBlocked(err)) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (Error e = writeInPlace(path, data)) return e;
        log.Warn()
            .Str("path", path)
            .Str("reason", std::strerror(err))
            .Msg("Device file written in place: no temporary file can be created beside it");
        return Error();
      }
    }
    return sysError("create", tmp, err);
  }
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
  commitStep("temporary file written");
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
  // The new content is in place. Flushing the directory makes the rename
  // survive a crash; where the directory cannot be flushed the commit still
  // stands.
  const std::string dir = ParentDirectory(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int rc = dfd < 0 ? -1 : g_sync_directory.load()(dfd);
  int err = errno;
  if (dfd >= 0) ::close(dfd);
  if (rc != 0) log.Debug().Str("path", dir).Str("reason", std::strerror(err)).Msg("Device file directory not flushed");
  return Error();
}

std::string ResolveDotDot(const std::string& path) {
  std::vector<std::string> parts;
  bool has_dotdot = false;
  for (size_t i = 0; i <= path.size();) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(i, slash - i);
    if (part == "..") has_dotdot = true;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    i = slash + 1;
  }
  if (!has_dotdot) return path;
  std::string cur = !path.empty() && path.front() == '/' ? "/" : "";
  std::vector<std::string> missing;  // names after `cur` that do not exist yet
  for (const std::string& part : parts) {
    if (part == "..") {
      if (!missing.empty()) {
        missing.pop_back();
        continue;
      }
      const std::string up = joinPath(cur.empty() ? "." : cur, "..");
      char real[PATH_MAX];
      cur = ::realpath(up.c_str(), real) ? std::string(real) : up;
      continue;
    }
    if (missing.empty()) {
      std::string next = joinPath(cur, part);
      struct stat st {};
      if (::stat(next.c_str(), &st) == 0) {
        cur = std::move(next);
        continue;
      }
    }
    missing.push_back(part);
  }
  for (const std::string& m : missing) cur = joinPath(cur, m);
  return cur.empty() ? "." : cur;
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
