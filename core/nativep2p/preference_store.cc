/*
 * Keeps a bounded list of network paths that worked, at most one per scope, in a JSON file inside
 * a private folder for each component. The first operation that needs the data opens the folder,
 * takes an exclusive lock and reads the file; later ones work from memory and rewrite the whole
 * file when the list changes. Versions and startup flags live beside the list in states_ and are
 * not saved. Callers get a version from a lookup and hand it back later, so that a stale result
 * can be refused. mu_ guards all of this, and the methods ending in Locked expect it to be held.
 */
#include "core/nativep2p/preference_store.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/nativep2p/json_text.h"
#include "core/nativep2p/preference_scope.h"
#include "core/nativep2p/service_reference.h"

namespace brindlex::nativep2p {

namespace {

constexpr const char* kLockName = "writer.lock";
constexpr const char* kDataName = "successful-paths.json";
constexpr const char* kTempPrefix = ".successful-paths-";
constexpr size_t kMaxFileBytes = 65536;

// The length must match exactly; upper and lower case digits are both accepted. The cast matters
// because std::isxdigit is undefined for negative char values.
bool hexText(const std::string& text, size_t size) {
  if (text.size() != size) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// max is inclusive and counts bytes. Empty text fails, so callers with an optional member test for
// that first.
bool nameText(const std::string& text, size_t max, bool dot_underscore) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || (dot_underscore && (c == '_' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

bool validIdentity(const SuccessfulPath& path) {
  if (!hexText(path.scope, 64)) return false;
  if (!path.interface_name.empty() && !nameText(path.interface_name, 32, true)) return false;
  // A network service is only meaningful together with an interface, so a record that names the
  // service alone is invalid.
  if (!path.network_service.empty() &&
      (path.interface_name.empty() || !nameText(path.network_service, 128, false))) {
    return false;
  }
  return path.ice_service.empty() || hexText(path.ice_service, 64);
}

// The record's members in file order; empty optional members stay out.
void writePath(json::Writer& w, const SuccessfulPath& p) {
  w.BeginObject().Key("scope").String(p.scope);
  if (!p.interface_name.empty()) w.Key("interface").String(p.interface_name);
  if (!p.network_service.empty()) w.Key("network_service").String(p.network_service);
  if (!p.ice_service.empty()) w.Key("ice_service").String(p.ice_service);
  if (!p.transport.empty()) w.Key("transport").String(p.transport);
  w.Key("source").String(p.source).Key("family").Int(p.family).EndObject();
}

// version starts at 0, so a document that leaves it out cannot pass for version 1.
struct PreferenceDocument {
  int64_t version = 0;
  std::vector<SuccessfulPath> paths;
};

}  // namespace

// Only the shape is checked here. Ranges and allowed values are left to validSuccessfulPath(),
// which readLocked() runs on each record.
Error DecodeJson(const json::Value& v, SuccessfulPath& out) {
  json::ObjectReader r(v, "successfulPath", {.strict = true});
  int32_t family = 0;
  r.Field("scope", out.scope)
      .Field("interface", out.interface_name)
      .Field("network_service", out.network_service)
      .Field("ice_service", out.ice_service)
      .Field("transport", out.transport)
      .Field("source", out.source)
      .Field("family", family);
  out.family = family;
  return r.Finish();
}

namespace {

Error DecodeJson(const json::Value& v, PreferenceDocument& out) {
  json::ObjectReader r(v, "preferenceDocument", {.strict = true});
  r.Field("version", out.version).Field("paths", out.paths);
  return r.Finish();
}


// One document from data; a second value after it is refused.
Result<PreferenceDocument> decodeDocument(std::string_view data) {
  std::string_view text = skipJsonSpace(data);
  const size_t end = jsonValueEnd(text);
  // When no end of the value is found, the whole text goes to the parser, so the error comes from
  // there.
  std::string_view first = end == std::string_view::npos ? text : text.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : skipJsonSpace(text.substr(end));
  Result<json::Document> doc = json::Document::Parse(first);
  if (!doc) return Fail(doc.error());
  PreferenceDocument out;
  if (Error err = json::Decode(doc->root(), out)) return Fail(err);
  // The first value has already been parsed and decoded, so its errors take precedence over
  // trailing data. A second valid value gives the plain trailing error, and unreadable text adds
  // its own parse error. The newline that encodePreferenceDocument() appends is skipped as space.
  if (!rest.empty()) {
    const size_t next = jsonValueEnd(rest);
    Result<json::Document> second = json::Document::Parse(next == std::string_view::npos ? rest : rest.substr(0, next));
    Error trailing = NewError("trailing native P2P preference data");
    return Fail(second ? trailing : Join({trailing, second.error()}));
  }
  return out;
}

// A negative descriptor counts as nothing to close, so callers need not check whether one was
// opened.
Error closeFd(int fd, const char* what) {
  if (fd >= 0 && ::close(fd) != 0) return ErrnoFailure("close", errno, what);
  return {};
}

// Eight bytes become 16 hexadecimal digits, which saveLocked() appends to kTempPrefix.
std::string randomSuffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The name only has to be unique in a private folder; O_EXCL catches a clash.
    const uint64_t fallback = static_cast<uint64_t>(::getpid()) ^ static_cast<uint64_t>(::time(nullptr));
    std::memcpy(bytes, &fallback, sizeof bytes);
  }
  return encoding::HexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The platform's error for a file used after close.
const Error& ErrFileClosed() {
  static const Error err = NewError("file already closed");
  return err;
}

Error openPreferencesError(const Error& err) {
  if (!err) return {};
  return WithCause("open native P2P preferences: " + err.text(), err);
}

}  // namespace

// The gate for both directions: readLocked() rejects the file if one record fails this, and
// record() refuses to store such a path.
bool validSuccessfulPath(const SuccessfulPath& path) {
  if (!validIdentity(path) || path.source != kMatchedHeartbeat) return false;
  if (path.family != 4 && path.family != 6) return false;
  static const char* const kTransports[] = {"", "udp", "tcp", "tls", "dtls", "direct"};
  return std::any_of(std::begin(kTransports), std::end(kTransports),
                     [&](const char* t) { return path.transport == t; });
}

bool applicableSuccessfulPath(const SuccessfulPath& path, const std::vector<protocol::P2PICEServer>& servers,
                              bool relay_only, int family) {
  // A default path, as a lookup returns when nothing is remembered, has no scope and stops here.
  if (path.scope.empty()) return false;
  // A requested family other than 4 or 6 sets no limit, so 0 accepts a path of either family.
  if ((family == 4 || family == 6) && family != path.family) return false;
  if (relay_only && (path.family == 6 || path.transport == "direct")) return false;
  // A path without an ICE service does not depend on the server list. Otherwise one of the current
  // URLs must give the same reference, so a path through a server that is no longer configured is
  // not applied.
  if (path.ice_service.empty()) return true;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (iceServiceReference(url) == path.ice_service) return true;
    }
  }
  return false;
}

// Writes version 1, the one version readLocked() accepts.
std::string encodePreferenceDocument(const std::vector<SuccessfulPath>& paths) {
  json::Writer w;
  w.BeginObject().Key("version").Int(1).Key("paths").BeginArray();
  for (const auto& p : paths) writePath(w, p);
  w.EndArray().EndObject();
  return w.Take() + "\n";
}

PreferenceStore::PreferenceStore(std::string directory, std::string component, DiagnosticFunc diagnostic)
    : directory_(std::move(directory)), component_(std::move(component)), diagnostic_(std::move(diagnostic)) {}

// The error from close() is dropped here; an owner that needs it calls close() first.
PreferenceStore::~PreferenceStore() { close(); }

void PreferenceStore::reportLoad(const Error& err) const {
  if (err && diagnostic_) diagnostic_(err);
}

// Loads once and remembers the outcome. A damaged or badly protected file therefore gives the same
// error on each later operation, and the mutating methods return before they could overwrite it.
Error PreferenceStore::loadLocked() {
  if (closed_) return ErrFileClosed();
  if (!loaded_) {
    // Set before the attempt, so a failure counts as loaded as well; only a contended lock resets
    // it below.
    loaded_ = true;
    states_.clear();
    paths_.clear();
    Error err = openLocked();
    loadErr_ = openPreferencesError(err);
    if (err) {
      // Another holder has the lock: try again on the next operation.
      bool contended = false;
      if (auto* e = As<ErrnoError>(err)) contended = e->errno_value() == EWOULDBLOCK || e->errno_value() == EAGAIN;
      // The error is still returned for this call. dirfd_ stays open, and openLocked() reuses it
      // on the next attempt.
      if (contended) {
        loaded_ = false;
        closeFd(lockfd_, kLockName);
        lockfd_ = -1;
      }
    }
  }
  return loadErr_;
}

// Goes from folder to lock to data, so the file is read only while this store holds the lock. An
// existing folder is accepted by mkdir and then has to pass the same checks as a new one.
Error PreferenceStore::openLocked() {
  const std::string folder = directory_ + "/" + component_ + "-p2p";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoFailure("mkdir", errno, folder);
  if (dirfd_ < 0) {
    // The folder's own entry: a symbolic link in its place is refused.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOTDIR || errno == ELOOP) return NewError("native P2P preference directory is not private");
      return ErrnoFailure("open", errno, folder);
    }
    struct stat st {};
    // The check looks at the opened descriptor and not at the path, and later files are opened
    // relative to it. Replacing the folder's name afterwards does not redirect them.
    if (::fstat(fd, &st) != 0) {
      Error err = ErrnoFailure("stat", errno, folder);
      ::close(fd);
      return err;
    }
    if (Error err = !S_ISDIR(st.st_mode) ? NewError("native P2P preference directory is not private")
                                         : preferencePrivate(folder, st, true)) {
      ::close(fd);
      return err;
    }
    dirfd_ = fd;
  }

