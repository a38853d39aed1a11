/*
 * Turns a bundle path into the name of one lock file beside the bundle and takes a non-blocking
 * exclusive flock on it. The path is first brought to one spelling and then hashed, so different
 * spellings contend for the same file. acquireInstallLock passes its descriptor to an installLock,
 * which unlocks and closes it.
 */
#include "core/servicebootstrap/install_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace brindlex::servicebootstrap {

namespace {

// The standard 64-bit FNV-1a parameters. Another value would change the lock file names, and
// programs using the standard ones would no longer meet on the same file.
constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t hash = kFnvOffsetBasis;
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not sign-extended into the upper
  // bits.
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= kFnvPrime;
  }
  return hash;
}

// flock with EINTR retried; 0 or the errno of the refusal.
int TryExclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::string canonicalAppPath(std::string_view path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) absolute = fs::path(path);
  absolute = absolute.lexically_normal();
  // "x/B.app/" has an empty file name after normalizing; dropping the slash keeps "B.app" as the
  // name for the parent fallback below.
  if (!absolute.has_filename() && absolute.has_parent_path()) absolute = absolute.parent_path();
  if (fs::path resolved = fs::canonical(absolute, ec); !ec) return resolved.string();
  // A bundle not yet installed: its folder resolved, its own name kept.
  if (fs::path parent = fs::canonical(absolute.parent_path(), ec); !ec) return (parent / absolute.filename()).string();
  return absolute.string();
}

std::string SharedInstallLockPath(std::string_view bundle_path) {
  const std::string canonical = canonicalAppPath(bundle_path);
  // The name takes 17 + 16 + 5 = 38 characters and a terminator.
  char name[64];
  std::snprintf(name, sizeof name, ".Brindlex.update.%016llx.lock",
                static_cast<unsigned long long>(Fnv1a64(canonical)));
  return (std::filesystem::path(canonical).parent_path() / name).string();
}

installLock& installLock::operator=(installLock&& other) noexcept {
  // Without this test a self-move would release the lock it should keep.
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void installLock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<installLock> acquireInstallLock(std::string_view bundle_path) {
  const std::string path = SharedInstallLockPath(bundle_path);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const Error err = ErrnoFailure("open", errno, path);
    return Fail(WithCause("open shared Service install lock: " + err.text(), err));
  }
  // Owns the descriptor before the lock is tried, so the failure returns below close it.
  installLock lock(fd);
  if (const int refused = TryExclusive(fd); refused != 0) {
    if (refused == EWOULDBLOCK) return Fail(NewError("another Brindlex Service installation or update owns this path"));
    const Error err = ErrnoFailure("flock", refused, path);
    return Fail(WithCause("acquire shared Service install lock: " + err.text(), err));
  }
  return lock;
}

bool isFileLocked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // Probes by trying to take the lock; one gained this way is given back at once.
  const int refused = TryExclusive(fd);
  if (refused == 0) ::flock(fd, LOCK_UN);
  ::close(fd);
  return refused == EWOULDBLOCK;
}

}  // namespace brindlex::servicebootstrap
