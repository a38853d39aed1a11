// The directory-level pieces of retention that the rotating writer and the
// legacy clean-up share: the directory lock, the guarded removal of one
// closed log file and the directory listing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace brindlex::logging::internal {

// "dir/name" (no doubled separator).
std::string JoinPath(std::string_view dir, std::string_view name);

// Runs step under the exclusive flock(2) of dir/.retention.lock, waiting for
// it. dir must be a real directory, not a link to one. ran tells whether the
// step ran; a failure to release the lock is joined to the result.
Error withBudgetLock(const std::string& dir, const std::function<Error()>& step, bool* ran = nullptr);

// Takes the shared lock that marks fd's file as some process's current file.
Error protectActiveFile(int fd, const std::string& path);

struct RemoveResult {
  bool removed = false;
  Error error;
};

// Deletes path only when no process holds a lock on it and it is still the
// regular file that was opened (no link followed); declines otherwise.
RemoveResult removeClosedLog(const std::string& path);

struct DirEntry {
  std::string name;
  bool regular = false;  // a regular file (links are not)
};

// The entries of dir in name order; the failure is the open's or read's.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// Modification time of a directory entry, not following links.
struct FileInfo {
  int64_t size = 0;
  int64_t modified_ns = 0;
};
Result<FileInfo> Lstat(const std::string& path);

}  // namespace brindlex::logging::internal
