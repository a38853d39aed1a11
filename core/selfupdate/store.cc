/*
 * Carries out file operations relative to an open directory, so that names are resolved beneath
 * that root. OpenEntry splits a name into its opened parent directory and its last component, and
 * the create, rename, swap and remove calls then act on that pair. openStore resolves the parent
 * directory and prepares the control directory; after that, records and locks go through openFile,
 * which checks the file it has opened. fileSHA and canonicalLocation work on ordinary paths
 * instead. Where a step fails with a file still open, the close result is often joined to the
 * first error.
 */
#include "core/selfupdate/store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <memory>

#include "core/base/file.h"
#include "core/base/strings.h"
#include "core/selfupdate/path_names.h"
#include "core/selfupdate/update_errors.h"

namespace brindlex::selfupdate {

// An empty name stands for root itself. The copy into path gives the C call a terminated string,
// which a string_view does not promise.
Result<File> openBeneath(int root, std::string_view name, int flags, mode_t mode) {
  const std::string path(name.empty() ? "." : name);
  const int fd = OpenBeneathRoot(root, path.c_str(), flags, mode);
  if (fd < 0) return Fail(ErrnoFailure("open", errno, path));
  return File(fd);
}

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr size_t kNonceBytes = 24;

std::string Hex(const unsigned char* bytes, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 15];
  }
  return out;
}

// The directory that holds name's last component, opened beneath root, and
// that component. The last component is never empty, "." or "..", so every
// *at call on it stays in the opened directory.
struct Entry {
  File dir;
  std::string last;
};

// Trailing slashes are dropped, so "a/b/" gives directory "a" and last "b", while plain "b" gives
// directory ".". For "/b" the directory part is empty and is passed on as "/", so that openBeneath
// refuses it; left empty it would mean root and "/b" would pass as "b". An empty name or "/"
// leaves last empty and fails with EXDEV, the error openat2 gives for a path that leaves its root.
Result<Entry> OpenEntry(int root, std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view(".") : name.substr(0, slash);
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return Fail(ErrnoFailure("open", EXDEV, std::string(name)));
  Result<File> opened = openBeneath(root, dir.empty() ? "/" : dir, O_PATH | O_DIRECTORY, 0);
  if (!opened) return Fail(opened.error());
  return Entry{std::move(*opened), std::string(last)};
}

// The mask 07777 takes in the set-id and sticky bits, so with mode 0600 a file at 04600 is refused
// as well as one at 0644. A second hard link would let the file be changed under another name.
bool SafeFile(const struct stat& st, mode_t mode) {
  return S_ISREG(st.st_mode) && owned(st) && (st.st_mode & 07777) == mode && singleLink(st);
}

// write may take part of the data: if 60 of 100 bytes go through, the next pass sends the other
// 40.
Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoFailure("write", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error Sync(int fd) { return ::fsync(fd) == 0 ? Error() : ErrnoFailure("sync", errno); }

// The absolute path with ".", ".." and repeated slashes resolved by text
// alone; ".." at the root stays at the root.
std::string CleanAbsolute(std::string_view path) {
  // Example: "/a/./b//../c" collects a and b, drops b at "..", then adds c and gives "/a/c".
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// Whether entry is location itself or lies below it; both clean and absolute.
bool LiesWithin(const std::string& entry, const std::string& location) {
  // The root needs its own case, since "/x" has no slash at index 1 for the test below to find.
  if (entry == location || location == "/") return true;
  // The slash test keeps "/apps/x.app.old" out of "/apps/x.app". The index is in range because an
  // entry that starts with location and differs from it is longer.
  return entry.starts_with(location) && entry[location.size()] == '/';
}

// Searches the causes recursively, because lock joins its flock failure with the result of closing
// the file.
bool HoldsWouldBlock(const Error& err) {
  if (!err) return false;
  if (auto* e = dynamic_cast<const ErrnoError*>(err.node()); e != nullptr && e->errno_value() == EWOULDBLOCK) {
    return true;
  }
  for (const Error& cause : err.causes()) {
    if (HoldsWouldBlock(cause)) return true;
  }
  return false;
}

}  // namespace

// Without the self check, assigning a File to itself would close its descriptor. A close failure
// of the old descriptor is dropped here; call Close first to see it.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

File::~File() { Close(); }

int File::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Error File::Close() {
  if (fd_ < 0) return {};
  // fd_ is cleared before the close, so a later Close or the destructor cannot close the same
  // number again after the system has given it to another file.
  const int fd = Release();
  // Linux releases the descriptor even when close reports a failure, so it
  // is never retried.
  return ::close(fd) == 0 ? Error() : ErrnoFailure("close", errno);
}

bool owned(const struct stat& st) { return st.st_uid == ::getuid(); }
bool singleLink(const struct stat& st) { return st.st_nlink == 1; }
bool isWouldBlock(const Error& err) { return HoldsWouldBlock(err); }

Result<store> openStore(std::string_view parent) {
  char resolved[PATH_MAX];
  const std::string path(parent);
  if (::realpath(path.c_str(), resolved) == nullptr) return Fail(ErrnoFailure("lstat", errno, path));
  const int fd = ::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoFailure("open", errno, resolved));
  store s;
  s.parent_ = resolved;
  s.root_ = File(fd);
  if (Error err = s.ensureDirectory(kControlDirectory)) return Fail(Join({err, s.Close()}));
  return s;
}

