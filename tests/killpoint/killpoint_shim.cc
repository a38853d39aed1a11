// Tests only: a library preloaded (LD_PRELOAD) into one process of a test
// that counts the process's mutating file-system calls (directory creation,
// renames, removals, links and flushes to disk) and kills the process with
// SIGKILL just before the n-th one, as a crash or a power cut would stop it.
//
// Environment:
//   BRINDLEX_KILLPOINT_AT     n (from 1): the call before which the process
//                             dies; 0 or unset: count only.
//   BRINDLEX_KILLPOINT_TRACE  a file that receives one line per counted call
//                             ("<n> <call> <path>") and the line "killed <n>
//                             <call> <path>" before the kill.
//   BRINDLEX_KILLPOINT_WHEN   the name of a variable that the process's
//                             environment must hold for the library to act
//                             (for example the helper's own variable);
//                             empty: the first process that loads it.
// The process that acts sets BRINDLEX_KILLPOINT_OWNER to its process id, so
// that the processes it starts (which inherit the preload) only pass calls
// through.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

bool active = false;
pid_t owner = 0;
long kill_at = 0;
std::atomic<long> calls{0};
const char* trace = nullptr;

void Append(const std::string& line) {
  if (trace == nullptr) return;
  const int fd = ::open(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

__attribute__((constructor)) void Start() {
  const char* when = ::getenv("BRINDLEX_KILLPOINT_WHEN");
  if (::getenv("BRINDLEX_KILLPOINT_OWNER") != nullptr) return;
  if (when != nullptr && *when != '\0' && ::getenv(when) == nullptr) return;
  active = true;
  owner = ::getpid();
  ::setenv("BRINDLEX_KILLPOINT_OWNER", std::to_string(owner).c_str(), 1);
  if (const char* at = ::getenv("BRINDLEX_KILLPOINT_AT")) kill_at = ::strtol(at, nullptr, 10);
  trace = ::getenv("BRINDLEX_KILLPOINT_TRACE");
}

// Counts one call; dies when it is the chosen one.
void Mutating(const char* call, const char* path) {
  if (!active || ::getpid() != owner) return;
  const long n = calls.fetch_add(1) + 1;
  const std::string what = std::to_string(n) + " " + call + " " + (path == nullptr ? "-" : path) + "\n";
  if (n == kill_at) {
    Append("killed " + what);
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
  }
  if (kill_at == 0) Append(what);
}

std::string FdPath(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("fd");
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int mkdir(const char* path, mode_t mode) {
  Mutating("mkdir", path);
  return Next<int (*)(const char*, mode_t)>("mkdir")(path, mode);
}
int mkdirat(int dir, const char* path, mode_t mode) {
  Mutating("mkdirat", path);
  return Next<int (*)(int, const char*, mode_t)>("mkdirat")(dir, path, mode);
}
int rename(const char* from, const char* to) {
  Mutating("rename", to);
  return Next<int (*)(const char*, const char*)>("rename")(from, to);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  Mutating("renameat", to);
  return Next<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  Mutating("renameat2", to);
  return Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(from_dir, from, to_dir, to,
                                                                                      flags);
}
int unlink(const char* path) {
  Mutating("unlink", path);
  return Next<int (*)(const char*)>("unlink")(path);
}
int unlinkat(int dir, const char* path, int flags) {
  Mutating("unlinkat", path);
  return Next<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}
int rmdir(const char* path) {
  Mutating("rmdir", path);
  return Next<int (*)(const char*)>("rmdir")(path);
}
int remove(const char* path) {
  Mutating("remove", path);
  return Next<int (*)(const char*)>("remove")(path);
}
int symlink(const char* target, const char* path) {
  Mutating("symlink", path);
  return Next<int (*)(const char*, const char*)>("symlink")(target, path);
}
int symlinkat(const char* target, int dir, const char* path) {
  Mutating("symlinkat", path);
  return Next<int (*)(const char*, int, const char*)>("symlinkat")(target, dir, path);
}
int link(const char* from, const char* to) {
  Mutating("link", to);
  return Next<int (*)(const char*, const char*)>("link")(from, to);
}
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  Mutating("linkat", to);
  return Next<int (*)(int, const char*, int, const char*, int)>("linkat")(from_dir, from, to_dir, to, flags);
}
int fsync(int fd) {
  if (active) Mutating("fsync", FdPath(fd).c_str());
  return Next<int (*)(int)>("fsync")(fd);
}
int fdatasync(int fd) {
  if (active) Mutating("fdatasync", FdPath(fd).c_str());
  return Next<int (*)(int)>("fdatasync")(fd);
}

}  // extern "C"