  // The lock file, never through a symbolic link.
  const int lock = ::openat(dirfd_, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) return ErrnoFailure("open", errno, kLockName);
  struct stat st {};
  Error err;
  if (::fstat(lock, &st) != 0) {
    err = ErrnoFailure("stat", errno, kLockName);
  } else if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600) {
    err = NewError("invalid native P2P preference lock file");
  } else if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    // LOCK_NB makes a lock held elsewhere fail here with EWOULDBLOCK instead of waiting, which
    // loadLocked() turns into a later retry.
    err = ErrnoFailure("flock", errno, kLockName);
  }
  if (err) return Join({err, closeFd(lock, kLockName)});
  // The lock lasts as long as this descriptor, so it is kept for the life of the store. It also
  // stays held when reading the data fails.
  lockfd_ = lock;
  return readLocked();
}

Error PreferenceStore::readLocked() {
  // O_NONBLOCK keeps a FIFO in the file's place from blocking the open.
  const int fd = ::openat(dirfd_, kDataName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // No file yet is an ordinary empty store, not an error.
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return NewError("invalid native P2P preference file type, mode or size");
    return ErrnoFailure("open", errno, kDataName);
  }
  // The lambda gives its many early returns one common exit, where fd is closed and a close error
  // is joined to the result.
  auto body = [&]() -> Error {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return ErrnoFailure("stat", errno, kDataName);
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxFileBytes)) {
      return NewError("invalid native P2P preference file type, mode or size");
    }
    if (Error err = preferencePrivate(kDataName, st, false)) return err;
    // The buffer bounds the read at 65537 bytes even if the file grows after fstat. Short reads
    // continue until the end of the file or a full buffer.
    std::string data(kMaxFileBytes + 1, '\0');
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoFailure("read", errno, kDataName);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    Result<PreferenceDocument> doc = decodeDocument(data);
    if (!doc) return doc.error();
    if (doc->version != 1 || doc->paths.size() > kMaxPreferencePaths) {
      return NewError("invalid native P2P preference version or capacity");
    }
    // Built apart and moved in only when each record has passed, so one bad or duplicate record
    // leaves the store empty instead of half filled.
    std::map<std::string, State> states;
    for (const auto& p : doc->paths) {
      if (!validSuccessfulPath(p) || states.contains(p.scope)) {
        return NewError("invalid or duplicate native P2P preference record");
      }
      // Reflects what was on disk at load time, and record() does not change it. A scope loaded
      // with family 4 and later recorded with 6 therefore stays blocked for IPv6 startup in this
      // store.
      states[p.scope].startupIPv6 = p.family == 6;
    }
    paths_ = std::move(doc->paths);
    states_ = std::move(states);
    return {};
  };
  Error err = body();
  return Join({err, closeFd(fd, kDataName)});
}

