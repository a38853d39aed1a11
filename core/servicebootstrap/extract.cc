/*
 * Unpacks a ZIP archive into a single bundle directory below a staging directory. The public call
 * passes the fixed byte limit to extractServiceZipWithin, which opens the archive, bounds the
 * entry count, makes the bundle directory and hands the entries to one Extractor in archive order.
 * Names are first checked as text; paths are then opened relative to the bundle's descriptor,
 * because links made by earlier entries change where later ones lead. The Extractor adds up
 * regular file bytes across entries, so one instance must serve the whole archive and must not be
 * used after an error. A completeness check comes last.
 */
#include "core/servicebootstrap/extract.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <memory>

#include "core/base/file.h"
#include "core/servicebootstrap/detection.h"

namespace brindlex::servicebootstrap {

namespace {

constexpr size_t kMaxLinkTargetBytes = 4096;
// No extracted file is writable by group or others, so that nobody but the
// user can change the service between its verification and its launch.
constexpr mode_t kFileModeMask = 0755;

// The trailing slash keeps a sibling such as "Brindlex Service.app2/x" from passing as part of the
// bundle.
const std::string kBundlePrefix = std::string(kServiceBundleName) + "/";

// One shared instance, which ExtractWrapped compares causes with. It is allocated once and not
// freed, so its use does not depend on the order of destruction at exit.
const Error& EscapesBundle() {
  static const Error* const err = new Error(NewError("Service archive entry escapes bundle root"));
  return *err;
}

// "context: cause"; an escape from the bundle is reported as itself.
Error ExtractWrapped(std::string_view context, const Error& cause) {
  return cause == EscapesBundle() ? cause : Wrap(context, cause);
}

// Go's path.Clean: repeated separators, "." and ".." resolved lexically.
std::string CleanPath(std::string_view path) {
  // For example, "a/./b/../c/" becomes "a/c". A lone "/" keeps its slash, so callers can still
  // recognise an absolute name.
  const std::string cleaned = std::filesystem::path(path).lexically_normal().generic_string();
  std::string out = cleaned;
  if (out.empty()) return ".";
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  // lexically_normal keeps a leading ".." of a relative path and drops ".."
  // above the root of an absolute one, as Clean does.
  return out;
}

// One archive entry as extraction sees it.
struct Entry {
  // Content is opened by index, not by name, so two entries with the same name each give their own
  // bytes.
  zip_uint64_t index = 0;
  std::string name;
  mode_t mode = 0;  // type and permission bits, as from stat
};

// Reads the error last recorded on the archive, so call it right after the failure. Failed reads
// of an opened entry are recorded on its zip_file_t instead.
Error ArchiveError(zip_t* archive) { return NewError(zip_error_strerror(zip_get_error(archive))); }

Result<Entry> ReadEntry(zip_t* archive, zip_uint64_t index) {
  const char* name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  if (name == nullptr) return Fail(ArchiveError(archive));
  Entry e{.index = index, .name = name};
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
    return Fail(ArchiveError(archive));
  }
  // Unix archives keep st_mode in the upper 16 bits: 0x81ED0000 gives 0100755. For other systems
  // mode starts at 0, so the entry counts as a regular file unless its name ends in a slash.
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) e.mode = static_cast<mode_t>(attributes >> 16);
  if ((e.mode & S_IFMT) == 0) e.mode |= S_IFREG;
  // The name wins over the stored type: "x/" with mode 0100755 becomes a directory, 040755.
  if (e.name.ends_with('/')) e.mode = S_IFDIR | (e.mode & 07777);
  return e;
}

