// File helpers for state files and private directories.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex {

// Kinds ReadFileLimited reports, for callers that answer them with their own
// texts ("... must be a regular file", "... exceeds maximum size").
const Error& ErrNotRegularFile();  // "not a regular file"
const Error& ErrFileTooLarge();    // "file exceeds size limit"

// Replaces path with data, all or nothing: writes an exclusive temporary file
// in the same directory (created with mode, less the umask; never through a
// symbolic link), flushes it to disk and renames it over path. On failure the
// temporary file is removed and path is untouched. The rename replaces path
// itself, so a symbolic link at path is replaced, not followed.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The whole content of a regular file of at most max_bytes. Without
// follow_symlinks a symbolic link at path is refused (ErrNotRegularFile), as
// is anything but a regular file (checked on the opened descriptor; a FIFO
// never blocks the open). A larger file fails with ErrFileTooLarge.
Result<std::string> ReadFileLimited(const std::string& path, size_t max_bytes, bool follow_symlinks);

// Makes sure path is a private directory: created with mode 0700 when absent;
// an existing one must be a real directory (not a symbolic link) owned by
// this user with no group or other permission bits.
Error EnsurePrivateDir(const std::string& path);

// openat2 of path beneath the directory root: no absolute path, no ".." and
// no symbolic link may lead out of it, and no magic link (/proc/self/fd/N)
// is followed. Answers the new descriptor (close-on-exec), or -1 with errno
// as openat2 left it (EXDEV for a way out). EINTR is retried, and so is
// EAGAIN, which the kernel answers when a rename elsewhere in the system
// kept it from proving that a ".." stayed beneath root (up to
// kOpenBeneathAttempts tries).
int OpenBeneathRoot(int root, const char* path, int flags, mode_t mode);
inline constexpr int kOpenBeneathAttempts = 64;

}  // namespace brindlex