// Writes a temporary file, syncs it and renames it over the data file, so a reader of that name
// finds either the old document or the new one, not a partial write.
Error PreferenceStore::saveLocked(std::vector<SuccessfulPath> paths) {
  const std::string data = encodePreferenceDocument(paths);
  std::string temp;
  int fd = -1;
  // Only a name clash is worth another attempt with a new suffix; another error ends the loop with
  // errno intact for the report.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = kTempPrefix + randomSuffix();
    fd = ::openat(dirfd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    Error err = ErrnoFailure("open", errno, temp);
    return WithCause("create native P2P preferences: " + err.text(), err);
  }
  Error write_err;
  for (size_t done = 0; done < data.size();) {
    // write may accept fewer bytes than asked, so done moves on by what was taken: 300 of 500
    // bytes leaves 200 for the next round.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      write_err = ErrnoFailure("write", errno, temp);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The sync is skipped after a failed write, but the descriptor is closed in either case.
  Error sync_err = write_err ? Error() : (::fsync(fd) != 0 ? ErrnoFailure("fsync", errno, temp) : Error());
  Error err = Join({write_err, sync_err, closeFd(fd, temp.c_str())});
  if (err) {
    err = WithCause("write native P2P preferences: " + err.text(), err);
  } else if (::renameat(dirfd_, temp.c_str(), dirfd_, kDataName) != 0) {
    Error cause = ErrnoFailure("rename", errno, temp);
    err = WithCause("replace native P2P preferences: " + cause.text(), cause);
  } else {
    // Memory follows the file only after the rename, so a failed save leaves paths_ as it was.
    paths_ = std::move(paths);
    return {};
  }
  // Each failure after the temporary file was created ends here, and a failed removal is joined to
  // the original error.
  Error removed = ::unlinkat(dirfd_, temp.c_str(), 0) != 0 ? ErrnoFailure("remove", errno, temp) : Error();
  return Join({err, removed});
}

// Puts path first and keeps the others in order without the old entry of its scope: A, B, C with a
// new B becomes B, A, C. When the list is full, entries at the end fall off, so those least
// recently recorded or adopted go first.
Error PreferenceStore::replaceFirstLocked(const SuccessfulPath& path) {
  std::vector<SuccessfulPath> list{path};
  for (const auto& p : paths_) {
    if (list.size() >= kMaxPreferencePaths) break;
    if (p.scope != path.scope) list.push_back(p);
  }
  return saveLocked(std::move(list));
}

// Returns a load error inside the result instead of stopping, so callers can report it and carry
// on with their defaults.
PreferenceStore::Lookup PreferenceStore::get(const std::string& key) {
  std::lock_guard lock(mu_);
  Lookup out;
  if (key.empty() || directory_.empty()) return out;
  out.err = loadLocked();
  const State state = states_.contains(key) ? states_.at(key) : State{};
  out.version = state.version;
  auto it = std::find_if(paths_.begin(), paths_.end(), [&](const SuccessfulPath& p) { return p.scope == key; });
  if (it == paths_.end()) {
    // With no path remembered, only an earlier adopt() blocks startup. A suspended path is
    // withheld entirely, and a usable one permits startup only if it was loaded as IPv6 and has
    // not been adopted yet.
    out.startupBlocked = state.startupUsed;
  } else if (state.suspended) {
    out.startupBlocked = true;
  } else {
    out.path = *it;
    out.startupBlocked = state.startupUsed || !state.startupIPv6;
  }
  return out;
}

// Withholds the path for the scope while leaving the list and the version alone. Because the
// version does not change, a later record() with the same one is still accepted and lifts the
// suspension. A scope without state counts as version 0.
bool PreferenceStore::suspend(const std::string& key, uint64_t version) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  auto it = states_.find(key);
  const uint64_t have = it == states_.end() ? 0 : it->second.version;
  if (version != have) return false;
  if (!key.empty() && loaded_) states_[key].suspended = true;
  return true;
}

