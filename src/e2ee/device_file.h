// The device file: bounded reading and crash-safe replacement.
//
// A commit does not overwrite the file in place (a crash in the middle would
// leave a torn file and lose the device): the new content goes to
// "<path>.tmp" in the same directory with permission 0600, is flushed to
// disk, renamed over the old file, and the directory is flushed so that the
// rename itself survives a crash. After a crash the file is exactly the old
// or the new version; a left-over temporary file is overwritten by the next
// commit.
//
// What a commit must not break: a path that is a symbolic link keeps being
// one (the link's target is replaced); a writable file in a directory where
// no temporary file can be created is written in place instead (saying so
// in the log); a directory that refuses to be flushed (some file systems
// do) does not fail the commit.
//
// An in-place commit stays crash-safe another way. It first appends a
// recovery copy of the new document past the end of both the old and the
// new content (a marker, the document, a footer with its length and
// SHA-256; marker and footer begin with a NUL byte, which JSON text never
// holds) and flushes it; only then does it overwrite the start of the file
// and cut the file to the new document. ReadDocumentFile takes a whole
// recovery copy when there is one, and otherwise the file's content up to
// its first NUL byte, which is the old document, untouched until the copy
// was durable. A file without NUL bytes (every file a completed commit
// leaves, and every file written before this scheme) reads as it is.
//
// Thread-safety: callers serialise writes to one path.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/result.h"

namespace corvane::e2ee {

// Replaces the content of `path` (its symbolic links followed) atomically
// with `data` (permission 0600); `log` hears of the fallbacks above.
core::Error WriteFileAtomic(const std::string& path, std::string_view data, const core::Logger& log);

// `path` with its ".." components resolved as the path is walked: after a
// directory that exists, ".." is that directory's real parent (symbolic
// links followed, as the kernel does); after a name that does not exist
// yet, ".." takes that name back, so no directory is ever created only to
// be left again. A path without ".." is returned unchanged.
std::string ResolveDotDot(const std::string& path);

// Test seam: the call that flushes a directory (fsync by default). Returns
// the previous one.
using SyncDirectoryFn = int (*)(int fd);
SyncDirectoryFn SetSyncDirectoryForTesting(SyncDirectoryFn fn);

// Test seam: called at named points of a commit ("temporary file written",
// "in place: copy written", "in place: head written"). Returns the previous
// hook.
using CommitStepHook = void (*)(std::string_view step);
CommitStepHook SetCommitStepHookForTesting(CommitStepHook hook);

// The document a device file's content holds (see the file comment).
std::string_view RecoverDocument(std::string_view file);

// The document stored at `path` (RecoverDocument of its content), none when
// the file does not exist; a document (or file) too large fails with
// `too_large`.
core::Result<std::optional<std::string>> ReadDocumentFile(const std::string& path, size_t max_bytes,
                                                          const core::Error& too_large);

// The content of `path`, none when the file does not exist. Files larger
// than `max_bytes` fail with `too_large`.
core::Result<std::optional<std::string>> ReadFileBounded(const std::string& path, size_t max_bytes,
                                                         const core::Error& too_large);

// Creates `dir` and its missing parents with permission `mode`.
core::Error MakeDirectories(const std::string& dir, unsigned mode);

// The directory part of `path` as filepath.Dir-style: "." for a bare name.
std::string ParentDirectory(const std::string& path);

}  // namespace corvane::e2ee
