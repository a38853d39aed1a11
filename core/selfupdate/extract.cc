/*
 * Unpacks the ZIP through libzip in a single pass over its entries. For each one ReadEntry gathers
 * name, size and mode, archiveEntry checks them and records the path in a set shared by the whole
 * pass, and extractFile writes the regular files beneath the open destination descriptor.
 * Directory entries are checked but create nothing; directories come into being as parents of
 * files. The budget is charged before a file is created, and the first failure ends the pass with
 * the earlier files left in place.
 */
#include "core/selfupdate/extract.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <memory>
#include <set>
#include <string_view>

#include "core/selfupdate/bundle_tree.h"
#include "core/selfupdate/store.h"

namespace brindlex::selfupdate {

namespace {

constexpr std::string_view kRootName = "Brindlex Desktop.app";
// Mark of the root entry in the seen set; no relative path is empty.
const std::string kRootMark;

// libzip's host systems whose external attributes carry a Unix mode.
bool HasUnixMode(uint8_t opsys) { return opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X; }

// One archive entry as extraction sees it.
struct Entry {
  zip_uint64_t index = 0;
  std::string name;
  uint64_t size = 0;  // declared uncompressed size
  mode_t mode = 0;    // type and permission bits, as from stat
};

// The text belongs to the error object, so the Error is built before zip_error_fini releases it.
Error ZipError(zip_error_t* error) {
  Error err = NewError(zip_error_strerror(error));
  zip_error_fini(error);
  return err;
}

Error ArchiveError(zip_t* archive) { return NewError(zip_error_strerror(zip_get_error(archive))); }

Result<Entry> ReadEntry(zip_t* archive, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return Fail(ArchiveError(archive));
  // A missing name becomes empty, which archiveEntry then refuses as a foreign root.
  Entry e{.index = index, .name = st.name != nullptr ? st.name : "", .size = st.size};
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
    return Fail(ArchiveError(archive));
  }
  if (HasUnixMode(opsys)) {
    // The Unix mode sits in the upper 16 bits: 0x81ED0000 gives 0x81ED, which is 0100755, a
    // regular file with 0755.
    e.mode = static_cast<mode_t>(attributes >> 16);
    // Permission bits without a file type count as a regular file; otherwise the S_ISREG check in
    // archiveEntry would refuse the entry.
    if ((e.mode & S_IFMT) == 0) e.mode |= S_IFREG;
  } else {
    // MS-DOS attributes: a directory bit and a read-only bit.
    e.mode = (attributes & 0x10) ? (S_IFDIR | 0777) : (S_IFREG | ((attributes & 0x01) ? 0444 : 0666));
  }
  // A trailing slash outweighs the recorded type. The mask keeps the set-id and sticky bits so
  // that archiveEntry can still refuse them.
  if (e.name.ends_with('/')) e.mode = S_IFDIR | (e.mode & 07777);
  return e;
}

// The entry's path below the bundle root, or empty for the root entry.
Result<std::string> archiveEntry(const Entry& entry, std::set<std::string>& seen) {
  std::string_view name = entry.name;
  if (name.ends_with('/')) name.remove_suffix(1);
  // Tested ahead of the root and directory branches, so those entries are covered as well as
  // files.
  if ((entry.mode & 07000) != 0) return Fail(NewError("Desktop update ZIP has privileged permissions"));
  const bool directory = S_ISDIR(entry.mode);
  if (name == kRootName && directory) {
    if (!seen.insert(kRootMark).second) return Fail(NewError("duplicate Desktop ZIP root"));
    return std::string();
  }
  // The added slash keeps out names that merely begin alike, such as "Brindlex Desktop.app2/x". A
  // regular file named exactly like the root also ends here.
  if (!name.starts_with(std::string(kRootName) + "/")) return Fail(NewError("Desktop update ZIP has a foreign root"));
  std::string relative(name.substr(kRootName.size() + 1));
  // The trailing slash is already gone, so a directory "Contents/x/" and a file "Contents/x" count
  // as duplicates.
  if (!validBundlePath(relative) || !seen.insert(relative).second) {
    return Fail(NewError("Desktop update ZIP path is invalid or duplicated"));
  }
  if (directory) return relative;
  if (!S_ISREG(entry.mode)) return Fail(NewError("Desktop update ZIP has a non-regular file"));
  // With this bound the running total in ExtractEntries cannot overflow: at most 2^30 so far plus
  // at most 2^30 more.
  if (entry.size > kMaxExpandedBytes) return Fail(NewError("Desktop update ZIP file exceeds budget"));
  return relative;
}

Error WriteAll(int fd, const char* data, size_t n) {
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (n > 0) {
    const ssize_t wrote = ::write(fd, data, n);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return ErrnoFailure("write", errno);
    data += wrote;
    n -= static_cast<size_t>(wrote);
  }
  return {};
}

// The parent directories of relative beneath root, each made with 0755.
Error MakeParents(int root, const std::string& relative) {
  // For "Contents/MacOS/brindlex-client" this makes "Contents", then "Contents/MacOS"; the last
  // component is left to the caller. Each parent is opened afresh from root, and EEXIST is
  // accepted because files share parents.
  for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
    const std::string dir = relative.substr(0, slash);
    const size_t cut = dir.rfind('/');
    Result<File> at = openBeneath(root, cut == std::string::npos ? "." : dir.substr(0, cut), O_PATH | O_DIRECTORY, 0);
    if (!at) return at.error();
    const std::string last = cut == std::string::npos ? dir : dir.substr(cut + 1);
    if (::mkdirat(at->fd(), last.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoFailure("mkdir", errno, dir);
  }
  return {};
}

Error extractFile(const Context& ctx, zip_t* archive, int root, const Entry& entry, const std::string& relative) {
  if (Error err = MakeParents(root, relative)) return err;
  // The main executable gets 0755 even when the archive carries no Unix mode for it.
  const mode_t mode = (relative == kExecutablePath || (entry.mode & 0100) != 0) ? 0755 : 0644;
  Result<File> file = openBeneath(root, relative, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!file) return file.error();
  // The mode given at creation is cut by the umask: 0755 under 077 would leave 0700. fchmod sets
  // it in full.
  if (::fchmod(file->fd(), mode) != 0) return Join({ErrnoFailure("chmod", errno, relative), file->Close()});
  zip_file_t* content = zip_fopen_index(archive, entry.index, 0);
  if (content == nullptr) return Join({ArchiveError(archive), file->Close()});

  Error err;
  uint64_t copied = 0;
  // Reading up to one byte past the declared size exposes longer content without copying it all: 5
  // bytes declared as 4 give copied == 5 and fail below. Shorter content ends the loop early and
  // fails the same comparison.
  const uint64_t limit = entry.size + 1;
  char buffer[65536];
  while (!err && copied < limit) {
    if (ctx.Done()) {
      err = ctx.Cause();
      break;
    }
    const zip_uint64_t want = std::min<uint64_t>(sizeof buffer, limit - copied);
    const zip_int64_t n = zip_fread(content, buffer, want);
    if (n < 0) {
      err = NewError(zip_error_strerror(zip_file_get_error(content)));
    } else if (n == 0) {
      break;
    } else {
      err = WriteAll(file->fd(), buffer, static_cast<size_t>(n));
      copied += static_cast<uint64_t>(n);
    }
  }
  if (!err && copied != entry.size) err = NewError("Desktop update ZIP expanded size mismatch");
  if (!err && ::fsync(file->fd()) != 0) err = ErrnoFailure("sync", errno, relative);
  // Reached after a failed copy too, so both the entry and the file are closed and their errors
  // joined to the first one.
  Error closed_entry = zip_fclose(content) == 0 ? Error() : NewError("close Desktop update ZIP entry");
  return Join({err, closed_entry, file->Close()});
}

Error ExtractEntries(const Context& ctx, zip_t* archive, zip_int64_t count, int root) {
  std::set<std::string> seen;
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    Result<Entry> entry = ReadEntry(archive, static_cast<zip_uint64_t>(i));
    if (!entry) return entry.error();
    Result<std::string> relative = archiveEntry(*entry, seen);
    if (!relative) return relative.error();
    if (relative->empty() || S_ISDIR(entry->mode)) continue;
    total += entry->size;
    // Checked before extractFile, so the file that breaks the budget is not created.
    if (total > kMaxExpandedBytes) return NewError("Desktop update expanded size exceeds budget");
    if (Error err = extractFile(ctx, archive, root, *entry, *relative)) return err;
  }
  for (std::string_view required : kRuntimeFiles) {
    if (!seen.contains(std::string(required))) {
      return NewError("Desktop update ZIP lacks required runtime file " + std::string(required));
    }
  }
  return syncDirectory(root, ".");
}

}  // namespace

Error extractArchive(const Context& ctx, const std::string& archive_path, const std::string& destination) {
  int code = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    return ZipError(&error);
  }
  auto discard = [](zip_t* a) { zip_discard(a); };
  // From here on the archive is released on every return path. zip_discard closes it without
  // writing anything back.
  std::unique_ptr<zip_t, decltype(discard)> owned_archive(archive, discard);
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return ArchiveError(archive);
  if (static_cast<uint64_t>(count) > kMaxArchiveEntries) {
    return NewError("Desktop update ZIP contains too many entries");
  }
  // mkdir fails if anything already has this name, so extraction starts from an empty directory.
  if (::mkdir(destination.c_str(), 0755) != 0) return ErrnoFailure("mkdir", errno, destination);
  // O_NOFOLLOW refuses a link put in the directory's place since mkdir. Later paths are resolved
  // from this descriptor, not from the destination string.
  const int fd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrnoFailure("open", errno, destination);
  File root(fd);
  Error err = ExtractEntries(ctx, archive, count, root.fd());
  return Join({err, root.Close()});
}

}  // namespace brindlex::selfupdate
