#include "plugins/native_platform/file_preview/preview_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"

namespace brindlex::file_preview {

namespace {

constexpr size_t kHashChunkBytes = 65'536;
constexpr std::array<std::string_view, 12> kExtensions = {"pdf", "doc",  "docx", "xls", "xlsx", "ppt",
                                                          "pptx", "png", "jpg",  "jpeg", "gif", "webp"};

// One counter per process for every staging name, so names never repeat
// within the process; the process id keeps them apart across processes.
std::atomic<uint64_t> staging_counter{0};

std::string staging_suffix() {
  return std::to_string(getpid()) + "-" + std::to_string(staging_counter.fetch_add(1, std::memory_order_relaxed));
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes now; the close's own result is of no use to any caller here.
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The names in an open directory, "." and ".." left out; 0 or the errno of
// a failed read.
int list_names(DIR* dir, std::vector<std::string>& names) {
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) return errno;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

int remove_contents(int dir_fd);

// Removes one entry of the directory dir_fd: a file or link by unlinking, a
// directory with everything in it. Links are removed, never followed.
int remove_entry(int dir_fd, const std::string& name) {
  if (unlinkat(dir_fd, name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  const int child = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (child < 0) return errno;
  if (int err = remove_contents(child)) return err;
  return unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Empties the directory dir_fd (taking ownership of the descriptor).
int remove_contents(int dir_fd) {
  DirPtr dir(fdopendir(dir_fd));
  if (!dir) {
    const int err = errno;
    close(dir_fd);
    return err;
  }
  // Names are gathered first, so removals never disturb the listing.
  std::vector<std::string> names;
  if (int err = list_names(dir.get(), names)) return err;
  for (const std::string& name : names) {
    if (int err = remove_entry(dirfd(dir.get()), name)) return err;
  }
  return 0;
}

// Removes path and everything under it without following symbolic links: a
// path that is itself a link removes only the link. 0 or the first errno.
int remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 ? 0 : errno;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  if (int err = remove_contents(fd)) return err;
  return rmdir(path.c_str()) == 0 ? 0 : errno;
}

// Writes every byte: a short write goes on with the rest, an interrupted one
// is retried, one that takes nothing is "write zero".
PreviewResult<void> write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(errno, "write", path));
    }
    if (n == 0) return std::unexpected(PreviewError{kWriteZero, std::nullopt, "failed to write whole buffer"});
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates path as a new private file (never through a link, never over an
// existing name), writes bytes and closes it.
PreviewResult<void> write_new_file(const std::string& path, std::string_view bytes) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(os_failure(errno, "create", path));
  return write_all(fd.get(), bytes, path);
}

bool size_allowed(uint64_t size) { return size >= 1 && size <= kMaxPreviewBytes; }

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

// What pruning knows of one entry directory.
struct PruneRecord {
  std::string path;
  std::string name;
  uint64_t size = 0;
  timespec newest{0, 0};
};

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Size and newest modification time of the regular files directly inside
// the directory; an unlistable directory counts as empty and ancient.
void measure_entry(PruneRecord& record) {
  DirPtr dir(opendir(record.path.c_str()));
  if (!dir) return;
  std::vector<std::string> names;
  list_names(dir.get(), names);
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    record.size = saturating_add(record.size, static_cast<uint64_t>(st.st_size));
    if (earlier(record.newest, st.st_mtim)) record.newest = st.st_mtim;
  }
}

}  // namespace

PreviewResult<std::string> check_preview_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return std::unexpected(invalid());
  if (name.front() == '.' || name.find("..") != std::string_view::npos) return std::unexpected(invalid());
  for (size_t pos = 0; pos < name.size();) {
    const utf8::Rune rune = utf8::Decode(name, pos);
    // Invalid UTF-8 cannot be a name the page meant; it is refused rather
    // than staged under bytes nobody can read back.
    if (rune.value == utf8::kReplacement && rune.size == 1) return std::unexpected(invalid());
    const char32_t r = rune.value;
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == '/' || r == '\\') return std::unexpected(invalid());
    pos += rune.size;
  }
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::unexpected(invalid());
  const std::string extension = AsciiLower(name.substr(dot + 1));
  if (std::find(kExtensions.begin(), kExtensions.end(), extension) == kExtensions.end()) {
    return std::unexpected(invalid());
  }
  return std::string(name);
}

