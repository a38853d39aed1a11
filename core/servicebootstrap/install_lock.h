// The lock every installer of the service takes before it puts a bundle in
// place: an advisory exclusive lock on a file beside the bundle, named from
// the FNV-1a hash of the bundle's canonical path, so that programs that target
// the same path meet on the same file. Never waits.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::servicebootstrap {

// The path made absolute, with symbolic links resolved as far as it exists
// (for a missing path, in its parent).
std::string canonicalAppPath(std::string_view path);

// <directory of the canonical path>/.Brindlex.update.<%016x FNV-1a 64>.lock
std::string SharedInstallLockPath(std::string_view bundle_path);

// Holds the lock until Release or destruction. Move-only.
class installLock {
 public:
  installLock() = default;
  explicit installLock(int fd) : fd_(fd) {}
  installLock(installLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  installLock& operator=(installLock&& other) noexcept;
  installLock(const installLock&) = delete;
  installLock& operator=(const installLock&) = delete;
  ~installLock() { Release(); }

  // Drops the lock and closes its file; nothing on a released lock.
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The lock of bundle_path's lock file (created 0600 when missing); fails at
// once with "another Brindlex Service installation or update owns this path"
// while anyone else holds it, in this process or another.
Result<installLock> acquireInstallLock(std::string_view bundle_path);

// Whether another open file holds an exclusive lock on the file at path. Never
// creates the file; every doubt answers false.
bool isFileLocked(const std::string& path);

}  // namespace brindlex::servicebootstrap
