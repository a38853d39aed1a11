/*
 * Resolves the bootstrap's directories, looks for an installed or running service, keeps the state
 * file and picks a folder for a new bundle. ResolvePaths comes first, since its result feeds the
 * other steps. What is known between calls lives on disk, so each call looks at the file system
 * afresh. Saving goes through a temporary file and a rename, while loading turns every failure
 * into the zero state.
 */
#include "core/servicebootstrap/detection.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/base/file.h"
#include "core/base/time.h"
#include "core/selfupdate/store.h"
#include "core/servicebootstrap/install_lock.h"
#include "core/servicebootstrap/internal/fields.h"

namespace brindlex::servicebootstrap {

namespace {

using internal::Omit;

// The state file is a few dozen bytes; anything far larger is damage.
constexpr size_t kMaxStateBytes = 65536;

// False flags are left out, so a dismissal is stored as "dismissed" and "updated_at" alone; the
// absent "completed" reads back as its default, false.
template <typename V, typename S>
void StateFields(V& v, S& s) {
  v("dismissed", s.dismissed, Omit::kEmpty);
  v("completed", s.completed, Omit::kEmpty);
  v("updated_at", s.updated_at, Omit::kEmpty);
}

// Avoids a doubled slash: "/a/" and "b" give "/a/b", as do "/a" and "b". An empty dir yields the
// bare name, a relative path.
std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// False for a missing path or a dangling link as well, because stat must succeed first.
bool IsNonDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string StatePath(const ResolvedPaths& paths) { return Join(paths.state_dir, kStateFileName); }

// mkdir -p with mode for every directory it makes.
Error MakeDirectories(const std::string& path, mode_t mode) {
  // A directory that already exists keeps its mode; only those made below get the requested one.
  if (path.empty() || IsDirectory(path)) return {};
  // The search starts before a trailing slash, so the parent is a real step up: "/a/b/" starts at
  // index 3, finds the slash at 2 and recurses on "/a".
  const size_t slash = path.find_last_of('/', path.size() - (path.back() == '/' ? 2 : 1));
  // A slash at index 0 means the parent is the root, which ends the recursion.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirectories(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Another process may have made the directory since the check above; that counts as success.
    // Anything else of that name is an error.
    if (errno == EEXIST && IsDirectory(path)) return {};
    return ErrnoFailure("mkdir", errno, path);
  }
  // Exactly mode, whatever the umask.
  if (::chmod(path.c_str(), mode) != 0) return ErrnoFailure("chmod", errno, path);
  return {};
}

// write may take only part of the bytes: if it takes 6 of 10, the next round sends the remaining
// 4. An interrupted call is repeated with nothing consumed.
Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoFailure("write", errno, path);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The temporary file is made exclusively and never through a link; a stale
// one from an interrupted write is removed (unlink does not follow links).
Error WriteTemporary(const std::string& temp, std::string_view bytes) {
  int fd = -1;
  // The second attempt exists only for the case where the first found a stale file and removed it.
  // If the name is taken again by then, the write fails.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && attempt == 0 && ::unlink(temp.c_str()) == 0) continue;
    if (fd < 0) return ErrnoFailure("open", errno, temp);
  }
  Error err = WriteAll(fd, bytes, temp);
  // Data must reach the disk before the caller renames the file into place, or a crash could leave
  // the final name with incomplete content.
  if (!err && ::fsync(fd) != 0) err = ErrnoFailure("sync", errno, temp);
  // The descriptor is closed even after a failure, but the earlier error is the one reported.
  if (::close(fd) != 0 && !err) err = ErrnoFailure("close", errno, temp);
  if (err) ::unlink(temp.c_str());
  return err;
}

}  // namespace

Error DecodeJson(const json::Value& v, persistedState& out) {
  return internal::ReadRecord(v, "persistedState", out, BRINDLEX_SERVICE_FIELDS(StateFields));
}
void WriteJson(json::Writer& w, const persistedState& state) {
  internal::WriteRecord(w, state, BRINDLEX_SERVICE_FIELDS(StateFields));
}

Result<ResolvedPaths> ResolvePaths(const Policy& policy) {
  // Positional initialisation: the order must follow ResolvedPaths, which differs from Policy's.
  // All members are strings, so a swap would still compile.
  ResolvedPaths paths{policy.system_apps_dir, policy.user_apps_dir, policy.state_dir, policy.service_data_root};
  if (paths.system_apps_dir.empty()) paths.system_apps_dir = "/Applications";
  // Returns before HOME is read, so a fully specified policy works in an environment without one.
  if (!paths.user_apps_dir.empty() && !paths.state_dir.empty() && !paths.service_data_root.empty()) return paths;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return Fail(NewError("resolve user home directory: $HOME is not defined"));
  }
  const std::string home_dir(home);
  if (paths.user_apps_dir.empty()) paths.user_apps_dir = Join(home_dir, "Applications");
  // State and service data share this default, which puts the state file and "service.lock" in the
  // same directory.
  if (paths.state_dir.empty()) paths.state_dir = Join(home_dir, ".brindlex");
  if (paths.service_data_root.empty()) paths.service_data_root = Join(home_dir, ".brindlex");
  return paths;
}