// Creates first and inspects afterwards, so a directory that another process makes at the same
// moment is accepted if it passes the checks. An existing directory with other permission bits,
// such as 0755, is refused and not corrected. Without following links, a symbolic link shows up as
// a link and fails S_ISDIR.
Error store::ensureDirectory(std::string_view name) const {
  Result<Entry> entry = OpenEntry(root(), name);
  if (!entry) return entry.error();
  if (::mkdirat(entry->dir.fd(), entry->last.c_str(), 0700) != 0 && errno != EEXIST) {
    return ErrnoFailure("mkdir", errno, std::string(name));
  }
  struct stat st;
  if (::fstatat(entry->dir.fd(), entry->last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return ErrnoFailure("lstat", errno, std::string(name));
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || !owned(st)) {
    return NewError("Desktop update directory must be owned, private and not a symlink");
  }
  return {};
}

// mode serves both for creation and as the exact value to check, so it matters even when flags
// create nothing. The check uses fstat on the open descriptor, which ties it to the file returned
// and not to whatever the name means later.
Result<File> store::openFile(std::string_view name, int flags, mode_t mode) const {
  Result<File> file = openBeneath(root(), name, flags | O_NOFOLLOW, mode);
  if (!file) return file;
  struct stat st;
  Error err;
  if (::fstat(file->fd(), &st) != 0) {
    err = ErrnoFailure("stat", errno, std::string(name));
  } else if (!SafeFile(st, mode)) {
    err = NewError("unsafe Desktop update control file");
  }
  if (err) return Fail(Join({err, file->Close()}));
  return file;
}

// The order is what keeps a record whole: the bytes are written, flushed and closed under a
// temporary name before the rename puts them in place. A crash before the rename leaves the old
// record untouched, with at most a stray .tmp file beside it.
Error store::writeRecord(std::string_view name, std::string_view bytes) const {
  if (bytes.size() > kMaxRecordBytes) return NewError("Desktop update control record exceeds budget");
  Result<std::string> tag = nonce();
  if (!tag) return tag.error();
  const std::string temporary = std::string(name) + "." + *tag + ".tmp";
  Result<File> file = openFile(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return file.error();

  // Gathered in a lambda so that a failure at any step reaches the one cleanup below.
  auto replace = [&]() -> Error {
    Error written = WriteAll(file->fd(), bytes);
    Error synced = written ? Error() : Sync(file->fd());
    if (Error err = Join({written, synced, file->Close()})) return err;
    Result<Entry> entry = OpenEntry(root(), name);
    if (!entry) return entry.error();
    struct stat st;
    if (::fstatat(entry->dir.fd(), entry->last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!SafeFile(st, 0600)) return NewError("unsafe existing Desktop update record");
    } else if (errno != ENOENT) {
      return ErrnoFailure("lstat", errno, std::string(name));
    }
    // The temporary name is the record name plus a suffix, so both lie in the same directory and
    // the rename stays within one file system.
    const std::string temporary_last(BaseName(temporary));
    if (::renameat(entry->dir.fd(), temporary_last.c_str(), entry->dir.fd(), entry->last.c_str()) != 0) {
      return ErrnoFailure("rename", errno, std::string(name));
    }
    // The rename itself is durable once the directory is flushed. If this flush fails, the caller
    // gets an error although the new record is already in place.
    return syncDirectory(root(), ParentName(name));
  };
  Error err = replace();
  if (err) return Join({err, removeIfPresent(root(), temporary)});
  return {};
}

Result<std::string> store::readRecord(std::string_view name) const {
  Result<File> file = openFile(name, O_RDONLY, 0600);
  if (!file) return Fail(file.error());
  std::string text;
  Error err;
  char buffer[16384];
  // Reads up to one byte past the limit to tell a full record from an oversized one. With full
  // reads, a file of 131072 bytes takes eight of 16384, then a one-byte read that returns 0; a
  // file of 131073 bytes fills that last byte and is refused.
  while (text.size() <= kMaxRecordBytes) {
    const size_t want = std::min(sizeof buffer, kMaxRecordBytes + 1 - text.size());
    const ssize_t n = ::read(file->fd(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = ErrnoFailure("read", errno, std::string(name));
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (!err && text.size() > kMaxRecordBytes) err = NewError("Desktop update control record exceeds budget");
  if (Error joined = Join({err, file->Close()})) return Fail(joined);
  return text;
}

// A flock lock belongs to the open file, and each call opens the file anew, so two calls within
// one process conflict just as two processes do.
Result<File> store::lock(std::string_view name, bool exclusive) const {
  Result<File> file = openFile(std::string(kControlDirectory) + "/" + std::string(name), O_RDWR | O_CREAT, 0600);
  if (!file) return file;
  for (;;) {
    if (::flock(file->fd(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return file;
    if (errno == EINTR) continue;
    Error err = ErrnoFailure("flock", errno, std::string(name));
    return Fail(Join({err, file->Close()}));
  }
}

Error syncDirectory(int root, std::string_view name) {
  // Needs a readable descriptor: fsync fails on one opened with O_PATH, as OpenEntry does.
  Result<File> dir = openBeneath(root, name, O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return dir.error();
  return Join({Sync(dir->fd()), dir->Close()});
}

Error removeIfPresent(int root, std::string_view name) {
  Result<Entry> entry = OpenEntry(root, name);
  // A missing directory on the way to name also counts as already removed.
  if (!entry) return Is(entry.error(), ErrNotExist()) ? Error() : entry.error();
  if (::unlinkat(entry->dir.fd(), entry->last.c_str(), 0) != 0 && errno != ENOENT) {
    return ErrnoFailure("remove", errno, std::string(name));
  }
  return {};
}

namespace {

constexpr int kMaxRemoveDepth = 64;

// Empties the open directory dir, descending without following links.
Error EmptyDirectory(int dir, const std::string& name, int depth) {
  // The starting directory has depth 0, so depth 64 is still emptied and 65 fails. Each level
  // keeps a descriptor open while the levels below it run.
  if (depth > kMaxRemoveDepth) return NewError("remove " + name + ": folders nested too deep");
  // closedir closes the descriptor it was given, and dir is still needed for the removals below.
  const int listing = ::dup(dir);
  if (listing < 0) return ErrnoFailure("open", errno, name);
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    return ErrnoFailure("open", errno, name);
  }
  // The names are gathered before anything is removed, since changing a directory while reading it
  // can upset the listing.
  std::vector<std::string> children;
  while (const dirent* e = ::readdir(stream)) {
    const std::string_view child = e->d_name;
    if (child != "." && child != "..") children.emplace_back(child);
  }
  ::closedir(stream);
  for (const std::string& child : children) {
    // Tries a plain unlink first, which removes a symbolic link itself and not its target. For a
    // directory Linux answers EISDIR and POSIX names EPERM; either one leads to the descent.
    if (::unlinkat(dir, child.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) return ErrnoFailure("remove", errno, name + "/" + child);
    // If the name has become a symbolic link since the unlink, O_NOFOLLOW makes this open fail
    // instead of leading outside the tree.
    const int sub = ::openat(dir, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return ErrnoFailure("open", errno, name + "/" + child);
    File held(sub);
    if (Error err = EmptyDirectory(sub, name + "/" + child, depth + 1)) return err;
    if (::unlinkat(dir, child.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return ErrnoFailure("remove", errno, name + "/" + child);
    }
  }
  return {};
}

}  // namespace

// Takes a file or link away directly, or else empties the directory and removes it through the
// parent handle held since the start. A failure partway leaves what was already removed gone, and
// a repeated call carries on with the rest.
Error removeAllBeneath(int root, std::string_view name) {
  Result<Entry> entry = OpenEntry(root, name);
  if (!entry) return Is(entry.error(), ErrNotExist()) ? Error() : entry.error();
  const int parent = entry->dir.fd();
  if (::unlinkat(parent, entry->last.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return ErrnoFailure("remove", errno, std::string(name));
  Result<File> dir = openBeneath(root, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!dir) return dir.error();
  if (Error err = EmptyDirectory(dir->fd(), std::string(name), 0)) return Join({err, dir->Close()});
  if (Error err = dir->Close()) return err;
  if (::unlinkat(parent, entry->last.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return ErrnoFailure("remove", errno, std::string(name));
  }
  return {};
}

Error renameNoReplace(int root, std::string_view from, std::string_view to) {
  Result<Entry> source = OpenEntry(root, from);
  if (!source) return source.error();
  Result<Entry> target = OpenEntry(root, to);
  if (!target) return target.error();
  // The kernel tests for an existing target and moves in one step; calling existsBeneath first
  // would leave a gap between the two. Nothing is flushed here, so durability needs a
  // syncDirectory call.
  if (::renameat2(source->dir.fd(), source->last.c_str(), target->dir.fd(), target->last.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return ErrnoFailure("rename", errno, std::string(from));
  }
  return {};
}

Error exchangeBeneath(int root, std::string_view a, std::string_view b) {
  Result<Entry> first = OpenEntry(root, a);
  if (!first) return first.error();
  Result<Entry> second = OpenEntry(root, b);
  if (!second) return second.error();
  if (::renameat2(first->dir.fd(), first->last.c_str(), second->dir.fd(), second->last.c_str(), RENAME_EXCHANGE) !=
      0) {
    return ErrnoFailure("exchange", errno, std::string(a));
  }
  return {};
}

// Looks at the outermost error and not at its causes, unlike isWouldBlock, so pass it the failure
// as exchangeBeneath returned it.
bool isExchangeRefused(const Error& err) {
  auto* e = dynamic_cast<const ErrnoError*>(err.node());
  if (e == nullptr) return false;
  const int code = e->errno_value();
  return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP || code == ENOTSUP;
}

Result<bool> existsBeneath(int root, std::string_view name) {
  Result<Entry> entry = OpenEntry(root, name);
  // A missing directory on the way means false, while other failures are passed on, so that "could
  // not look" is not taken for "absent".
  if (!entry) return Is(entry.error(), ErrNotExist()) ? Result<bool>(false) : Fail(entry.error());
  struct stat st;
  if (::fstatat(entry->dir.fd(), entry->last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(ErrnoFailure("lstat", errno, std::string(name)));
}

Result<std::string> fileSHA(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoFailure("open", errno, path));
  File file(fd);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The first failure is kept here while the code runs on to the joined close below, so a read
  // error yields no partial digest.
  Error err;
  if (md == nullptr || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) err = NewError("sha256 unavailable");
  char buffer[65536];
  while (!err) {
    const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = ErrnoFailure("read", errno, path);
    } else if (n == 0) {
      break;
    } else {
      EVP_DigestUpdate(md.get(), buffer, static_cast<size_t>(n));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!err && EVP_DigestFinal_ex(md.get(), digest, &length) != 1) err = NewError("sha256 failed");
  if (Error joined = Join({err, file.Close()})) return Fail(joined);
  return Hex(digest, length);
}

Result<std::string> nonce() {
  unsigned char bytes[kNonceBytes];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from got.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoFailure("getrandom", errno));
    got += static_cast<size_t>(n);
  }
  return Hex(bytes, sizeof bytes);
}

// Strips trailing components until the rest resolves, then puts them back. If "/data" links to
// "/srv/d" and holds no "new", then "/data/new/logs" sets aside "logs", then "new/logs", and gives
// "/srv/d/new/logs".
Result<std::string> canonicalLocation(std::string_view path) {
  std::string absolute(path);
  if (!absolute.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) return Fail(ErrnoFailure("getwd", errno));
    absolute = std::string(cwd) + "/" + absolute;
  }
  std::string existing = CleanAbsolute(absolute);
  std::string missing;  // the components set aside, innermost last
  for (;;) {
    char resolved[PATH_MAX];
    if (::realpath(existing.c_str(), resolved) != nullptr) {
      // Cleaning again removes the double slash that arises when the resolved part is "/".
      return CleanAbsolute(std::string(resolved) + (missing.empty() ? "" : "/" + missing));
    }
    // Saved at once, because the calls that follow may change errno.
    const int err = errno;
    const std::string parent = DirectoryOf(existing);
    // A missing component is the one reason to go up a level; others, such as denied access, end
    // the search, as does reaching the root.
    if (err != ENOENT || parent == existing) return Fail(ErrnoFailure("lstat", err, existing));
    const std::string_view last = BaseName(existing);
    missing = missing.empty() ? std::string(last) : std::string(last) + "/" + missing;
    existing = parent;
  }
}

// Both sides are resolved and lower-cased before comparing, so with the bundle at "/Apps/X.app" a
// path "/apps/x.app/logs" conflicts, while "/Apps/X.app.log" does not. Empty paths are skipped,
// and a path that cannot be resolved fails the whole check.
Error ProtectDataPaths(std::string_view app_path, const std::vector<std::string>& paths) {
  Result<std::string> bundle = canonicalLocation(app_path);
  if (!bundle) return bundle.error();
  // An update replaces the bundle and owns the control directory beside it,
  // so neither may hold data the application must keep.
  const std::string protected_locations[] = {
      AsciiLower(*bundle),
      AsciiLower(CleanAbsolute(DirectoryOf(*bundle) + "/" + std::string(kControlDirectory))),
  };
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    Result<std::string> entry = canonicalLocation(path);
    if (!entry) return entry.error();
    const std::string lowered = AsciiLower(*entry);
    for (const std::string& location : protected_locations) {
      if (LiesWithin(lowered, location)) {
        return Join({ErrUnavailable(),
                     NewError("Desktop update recovery area conflicts with selected configuration or logs")});
      }
    }
  }
  return {};
}

}  // namespace brindlex::selfupdate
