#include "core/base/file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "core/base/encoding.h"

namespace brindlex {

namespace {

// Keeps temporary names within NAME_MAX whatever the target's name.
constexpr size_t kMaxBaseInTempName = 128;
constexpr int kTempNameAttempts = 100;

const Error& FileErrorSentinel(const char* text) { return *new Error(NewError(text)); }

// Eight unpredictable bytes as hex; a clock-and-counter fallback keeps names
// unique should the kernel's generator be unavailable (O_EXCL still guards).
std::string RandomSuffix() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<uint64_t> counter{0};
    uint64_t v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (counter.fetch_add(1) << 48) ^ static_cast<uint64_t>(getpid());
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(v);
      v >>= 8;
    }
  }
  return encoding::HexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoFailure("write", errno, name);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Closes a descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the failure, which matters after writing.
  int Close() {
    const int rc = close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

const Error& ErrNotRegularFile() {
  static const Error& e = FileErrorSentinel("not a regular file");
  return e;
}

const Error& ErrFileTooLarge() {
  static const Error& e = FileErrorSentinel("file exceeds size limit");
  return e;
}

// The system reads a path only up to its first NUL, which would name another
// file; such a path is refused as the system refuses bad arguments.
static bool HoldsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (HoldsNul(path)) return ErrnoFailure("open", EINVAL, path);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix = (dir == "/" ? "/" : dir + "/") + "." + base.substr(0, kMaxBaseInTempName) + ".";

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    temp = prefix + RandomSuffix() + ".tmp";
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return ErrnoFailure("open", errno, temp);

  FileDescriptor file(fd);
  auto fail = [&](Error err) {
    if (file.get() >= 0) file.Close();
    unlink(temp.c_str());
    return err;
  };
  if (Error err = WriteAll(file.get(), data, temp)) return fail(err);
  if (fsync(file.get()) != 0) return fail(ErrnoFailure("sync", errno, temp));
  if (file.Close() != 0) return fail(ErrnoFailure("close", errno, temp));
  if (rename(temp.c_str(), path.c_str()) != 0) return fail(ErrnoFailure("rename", errno, temp + " " + path));

  // The rename is durable once the directory is flushed. The new content is
  // in place either way, so a failure here is not reported as a failed write.
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return {};
}

Result<std::string> ReadFileLimited(const std::string& path, size_t max_bytes, bool follow_symlinks) {
  if (HoldsNul(path)) return Fail(ErrnoFailure("open", EINVAL, path));
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type
  // check below refuses it.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_symlinks ? 0 : O_NOFOLLOW);
  const int fd = open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP && !follow_symlinks) return Fail(Wrap("read " + path, ErrNotRegularFile()));
    return Fail(ErrnoFailure("open", errno, path));
  }
  FileDescriptor file(fd);
  struct stat st;
  if (fstat(file.get(), &st) != 0) return Fail(ErrnoFailure("stat", errno, path));
  if (!S_ISREG(st.st_mode)) return Fail(Wrap("read " + path, ErrNotRegularFile()));
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    return Fail(Wrap("read " + path, ErrFileTooLarge()));
  }

  // The file may grow after fstat, so the limit is checked on what is read.
  const size_t cap = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  std::string content;
  content.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == content.size()) {
      if (content.size() >= cap) break;
      content.resize(std::min(content.size() * 2 + 4096, cap));
    }
    const ssize_t n = read(file.get(), content.data() + have, content.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoFailure("read", errno, path));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max_bytes) return Fail(Wrap("read " + path, ErrFileTooLarge()));
  content.resize(have);
  return content;
}

Error EnsurePrivateDir(const std::string& written_path) {
  if (HoldsNul(written_path)) return ErrnoFailure("mkdir", EINVAL, written_path);
  // A trailing "/" would make the kernel follow a symbolic link despite
  // O_NOFOLLOW, so the check works on the name without it.
  std::string path = written_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const bool created = mkdir(path.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return ErrnoFailure("mkdir", errno, path);

  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    const std::string context = "check private directory " + path;
    if (e == ELOOP) return NewError(context + ": is a symbolic link");
    if (e == ENOTDIR) {
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return NewError(context + ": is a symbolic link");
      }
      return NewError(context + ": not a directory");
    }
    return ErrnoFailure("open", e, path);
  }
  FileDescriptor dir(fd);
  // A umask may have taken owner bits from a directory made just now.
  if (created && fchmod(dir.get(), 0700) != 0) return ErrnoFailure("chmod", errno, path);
  struct stat st;
  if (fstat(dir.get(), &st) != 0) return ErrnoFailure("stat", errno, path);
  const std::string context = "check private directory " + path;
  if (st.st_uid != geteuid()) return NewError(context + ": owned by another user");
  if ((st.st_mode & 077) != 0) return NewError(context + ": group or other permission bits set");
  return {};
}

int OpenBeneathRoot(int root, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 1;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || (errno == EAGAIN && attempt < kOpenBeneathAttempts)) continue;
    return -1;
  }
}

}  // namespace brindlex