// A descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Swapping hands the old descriptor to o, whose destructor closes it.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Lets the caller see the result of close, which the destructor drops. fd_ is cleared even on
  // failure, so the destructor cannot close a number that may by then belong to another file.
  int Close() {
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Opens relative beneath root: symbolic links are followed only while they
// stay beneath it. EXDEV and ELOOP from an escape become EscapesBundle.
Result<Fd> OpenBeneath(int root, const std::string& relative, int flags, mode_t mode) {
  const int fd = OpenBeneathRoot(root, relative.c_str(), flags, mode);
  if (fd >= 0) return Fd(fd);
  if (errno == EXDEV) return Fail(EscapesBundle());
  return Fail(ErrnoFailure("open", errno, relative));
}

// relative's directories beneath root, each made 0755 when missing, one
// component at a time inside the folder already reached (so a link made
// earlier is followed only while it stays beneath root); answers the last.
Result<Fd> MakeDirectoriesBeneath(int root, const std::string& relative) {
  // For "Contents/MacOS" this opens ".", makes and opens "Contents", makes "MacOS" inside it and
  // opens "Contents/MacOS" from root again. A relative of "." skips the loop and yields root
  // itself.
  Result<Fd> dir = OpenBeneath(root, ".", O_PATH | O_DIRECTORY, 0);
  size_t from = 0;
  while (dir && relative != ".") {
    size_t slash = relative.find('/', from);
    if (slash == std::string::npos) slash = relative.size();
    const std::string name = relative.substr(from, slash - from);
    const std::string walked = relative.substr(0, slash);
    // EEXIST is accepted because an earlier entry may have left a directory or a link here. The
    // open below decides: O_DIRECTORY refuses a regular file, and a link leading out of root
    // fails.
    if (::mkdirat(dir->get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(ErrnoFailure("mkdir", errno, walked));
    }
    dir = OpenBeneath(root, walked, O_PATH | O_DIRECTORY, 0);
    if (slash == relative.size()) break;
    from = slash + 1;
  }
  return dir;
}

// Expects a cleaned path without a trailing slash. A name without any slash lies in ".", which
// MakeDirectoriesBeneath takes as root.
std::string DirOf(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? "." : relative.substr(0, slash);
}
std::string BaseOf(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

class Extractor {
 public:
  Extractor(zip_t* archive, int root, uint64_t limit) : archive_(archive), root_(root), limit_(limit) {}

  // Judges the cleaned name first, then the type. "Brindlex Service.app/../../evil" cleans to
  // "../evil" and is invalid, while "Brindlex Service.app/../evil" cleans to "evil", which is an
  // escape. What is neither link nor directory is written as a regular file.
  Error Entry(const struct Entry& entry) {
    const std::string name = CleanPath(entry.name);
    if (name == "." || name.starts_with("..") || name.starts_with("/")) {
      return NewError("Service archive contains invalid path");
    }
    if (name != kServiceBundleName && !name.starts_with(kBundlePrefix)) return EscapesBundle();
    // "." stands for the bundle directory itself. A directory entry may name it; Symlink and
    // RegularFile refuse it.
    const std::string relative = name == kServiceBundleName ? "." : name.substr(kBundlePrefix.size());
    if (S_ISLNK(entry.mode)) return Symlink(entry, relative);
    if (S_ISDIR(entry.mode)) {
      Result<Fd> dir = MakeDirectoriesBeneath(root_, relative);
      if (!dir) return ExtractWrapped("create Service bundle directory", dir.error());
      return {};
    }
    return RegularFile(entry, relative);
  }

 private:
  Error Symlink(const struct Entry& entry, const std::string& relative) {
    if (relative == ".") return EscapesBundle();
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> content(zip_fopen_index(archive_, entry.index, 0), zip_fclose);
    if (content == nullptr) return ExtractWrapped("open Service symlink entry", ArchiveError(archive_));
    std::string target(kMaxLinkTargetBytes, '\0');
    size_t got = 0;
    while (got < target.size()) {
      const zip_int64_t n = zip_fread(content.get(), target.data() + got, target.size() - got);
      if (n < 0) {
        return ExtractWrapped("read Service symlink target",
                              NewError(zip_error_strerror(zip_file_get_error(content.get()))));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    target.resize(got);
    // Must come before the join in StaysInBundle, where "Contents" and "/etc" would become
    // "Contents/etc" and pass.
    if (target.starts_with("/")) return NewError("Service archive contains absolute symlink");
    if (!StaysInBundle(DirOf(relative), target)) return NewError("Service archive symlink escapes bundle");

    Result<Fd> dir = MakeDirectoriesBeneath(root_, DirOf(relative));
    if (!dir) return ExtractWrapped("prepare Service symlink directory", dir.error());
    const std::string base = BaseOf(relative);
    // symlinkat does not replace an existing name, so a repeated link fails with EEXIST, whereas a
    // repeated regular file overwrites the first.
    while (::symlinkat(target.c_str(), dir->get(), base.c_str()) != 0) {
      if (errno != EINTR) return ExtractWrapped("create Service symlink", ErrnoFailure("symlink", errno, relative));
    }
    return {};
  }

  // Judges by text alone, from the folder holding the link: in "Contents", "../x" gives "x" and
  // stays, "../../x" gives "../x" and does not. Links already on disk are not consulted;
  // OpenBeneath deals with those when a path is opened.
  static bool StaysInBundle(const std::string& dir, const std::string& target) {
    if (dir.starts_with("..") || dir.starts_with("/")) return false;
    const std::string joined = CleanPath(dir + "/" + target);
    return !joined.starts_with("..") && !joined.starts_with("/");
  }

  Error RegularFile(const struct Entry& entry, const std::string& relative) {
    if (relative == ".") return EscapesBundle();
    Result<Fd> dir = MakeDirectoriesBeneath(root_, DirOf(relative));
    if (!dir) return ExtractWrapped("prepare Service file directory", dir.error());
    // Opened before the output, so an entry that cannot be opened neither creates a file nor
    // truncates an existing one.
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> content(zip_fopen_index(archive_, entry.index, 0), zip_fclose);
    if (content == nullptr) return ExtractWrapped("open Service archive file", ArchiveError(archive_));
    mode_t mode = entry.mode & 0777;
    if (mode == 0) mode = 0644;
    mode &= kFileModeMask;
    Result<Fd> file = OpenBeneath(root_, relative, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!file) return ExtractWrapped("create extracted Service file", file.error());
    // The mode given to open is narrowed by the umask and ignored for a file that already exists,
    // so it is set again on the descriptor.
    if (::fchmod(file->get(), mode) != 0) {
      return ExtractWrapped("create extracted Service file", ErrnoFailure("chmod", errno, relative));
    }
    // Cannot underflow as long as the caller stops at the first error: total_ passes limit_ only
    // in a call that fails.
    const uint64_t allowance = limit_ - total_;
    uint64_t copied = 0;
    Error err;
    static thread_local char buffer[65536];
    // Reads up to one byte more than allowed, to tell too much from just enough. With 10 bytes
    // left the first read asks for 11: a 10-byte file then ends with a read of 0, an 11-byte one
    // leaves copied at 11 and fails below. The bytes unpacked count, not the size the archive
    // states.
    while (!err && copied <= allowance) {
      const zip_uint64_t want = std::min<uint64_t>(sizeof buffer, allowance + 1 - copied);
      const zip_int64_t n = zip_fread(content.get(), buffer, want);
      if (n < 0) {
        err = NewError(zip_error_strerror(zip_file_get_error(content.get())));
        break;
      }
      if (n == 0) break;
      for (size_t done = 0; done < static_cast<size_t>(n) && !err;) {
        const ssize_t w = ::write(file->get(), buffer + done, static_cast<size_t>(n) - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) err = ErrnoFailure("write", errno, relative);
        else done += static_cast<size_t>(w);
      }
      copied += static_cast<uint64_t>(n);
    }
    total_ += copied;
    if (err) return ExtractWrapped("extract Service archive file", err);
    // Closed explicitly because a delayed write error may first show up here.
    if (file->Close() != 0)
      return ExtractWrapped("close extracted Service file", ErrnoFailure("close", errno, relative));
    if (copied > allowance) return NewError("Service archive expanded size exceeds limit");
    return {};
  }

  zip_t* archive_;
  int root_;
  uint64_t limit_;
  uint64_t total_ = 0;
};

}  // namespace

bool isValidExtractedBundle(const std::string& bundle_path) {
  struct stat st;
  const std::string hostd = bundle_path + "/Contents/MacOS/brindlex-desktop-hostd";
  // stat follows links, so the hostd may be a link to a file; a directory of that name does not
  // count.
  return isValidServiceBundle(bundle_path) && ::stat(hostd.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> extractServiceZip(const std::string& package_path, const std::string& staging) {
  return internal::extractServiceZipWithin(package_path, staging, kMaxServiceExpandedBytes);
}

namespace internal {

Result<std::string> extractServiceZipWithin(const std::string& package_path, const std::string& staging,
                                            uint64_t max_expanded_bytes) {
  int code = 0;
  zip_t* opened = zip_open(package_path.c_str(), ZIP_RDONLY, &code);
  if (opened == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text belongs to the zip_error_t, so it has to be read before zip_error_fini.
    const Error err = NewError(zip_error_strerror(&error));
    zip_error_fini(&error);
    return Fail(ExtractWrapped("open Service archive", err));
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(opened, zip_discard);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // The first test catches a negative count before the cast could turn it into a huge one.
  if (count < 1 || static_cast<uint64_t>(count) > kMaxServiceArchiveEntries) {
    return Fail(NewError("Service archive entry count is out of bounds"));
  }
  const int staging_fd = ::open(staging.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (staging_fd < 0) return Fail(ExtractWrapped("open Service archive", ErrnoFailure("open", errno, staging)));
  Fd staging_dir(staging_fd);
  // Every entry lies in the bundle directory, which is made first; a link in
  // its place is never followed.
  const std::string bundle_name(kServiceBundleName);
  if (::mkdirat(staging_fd, bundle_name.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(ExtractWrapped("create Service bundle directory", ErrnoFailure("mkdir", errno, bundle_name)));
  }
  // O_PATH with O_NOFOLLOW alone would open a link itself; O_DIRECTORY turns that into an error.
  const int root_fd = ::openat(staging_fd, bundle_name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) {
    return Fail(ExtractWrapped("create Service bundle directory", ErrnoFailure("open", errno, bundle_name)));
  }
  Fd root(root_fd);
  Extractor extractor(archive.get(), root_fd, max_expanded_bytes);
  for (zip_int64_t i = 0; i < count; ++i) {
    Result<Entry> entry = ReadEntry(archive.get(), static_cast<zip_uint64_t>(i));
    if (!entry) return Fail(ExtractWrapped("open Service archive", entry.error()));
    if (Error err = extractor.Entry(*entry)) return Fail(err);
  }
  const std::string bundle = staging + "/" + bundle_name;
  if (!isValidExtractedBundle(bundle)) return Fail(NewError("extracted Service bundle is incomplete"));
  return bundle;
}

}  // namespace internal

}  // namespace brindlex::servicebootstrap
