// The device file: bounded reading and crash-safe replacement.
//
// A commit never overwrites the file in place (a crash in the middle would
// leave a torn file and lose the device): the new content goes to
// "<path>.tmp" in the same directory with permission 0600, is flushed to
// disk, renamed over the old file, and the directory is flushed so that the
// rename itself survives a crash. After a crash the file is exactly the old
// or the new version; a left-over temporary file is overwritten by the next
// commit.
//
// Thread-safety: callers serialise writes to one path.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::e2ee {

// Replaces the content of `path` atomically with `data` (permission 0600).
core::Error WriteFileAtomic(const std::string& path, std::string_view data);

// The content of `path`, none when the file does not exist. Files larger
// than `max_bytes` fail with `too_large`.
core::Result<std::optional<std::string>> ReadFileBounded(const std::string& path, size_t max_bytes,
                                                         const core::Error& too_large);

// Creates `dir` and its missing parents with permission `mode`.
core::Error MakeDirectories(const std::string& dir, unsigned mode);

// The directory part of `path` as filepath.Dir-style: "." for a bare name.
std::string ParentDirectory(const std::string& path);

}  // namespace corvane::e2ee