bool valid_digest(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return encoding::HexLower(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

PreviewResult<void> ensure_private_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return {};
  const int err = errno;
  if (err != EEXIST) return std::unexpected(os_failure(err, "create directory", path));
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::unexpected(os_failure(errno, "stat", path));
  if (S_ISDIR(st.st_mode) && (st.st_mode & 0077) == 0) return {};
  return std::unexpected(os_failure(EEXIST, "create directory", path));
}

PreviewResult<std::optional<std::string>> verify_cached_digest_file(const std::string& root, std::string_view name,
                                                                    std::string_view digest) {
  if (!check_preview_name(name) || !valid_digest(digest)) return std::unexpected(invalid());
  const std::string entry = join(join(root, kDigestAreaName), digest);
  const std::string file = join(entry, name);
  auto untrusted = [&entry]() -> std::optional<std::string> {
    remove_tree(entry);
    return std::nullopt;
  };

  // Opened without following a link and checked on the descriptor, so what
  // is checked is what gets hashed. O_NONBLOCK keeps a FIFO from stalling
  // the open; it is refused below as not a regular file.
  UniqueFd fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    // The file's own status tells a failure on the way to the file (an
    // error) from a file that exists but cannot be opened (untrusted).
    struct stat st;
    if (lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return std::unexpected(os_failure(errno, "stat", file));
    }
    return untrusted();
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0077) != 0 ||
      !size_allowed(static_cast<uint64_t>(st.st_size))) {
    return untrusted();
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return untrusted();
  std::vector<char> buffer(kHashChunkBytes);
  uint64_t count = 0;
  for (;;) {
    const ssize_t n = read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return untrusted();
    if (n == 0) break;
    count = saturating_add(count, static_cast<uint64_t>(n));
    if (count > kMaxPreviewBytes) return untrusted();
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  fd.reset();
  if (count == 0) return untrusted();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1) return untrusted();
  if (encoding::HexLower(std::string_view(reinterpret_cast<const char*>(md), md_len)) != digest) return untrusted();
  return file;
}

PreviewResult<std::string> save_file(const std::string& root, std::string_view name, std::string_view bytes) {
  if (!size_allowed(bytes.size()) || !check_preview_name(name)) return std::unexpected(invalid());
  if (auto ok = ensure_private_dir(root); !ok) return std::unexpected(ok.error());
  const std::string staging_dir = join(root, staging_suffix());
  if (mkdir(staging_dir.c_str(), 0700) != 0) {
    return std::unexpected(os_failure(errno, "create directory", staging_dir));
  }
  const std::string file = join(staging_dir, name);
  if (auto written = write_new_file(file, bytes); !written) {
    return std::unexpected(cleanup_after_failure(staging_dir, written.error()));
  }
  return file;
}

PreviewResult<std::string> save_digest_file(const std::string& root, std::string_view name, std::string_view digest,
                                            std::string_view bytes) {
  if (!size_allowed(bytes.size()) || !check_preview_name(name) || !valid_digest(digest)) {
    return std::unexpected(invalid());
  }
  if (sha256_hex(bytes) != digest) return std::unexpected(invalid());
  const std::string area = join(root, kDigestAreaName);
  const std::string entry = join(area, digest);
  for (const std::string* dir : {&root, &area, &entry}) {
    if (auto ok = ensure_private_dir(*dir); !ok) return std::unexpected(ok.error());
  }
  const std::string file = join(entry, name);
  const std::string staging = join(entry, ".staging-" + staging_suffix());
  PreviewResult<void> placed = write_new_file(staging, bytes);
  if (placed && rename(staging.c_str(), file.c_str()) != 0) placed = std::unexpected(os_failure(errno, "rename", file));
  if (!placed) {
    unlink(staging.c_str());
    return std::unexpected(placed.error());
  }
  if (auto pruned = prune_digest_cache(area, digest); !pruned) return std::unexpected(pruned.error());
  return file;
}

PreviewResult<void> prune_digest_cache(const std::string& digest_area, std::string_view keep) {
  DirPtr dir(opendir(digest_area.c_str()));
  if (!dir) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_failure(errno, "read directory", digest_area));
  }
  std::vector<std::string> names;
  list_names(dir.get(), names);
  dir.reset();

  std::vector<PruneRecord> records;
  for (const std::string& name : names) {
    PruneRecord record;
    record.path = join(digest_area, name);
    struct stat st;
    if (stat(record.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    record.name = utf8::Sanitize(name);
    measure_entry(record);
    records.push_back(std::move(record));
  }

  uint64_t total = 0;
  for (const PruneRecord& record : records) total = saturating_add(total, record.size);
  size_t count = records.size();
  std::stable_sort(records.begin(), records.end(),
                   [](const PruneRecord& a, const PruneRecord& b) { return earlier(a.newest, b.newest); });
  for (const PruneRecord& record : records) {
    if (total <= kMaxDigestCacheBytes && count <= kMaxDigestCacheEntries) break;
    if (record.name == keep) continue;
    remove_tree(record.path);
    total -= std::min(total, record.size);
    --count;
  }
  return {};
}

PreviewError cleanup_after_failure(const std::string& staging_dir, const PreviewError& failure) {
  const int err = remove_tree(staging_dir);
  if (err == 0) return failure;
  std::string message(failure.kind);
  message += "; cleanup: ";
  message += kind_for_errno(err);
  return PreviewError{failure.kind, std::nullopt, std::move(message)};
}

PreviewResult<void> clear_root(const std::string& root) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_failure(errno, "stat", root));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(invalid());
  if (int err = remove_tree(root)) return std::unexpected(os_failure(err, "remove", root));
  return {};
}

PreviewResult<void> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  auto made = [&path] {
    if (mkdir(path.c_str(), 0777) == 0) return 0;
    const int err = errno;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : err;
  };
  int err = made();
  if (err == ENOENT) {
    if (std::optional<std::string> parent = parent_dir(path)) {
      if (auto ok = create_dir_all(*parent); !ok) return ok;
      err = made();
    }
  }
  if (err != 0) return std::unexpected(os_failure(err, "create directory", path));
  return {};
}

std::optional<std::string> parent_dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent.empty() ? "/" : parent);
}

}  // namespace brindlex::file_preview
