/*
 * Gives an installation a lasting random number for staged rollouts and picks the order of its
 * feeds. A stored bucket is read and checked first; if it is missing or unusable, a new one is
 * drawn, written to a temporary file and renamed into place for later calls to read. Feed order
 * follows the cloud URL's host and falls back to the locale, and an archive location can be moved
 * to a feed's origin.
 */
#include "core/selfupdate/rollout.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "core/base/file.h"
#include "core/base/strings.h"
#include "core/base/url.h"
#include "core/selfupdate/update_origins.h"

namespace brindlex::selfupdate {

namespace {

constexpr int kBuckets = 100;
// Anything longer is no bucket; it is replaced like any unusable content.
constexpr size_t kMaxBucketFileBytes = 4096;

// directory and its missing parents, each made with mode 0700.
Error MakeDirectories(std::string directory) {
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  struct stat st;
  // An existing directory ends the recursion and keeps its mode; a file in its place fails with
  // ENOTDIR.
  if (::stat(directory.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : ErrnoFailure("mkdir", ENOTDIR, directory);
  }
  const size_t slash = directory.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirectories(directory.substr(0, slash))) return err;
  }
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoFailure("mkdir", errno, directory);
  return {};
}

// The stored bucket, or none when the content is not a number from 0 to 99.
std::optional<int> ParseBucket(std::string_view text) {
  text = TrimSpace(text);
  int value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts a minus sign, so -0 would pass as 0 without the check on the first
  // character. The end check refuses trailing text such as 7x.
  if (text.empty() || text.front() == '-' || ec != std::errc() || end != text.data() + text.size()) return {};
  if (value < 0 || value >= kBuckets) return {};
  return value;
}

Result<int> DrawBucket() {
  // Bytes of 200 and above are drawn again, so every bucket is equally likely.
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::getrandom(&byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoFailure("getrandom", errno));
    // Of the 256 byte values, 0 to 199 hold each bucket exactly twice: 37 and 137 both give 37,
    // while 237 is drawn again. A plain remainder would favour buckets 0 to 55.
    if (n == 1 && byte < 2 * kBuckets) return byte % kBuckets;
  }
}

// Writes the bucket into a private temporary file that is made exclusively
// and never through a symbolic link.
Error WriteTemporary(const std::string& temporary, int bucket) {
  // Clears a leftover of an earlier process with the same id, which O_EXCL would otherwise refuse.
  // unlink removes a symbolic link itself, not its target.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return ErrnoFailure("remove", errno, temporary);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoFailure("open", errno, temporary);
  const std::string text = std::to_string(bucket) + "\n";
  Error err;
  // A short write counts as a failure, since a cut-off number could still parse as a different
  // bucket.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    err = ErrnoFailure("write", errno == 0 ? EIO : errno, temporary);
  }
  if (::close(fd) != 0 && !err) err = ErrnoFailure("close", errno, temporary);
  if (err) ::unlink(temporary.c_str());
  return err;
}

// The dot check keeps ab.test from passing for the domain b.test, while a.b.test passes. The
// comparison is case-sensitive, so host must already be lower case.
bool UnderDomain(const std::string& host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

Result<int> LoadOrCreateBucket(std::string_view directory) {
  if (TrimSpace(directory).empty()) return Fail(NewError("rollout bucket directory is required"));
  const std::string dir(directory);
  if (Error err = MakeDirectories(dir)) return Fail(Wrap("create rollout bucket directory", err));
  const std::string path = dir + "/" + std::string(kBucketFileName);
  Result<std::string> content = ReadFileLimited(path, kMaxBucketFileBytes, true);
  if (content) {
    // Unusable content falls through to a new draw, as do a missing and an oversized file. Other
    // read errors return at once, so a bucket that merely can't be read isn't replaced.
    if (std::optional<int> bucket = ParseBucket(*content)) return *bucket;
  } else if (!Is(content.error(), ErrNotExist()) && !Is(content.error(), ErrFileTooLarge())) {
    return Fail(Wrap("read rollout bucket", content.error()));
  }
  Result<int> bucket = DrawBucket();
  if (!bucket) return Fail(Wrap("generate rollout bucket", bucket.error()));
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  if (Error err = WriteTemporary(temporary, *bucket)) return Fail(Wrap("write rollout bucket", err));
  // The rename is atomic, so a reader meets the old content or the whole new one. It needs the
  // temporary file on the same file system, hence in the same directory.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    Error err = ErrnoFailure("rename", errno, path);
    ::unlink(temporary.c_str());
    return Fail(Wrap("commit rollout bucket", err));
  }
  return *bucket;
}

bool preferCNOrigin(std::string_view cloud_base_url, std::string_view locale) {
  if (Result<url::URL> u = url::Parse(TrimSpace(cloud_base_url)); u) {
    const std::string host = AsciiLower(u->Hostname());
    if (!host.empty()) {
      if (UnderDomain(host, kChinaCloudDomain)) return true;
      if (UnderDomain(host, kGlobalCloudDomain)) return false;
    }
  }
  // zh-Hans-CN becomes zh_hans_cn and matches; zh_TW.UTF-8 matches neither prefix.
  std::string normalized = AsciiLower(TrimSpace(locale));
  for (char& c : normalized) {
    if (c == '-') c = '_';
  }
  return normalized.starts_with("zh_cn") || normalized.starts_with("zh_hans");
}

std::string currentSystemLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !TrimSpace(value).empty()) return std::string(TrimSpace(value));
  }
  return {};
}

std::vector<std::string> OrderedFeeds(const Policy& policy) {
  const std::string primary(TrimSpace(policy.feed));
  if (primary.empty()) return {};
  // u->host includes the port, so a regional host with :443 is treated as a custom feed.
  if (Result<url::URL> u = url::Parse(primary);
      u && u->scheme == "https" && (u->host == kChinaDownloadHost || u->host == kGlobalDownloadHost)) {
    // Only the path is carried over: a query on the feed is dropped, and the policy's fallback is
    // not used for regional feeds.
    const std::string path = u->EscapedPath();
    std::string china = "https://" + std::string(kChinaDownloadHost) + path;
    std::string global = "https://" + std::string(kGlobalDownloadHost) + path;
    const std::string locale = policy.locale.empty() ? currentSystemLocale() : policy.locale;
    if (preferCNOrigin(policy.cloud_base_url, locale)) return {china, global};
    return {global, china};
  }
  std::vector<std::string> feeds = {primary};
  const std::string fallback(TrimSpace(policy.fallback_feed));
  if (!fallback.empty() && fallback != primary) feeds.push_back(fallback);
  return feeds;
}

Result<std::string> RewriteArchiveOrigin(std::string_view archive, std::string_view feed) {
  Result<url::URL> a = url::Parse(archive);
  if (!a) return Fail(a.error());
  Result<url::URL> f = url::Parse(feed);
  if (!f) return Fail(f.error());
  // host carries the port with it; path and query stay the archive's.
  a->scheme = f->scheme;
  a->host = f->host;
  return a->String();
}

}  // namespace brindlex::selfupdate