bool isValidServiceBundle(const std::string& bundle_path) {
  if (bundle_path.empty() || !IsDirectory(bundle_path)) return false;
  return IsNonDirectory(Join(bundle_path, "Contents/MacOS/Brindlex")) &&
         IsNonDirectory(Join(bundle_path, "Contents/Info.plist"));
}

std::optional<std::string> DetectInstalled(const ResolvedPaths& paths) {
  // The order is the precedence: with a valid bundle in both folders, the system one is returned.
  for (const std::string* dir : {&paths.system_apps_dir, &paths.user_apps_dir}) {
    const std::string bundle = Join(*dir, kServiceBundleName);
    if (isValidServiceBundle(bundle)) return bundle;
  }
  // Reached only when neither folder has a valid bundle. The result is then the lock's path, so a
  // caller can't assume it names a bundle. A lock file that exists but isn't held doesn't count.
  const std::string lock = Join(paths.service_data_root, "service.lock");
  if (isFileLocked(lock)) return lock;
  return std::nullopt;
}

persistedState loadPersistedState(const ResolvedPaths& paths) {
  Result<std::string> text = ReadFileLimited(StatePath(paths), kMaxStateBytes, true);
  if (!text) return {};
  Result<json::Document> doc = json::Document::Parse(*text);
  persistedState state;
  // Decode returns an error that tests true on failure. A fresh zero state is returned then, so
  // fields filled before the failure are dropped.
  if (!doc || json::Decode(doc->root(), state)) return {};
  return state;
}

// The earlier file isn't read or merged: both flags are replaced, so saving (true, false) after
// (false, true) clears completed.
Error savePersistedState(const ResolvedPaths& paths, bool dismissed, bool completed) {
  if (Error err = MakeDirectories(paths.state_dir, 0700)) {
    return WithCause("create Service bootstrap state directory: " + err.text(), err);
  }
  WallTime now = NowUTC();
  // With zero nanoseconds the formatter writes no fraction, which keeps updated_at at whole
  // seconds.
  now.nanos = 0;
  const persistedState state{dismissed, completed, FormatRFC3339Nano(now)};
  json::Writer w;
  WriteJson(w, state);
  if (Error err = w.error()) return WithCause("encode Service bootstrap state: " + err.text(), err);
  const std::string path = StatePath(paths);
  // The temporary file sits in the same directory so that the rename stays within one file system
  // and swaps the file in one step; a reader sees the old content or the new.
  const std::string temp = path + ".tmp";
  if (Error err = WriteTemporary(temp, w.text())) {
    return WithCause("write Service bootstrap temp state: " + err.text(), err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // The error is built before the unlink, which could overwrite errno.
    const Error err = ErrnoFailure("rename", errno, temp + " " + path);
    ::unlink(temp.c_str());
    return WithCause("commit Service bootstrap state: " + err.text(), err);
  }
  return {};
}

// Making a real file tests what an install will need, including a read-only volume, which mode
// bits alone would not reveal.
bool canWriteDirectory(const std::string& directory) {
  if (!IsDirectory(directory)) return false;
  Result<std::string> suffix = selfupdate::nonce();
  if (!suffix) return false;
  const std::string probe = Join(directory, ".brindlex-service-probe-" + *suffix);
  // O_EXCL makes a name clash fail instead of opening, and later deleting, somebody else's file.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  // A probe that can't be removed makes the answer false, even though creating it worked.
  return ::unlink(probe.c_str()) == 0;
}

Result<std::string> chooseWritableAppsDir(const ResolvedPaths& paths) {
  if (canWriteDirectory(paths.system_apps_dir)) return paths.system_apps_dir;
  // The user's folder is made only after the system folder was refused, so a successful first
  // choice leaves no empty folder behind.
  if (Error err = MakeDirectories(paths.user_apps_dir, 0755)) {
    return Fail(WithCause("prepare user Applications directory: " + err.text(), err));
  }
  if (canWriteDirectory(paths.user_apps_dir)) return paths.user_apps_dir;
  return Fail(NewError("neither system nor user Applications directory is writable"));
}

}  // namespace brindlex::servicebootstrap