// Marks the scope's startup chance as used and moves its path to the front, which protects it from
// falling off a full list. If the path is missing or already first, nothing is written.
Error PreferenceStore::adopt(const std::string& key) {
  std::lock_guard lock(mu_);
  if (key.empty() || directory_.empty()) return {};
  if (Error err = loadLocked()) return err;
  states_[key].startupUsed = true;
  auto it = std::find_if(paths_.begin(), paths_.end(), [&](const SuccessfulPath& p) { return p.scope == key; });
  if (it == paths_.end() || it == paths_.begin()) return {};
  return replaceFirstLocked(*it);
}

// Stricter than hasVersion(): after suspend() the version still matches there, but this returns
// false.
bool PreferenceStore::current(const std::string& key, uint64_t version) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  auto it = states_.find(key);
  if (it == states_.end()) return version == 0;
  return !it->second.suspended && it->second.version == version;
}

bool PreferenceStore::hasVersion(const std::string& key, uint64_t version) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  auto it = states_.find(key);
  return version == (it == states_.end() ? 0 : it->second.version);
}

PreferenceStore::Recorded PreferenceStore::record(const SuccessfulPath& path, uint64_t version,
                                                  std::optional<uint64_t> serial) {
  std::lock_guard lock(mu_);
  if (directory_.empty() || !validSuccessfulPath(path)) return {version, false, {}};
  if (Error err = loadLocked()) return {version, false, err};
  const State have = states_.contains(path.scope) ? states_.at(path.scope) : State{};
  // With a serial, the success must come after the last forget() and not before the last accepted
  // success. With unboundAt 5 and lastSuccess 7, serial 6 is refused while 7 and 8 are accepted.
  // Without a serial, the version must match exactly.
  const bool accepts = serial ? (have.unboundAt < *serial && have.lastSuccess <= *serial) : version == have.version;
  if (!accepts) return {version, false, {}};
  // An identical path already at the front needs no write, though the version still rises below. A
  // failed save returns before the state is touched, so the caller's version stays usable.
  if (paths_.empty() || !(paths_.front() == path)) {
    if (Error err = replaceFirstLocked(path)) return {version, false, err};
  }
  State& state = states_[path.scope];
  state.version++;
  if (serial) state.lastSuccess = *serial;
  state.suspended = false;
  return {state.version, true, {}};
}

// Raises the version even when no path is stored, so results begun under the old version are
// refused. The serial does the same for successes that carry one: record() takes only later ones.
Error PreferenceStore::forget(const std::string& key, uint64_t serial) {
  std::lock_guard lock(mu_);
  if (key.empty() || directory_.empty()) return {};
  if (Error err = loadLocked()) return err;
  State& state = states_[key];
  state.version++;
  state.unboundAt = serial;
  state.startupUsed = state.startupIPv6 = state.suspended = false;
  std::vector<SuccessfulPath> kept;
  for (const auto& p : paths_) {
    if (p.scope != key) kept.push_back(p);
  }
  if (kept.size() == paths_.size()) return {};
  Error err = saveLocked(kept);
  // The shortened list is adopted even when saving fails, so this store stops offering the path
  // while the caller still gets the error.
  paths_ = std::move(kept);
  return err;
}

// Final, because closed_ is not reset; a second call returns success. Closing lockfd_ releases the
// lock for the next store, and only that descriptor's error is returned.
Error PreferenceStore::close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  Error err = closeFd(lockfd_, kLockName);
  lockfd_ = -1;
  closeFd(dirfd_, "native P2P preference directory");
  dirfd_ = -1;
  return err;
}

std::pair<SuccessfulPath, uint64_t> PreferenceStore::preferred(const PreparationRequest& request,
                                                               const std::vector<protocol::P2PICEServer>& servers) {
  Lookup found = get(request.scope);
  reportLoad(found.err);
  // The version is returned even without an applicable path, because the caller needs it to record
  // a success later.
  if (!applicableSuccessfulPath(found.path, servers, request.relayOnly, request.family)) return {{}, found.version};
  return {found.path, found.version};
}

// Answers 6 only for a remembered IPv6 path that is not blocked and fits the request and servers;
// otherwise 4. Unlike preferred(), it respects startupBlocked.
int PreferenceStore::StartupFamily(const PreparationRequest& request,
                                   const std::vector<protocol::P2PICEServer>& servers) {
  Lookup found = get(request.scope);
  reportLoad(found.err);
  if (found.path.family != 6 || found.startupBlocked) return 4;
  return applicableSuccessfulPath(found.path, servers, request.relayOnly, request.family) ? 6 : 4;
}

}  // namespace brindlex::nativep2p
