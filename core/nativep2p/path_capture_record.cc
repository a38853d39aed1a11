/*
 * Collects timed events, operations and connectivity checks of one connection attempt under a
 * single mutex, then writes them as a JSON document and a manifest with its hash. Callers add to a
 * capture until Seal closes the operations still open, builds the document and hands it to
 * publish. An ordinary capture is published on a thread of its own, within the slots of
 * Publications; a shared one is published by the sealing thread into a subdirectory. Additions
 * after Seal are ignored. Operations and phase observers refer to their capture weakly and take
 * its mutex to add to it.
 */
#include "core/nativep2p/path_capture_record.h"

#include <cxxabi.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <thread>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/net/addr.h"
#include "core/nativep2p/phase_network.h"
#include "core/nativep2p/service.h"
#include "core/nativep2p/service_reference.h"
#include "core/protocol/p2p_phase_readers.h"
#include "core/redaction/redact.h"

namespace brindlex::nativep2p {

namespace {

// An event record's members after "kind", in document order.
constexpr std::string_view kDetailKeys[] = {
    "local",         "remote",        "pair",          "socket",
    "interface",     "name",          "network",       "origin",
    "addresses",     "endpoint",      "peer",          "reference",
    "operation_id",  "parent_operation_id",            "phase",
    "outcome",       "duration_ns",   "count",         "family",
    "ice_generation", "network_data_generation",       "shared_work_id",
    "coalesced",     "error_type",    "error_summary", "cancel_scope",
    "waiters",       "cache_state",   "ice_acceptance", "service_url",
};
constexpr int kPhasePosition = -1;  // "ice_phase" comes before "seq"

// The result is the key under which PathDetail stores a member, and write turns it back into the
// name by indexing kDetailKeys: "local" gives 0, "remote" gives 1. An unknown name gives -2, which
// put refuses to store and member therefore cannot find.
int keyPosition(std::string_view key) {
  if (key == "ice_phase") return kPhasePosition;
  for (size_t i = 0; i < std::size(kDetailKeys); ++i) {
    if (kDetailKeys[i] == key) return static_cast<int>(i);
  }
  return -2;
}

std::string quoted(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

// The publication tasks of unshared captures, process-wide: at most
// kMaxCapturePublications at once. Each runs on a thread of its own that is
// joined once its work is done (by the next start or by a drain), so no
// publication thread, nor the per-thread state OpenSSL keeps for it, outlives
// a drain that reports none left.
class Publications {
 public:
  // The one instance, never destroyed: a publication still running when the
  // exit drain gives up keeps using it. The exit drain runs before OpenSSL's
  // own exit handler, which is registered first.
  static Publications& get() {
    // A function-local static is initialised once, even when two threads get here together for the
    // first time.
    static Publications* const instance = [] {
      // Exit handlers run in reverse order of registration, so this call has to stay ahead of the
      // std::atexit below.
      OPENSSL_init_crypto(0, nullptr);
      auto* created = new Publications;
      std::atexit([] { get().drain(kExitDrainLimit); });
      return created;
    }();
    return *instance;
  }

  // Runs work on a thread of its own; false (nothing started) when every
  // slot is taken. The slot is freed when work returns.
  bool start(std::function<void()> work) {
    // Threads that have finished are moved here under the lock and joined after it is released, so
    // a slow thread exit does not hold up other callers.
    std::list<std::thread> ended;
    bool started = false;
    {
      std::lock_guard lock(mu_);
      ended.swap(ended_);
      if (running_.size() < static_cast<size_t>(kMaxCapturePublications)) {
        // A list iterator stays valid while other entries come and go and when its own entry is
        // spliced elsewhere, so the thread can use it later to find its own handle.
        auto it = running_.emplace(running_.end());
        // The thread moves itself to ended_ under mu_, held here until its
        // handle is in place.
        *it = std::thread([this, it, work = std::move(work)] {
          work();
          std::lock_guard lock(mu_);
          // This is what frees the slot. A thread cannot join itself, so its handle waits in
          // ended_ for the next start or drain.
          ended_.splice(ended_.end(), running_, it);
          cv_.notify_all();
        });
        started = true;
      }
    }
    for (auto& thread : ended) thread.join();
    return started;
  }

  // Returns true when no work is running at the end of the wait and false when limit ran out
  // first. Threads whose work has returned are joined in both cases; the others stay in running_
  // and carry on.
  bool drain(std::chrono::nanoseconds limit) {
    std::list<std::thread> ended;
    bool idle;
    {
      std::unique_lock lock(mu_);
      idle = cv_.wait_for(lock, limit, [&] { return running_.empty(); });
      ended.swap(ended_);
    }
    // Their work is done; each join waits only for the thread's exit.
    for (auto& thread : ended) thread.join();
    return idle;
  }

 private:
  // How long the process's exit waits for publications still running.
  static constexpr std::chrono::seconds kExitDrainLimit{5};

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> running_;  // work not yet returned
  std::list<std::thread> ended_;    // work returned, thread not yet joined
};

// Guards g_publication_hook, which publish copies under this lock.
std::mutex g_hook_mu;
std::function<void()> g_publication_hook;

// Gives two lowercase hex digits for each byte asked for, so 8 bytes give 16 characters, and an
// empty string when the generator fails.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) return {};
  return encoding::HexLower(raw);
}

// A SHA-256 digest has 32 bytes, which come out as 64 lowercase hex digits.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return encoding::HexLower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Accepts the grouping 8-4-4-4-12, 36 characters in all, in either letter case; version and
// variant digits are not examined. BeginPathCapture applies it to the attempt id, which becomes
// part of a file name: hex digits and dashes cannot form a path separator.
bool uuidText(std::string_view text) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  size_t pos = 0;
  for (size_t g = 0; g < 5; ++g) {
    // A dash is consumed before each group but the first. The length is tested before the
    // character is read, so a text that ends early fails instead of being read past its end.
    if (g > 0 && (pos >= text.size() || text[pos++] != '-')) return false;
    for (size_t i = 0; i < kGroups[g]; ++i, ++pos) {
      if (pos >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[pos]))) return false;
    }
  }
  // Text left over after the last group makes the whole invalid.
  return pos == text.size();
}

bool hex32(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the
// local zone's offset, "Z" for UTC.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Integer division truncates towards zero, so a time before 1970 leaves a negative remainder.
  // One nanosecond before the epoch gives secs 0 and frac -1, which become secs -1 and frac
  // 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm local {};
  localtime_r(&secs, &local);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = base;
  if (frac != 0) {
    char digits[16];
    // The leading zeros matter and must be there before the trailing ones are cut: 5000000 ns
    // becomes "005000000" and then ".005".
    std::snprintf(digits, sizeof digits, "%09ld", frac);
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char zone[16];
  // The sign is written separately so that hours and minutes are both computed from a positive
  // number: an offset of -12600 seconds gives 12600, then 3 hours and 30 minutes, written
  // "-03:30".
  const long abs = offset < 0 ? -offset : offset;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
  return out + zone;
}

// Removes the temporary files left in dir by processes that no longer run.
void removeStaleTemporaries(int dir) {
  // fdopendir takes over its descriptor and closedir closes it, so the scan runs on a duplicate
  // and the caller's dir stays open.
  const int scan = ::dup(dir);
  if (scan < 0) return;
  DIR* d = ::fdopendir(scan);
  if (!d) {
    ::close(scan);
    return;
  }
  // Names are gathered first and unlinked after the scan, so the directory does not change while
  // it is being read.
  std::vector<std::string> stale;
  while (struct dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(".p2p-")) continue;
    std::string_view rest = name.substr(5);
    const size_t dash = rest.find('-');
    // The name has the form built by publishPathFile: ".p2p-4711-9f" leaves "4711-9f", and the
    // part before the dash gives 4711. Text that does not begin with a number gives 0.
    const long pid = std::strtol(std::string(rest.substr(0, dash)).c_str(), nullptr, 10);
    // Signal 0 delivers nothing and just tests for the process. ESRCH is the one error that proves
    // it gone; a process of another user fails with EPERM, and its file is kept. A name without a
    // positive process number counts as stale too.
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) stale.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : stale) ::unlinkat(dir, name.c_str(), 0);
}

// The directory as a descriptor when it is, without following a link, a
// directory of mode 0700 owned by the effective user.
int openPrivateDir(int at, const char* path) {
  const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // Checked on the open descriptor and not on the path, so the directory examined is the one used
  // later, even if the path is renamed in between. The permission bits must match exactly: 0750 is
  // refused as much as 0600.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes over fd and closes it when the last holder goes. A capture made by sharedCapture uses the
// same root_ as its parent, so either may outlive the other.
std::shared_ptr<const int> holdDir(int fd) {
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

// Writes data under name in dir so that a reader never sees a partial file
// and an existing file is never replaced: a temporary file, flushed, then
// hard-linked to the final name.
Error publishPathFile(int dir, const std::string& name, std::string_view data) {
  std::string temp;
  int fd = -1;
  // Up to eight names are tried. O_EXCL makes a name already in use fail with EEXIST, the one
  // error for which a new random name can help; others end the loop at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    // The process number in the name lets removeStaleTemporaries tell whether the writer still
    // runs.
    temp = ".p2p-" + std::to_string(::getpid()) + "-" + randomHex(8);
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return ErrnoFailure("create", errno, temp);
  Error write_err;
  // write may take fewer bytes than offered, so the loop goes on from done: if 4096 of 10000 bytes
  // were taken, the next call offers 5904. An interrupted call took nothing and is repeated.
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      write_err = ErrnoFailure("write", errno, temp);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Flushing comes before the link, so the final name appears only for data that fsync has
  // accepted. The flush and the close also run after a failed write, which keeps the descriptor
  // from leaking, and all three errors are joined.
  Error sync_err = ::fsync(fd) != 0 ? ErrnoFailure("fsync", errno, temp) : Error();
  Error close_err = ::close(fd) != 0 ? ErrnoFailure("close", errno, temp) : Error();
  Error err = Join({write_err, sync_err, close_err});
  if (!err) {
    int rc;
    do {
      // linkat fails with EEXIST when the final name is taken, where a rename would replace the
      // file.
      rc = ::linkat(dir, temp.c_str(), dir, name.c_str(), 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) err = ErrnoFailure("link " + temp, errno, name);
  }
  // The temporary name is removed whether or not the link was made; after a successful link the
  // final name still holds the data. A failed removal is returned as an error even though the
  // final file is then in place.
  if (::unlinkat(dir, temp.c_str(), 0) != 0) err = Join({err, ErrnoFailure("remove", errno, temp)});
  return err;
}

// The network's failure texts carry no list of their secrets: every token
// that could be a host name, an mDNS name or an address (letters or digits
// joined by "." or ":") is taken out before the summary is made.
std::string scrubNames(std::string_view text) {
  std::string out;
  size_t i = 0;
  // Brackets, "%" and "-" belong to a token so that an endpoint such as "[fe80::1%eth0]:443" is
  // taken out as a whole.
  auto tokenChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-' || c == '_' || c == '%' ||
           c == '[' || c == ']';
  };
  while (i < text.size()) {
    if (!tokenChar(text[i])) {
      out += text[i++];
      continue;
    }
    size_t j = i;
    while (j < text.size() && tokenChar(text[j])) ++j;
    std::string_view token = text.substr(i, j - i);
    while (!token.empty() && (token.back() == ':' || token.back() == '.')) token.remove_suffix(1);
    // Colons and full stops at the end were cut off above as punctuation and are put back below:
    // "dial db.local: refused" becomes "dial [redacted]: refused", while "refused." stays as it is
    // because its only dot was at the end.
    const bool joined = token.find('.') != std::string_view::npos || token.find(':') != std::string_view::npos;
    out += joined ? std::string("[redacted]") : std::string(token);
    out += text.substr(i + token.size(), j - i - token.size());
    i = j;
  }
  return out;
}

}  // namespace

std::string readableTypeName(const std::type_info& type) {
  const char* mangled = type.name();
  int status = 0;
  // The demangler returns a buffer from malloc, hence std::free as the deleter. When it fails, the
  // raw name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// "ip:port", IPv6 in brackets with its zone; empty unless text is a literal
// address with a zone of 1 to 32 name characters and a port below 65536.
std::string numericEndpoint(std::string_view address, int64_t port) {
  if (port < 0 || port > 65535) return {};
  auto ip = net::IPAddr::Parse(address);
  if (!ip) return {};
  const std::string text(address);
  const size_t percent = text.find('%');
  // The zone is free text that would go into the record, so it is checked in the input as given:
  // "fe80::1%eth0" has the zone "eth0", while an empty zone or one of 33 characters gives an empty
  // result.
  if (percent != std::string::npos) {
    const std::string zone = text.substr(percent + 1);
    if (zone.empty() || zone.size() > 32) return {};
    for (char c : zone) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return {};
    }
  }
  net::IPAddr plain = ip->Unmap();
  std::string host = plain.String();
  return net::JoinHostPort(host, std::to_string(port));
}


// A capture that dropped records still counts as completed, but as partial. "write_failed",
// "writer_busy" and "invalid_configuration" all come out as failed.
std::pair<std::string, std::string> PathCaptureResult::PhaseOutcome() const {
  if (Status == "sealed") return {"completed", "success"};
  if (Status == "overflow") return {"completed", "partial"};
  return {"failed", "failure"};
}

// Takes ready-made JSON text. A second value for a key replaces the first, which is how
// endOperation turns the phase "started" into "completed". A key that keyPosition does not know is
// dropped silently.
PathDetail& PathDetail::put(std::string_view key, std::string json) {
  const int position = keyPosition(key);
  if (position >= kPhasePosition) members_[position] = std::move(json);
  return *this;
}

// An empty value leaves the detail as it is, and so do zero, false and an empty list in the
// setters below. They can add or replace a member but not clear one: after "success", an empty
// outcome still leaves "success".
PathDetail& PathDetail::Text(std::string_view key, std::string_view value) {
  return value.empty() ? *this : put(key, quoted(value));
}
PathDetail& PathDetail::Int(std::string_view key, int64_t value) {
  return value == 0 ? *this : put(key, std::to_string(value));
}
PathDetail& PathDetail::Uint(std::string_view key, uint64_t value) {
  return value == 0 ? *this : put(key, std::to_string(value));
}
PathDetail& PathDetail::Bool(std::string_view key, bool value) { return value ? put(key, "true") : *this; }
PathDetail& PathDetail::Texts(std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return *this;
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + quoted(values[i]);
  return put(key, out + "]");
}
// The text is embedded as it stands, so it must be complete JSON. An object without members counts
// as no value.
PathDetail& PathDetail::Object(std::string_view key, std::string json) {
  return json.empty() || json == "{}" ? *this : put(key, std::move(json));
}

std::string PathDetail::member(std::string_view key) const {
  auto it = members_.find(keyPosition(key));
  return it == members_.end() ? std::string() : it->second;
}

void PathDetail::write(std::string& out) const {
  out += '{';
  // The comma can be written here because "seq" follows in any case. The loop below skips this
  // member by its negative position.
  if (auto it = members_.find(kPhasePosition); it != members_.end()) out += "\"ice_phase\":" + it->second + ",";
  out += "\"seq\":" + std::to_string(seq_) + ",\"ns\":" + std::to_string(ns_) + ",\"kind\":" + quoted(kind_);
  for (const auto& [position, json] : members_) {
    if (position < 0) continue;
    out += ",";
    out += quoted(kDetailKeys[position]);
    out += ":" + json;
  }
  out += '}';
}

// Only the first call is passed on, so its error and count are the ones recorded. endOperation
// takes the capture's mutex, so the caller must not hold it. If the capture is gone, nothing
// happens.
void PathOperation::end(const Error& err, int64_t count) {
  std::call_once(once_, [&] {
    if (auto capture = capture_.lock()) capture->endOperation(*this, err, count);
  });
}

// Changes the stored detail_, under the capture's mutex. The "started" event was copied from it
// earlier and stays as it was, so the flag shows up in the closing event.
void PathOperation::coalesced(bool flag) {
  auto capture = capture_.lock();
  if (!capture) return;
  std::lock_guard lock(capture->mu_);
  // A false flag writes nothing, so a mark set earlier remains.
  detail_.Bool("coalesced", flag);
}

void PathOperation::socket(const std::any& socket) {
  auto capture = capture_.lock();
  if (!capture) return;
  std::lock_guard lock(capture->mu_);
  // A socket number of 0 is left out, since Uint records no zeros.
  detail_.Uint("socket", capture->socketLocked(socket, false));
}
void PathOperation::shared(uint64_t work, int64_t waiters, bool coalesced) {
  auto capture = capture_.lock();
  if (!capture) return;
  std::lock_guard lock(capture->mu_);
  detail_.Uint("shared_work_id", work).Int("waiters", waiters).Bool("coalesced", coalesced);
}

void PathOperation::reused() {
  auto capture = capture_.lock();
  if (!capture) return;
  std::lock_guard lock(capture->mu_);
  detail_.Text("cache_state", "complete").Bool("coalesced", true);
}

// Two clocks are read. The wall clock gives the document's start time; the steady clock is the
// base of the nanosecond offsets, so setting the system time during a capture does not disturb
// their order or the durations.
PathCaptureRecord::PathCaptureRecord(std::shared_ptr<const int> root, std::string side, std::string attempt,
                                     std::string trace, PathCaptureReport report)
    : root_(std::move(root)),
      side_(std::move(side)),
      attempt_(std::move(attempt)),
      trace_(std::move(trace)),
      report_(std::move(report)),
      startWall_(std::chrono::system_clock::now()),
      start_(std::chrono::steady_clock::now()) {}

PathCaptureRecord::~PathCaptureRecord() = default;

int64_t PathCaptureRecord::sinceStart() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
}

// Stores one event; mu_ must be held. Returns false when the capture is sealed or full, which
// observeICEPhaseLocked and PathICEPhaseCapture::appendLocked rely on to learn whether their
// evidence was kept.
bool PathCaptureRecord::appendLocked(PathDetail detail) {
  if (sealed_) return false;
  // Noted before the limit is tested, so later checks are filed as made after the opening even if
  // this event itself is dropped.
  if (detail.kind() == "data_channel_open") opened_ = true;
  // The number is used up even when the event is then dropped. A gap in seq therefore shows a
  // loss, and event_count, taken from next_, includes events missing from the list.
  ++next_;
  // Events and distinct checks share one limit, so many different checks leave less room for
  // events.
  if (events_.size() + checks_.size() >= kMaxCaptureRecords) {
    ++dropped_;
    return false;
  }
  detail.setSeq(next_);
  // Zero means that no time was set. beginOperation and endOperation set their own, so that the
  // event and the duration rest on the same clock reading.
  if (detail.ns() == 0) detail.setNs(sinceStart());
  events_.push_back(std::move(detail));
  return true;
}

void PathCaptureRecord::event(PathDetail detail) {
  std::lock_guard lock(mu_);
  appendLocked(std::move(detail));
}

void PathCaptureRecord::Record(std::string_view kind, CaptureFields fields) { event(fieldsDetail(kind, fields)); }

std::shared_ptr<CaptureOperation> PathCaptureRecord::BeginOperation(const Context& ctx, const Context& owner,
                                                                    std::string_view kind, CaptureFields fields,
                                                                    std::vector<std::string> secrets) {
  PathDetail detail = fieldsDetail(kind, fields);
  return beginOperation(ctx, owner, std::string(kind), std::move(secrets), std::move(detail));
}

// Turns text fields into typed members, chosen by key; a key not handled here is dropped. Address,
// port and error are set aside because fields can come in any order, and are used after the loop.
PathDetail PathCaptureRecord::fieldsDetail(std::string_view kind, const CaptureFields& fields) {
  PathDetail detail{std::string(kind)};
  std::string address, port, error;
  for (auto& [key, value] : fields) {
    if (key == "interface" || key == "count" || key == "waiters") {
      // Text that is not a number parses as 0, and a zero is not recorded.
      detail.Int(key, std::strtoll(value.c_str(), nullptr, 10));
    } else if (key == "socket" || key == "pair" || key == "network_data_generation" || key == "ice_generation" ||
               key == "shared_work_id" || key == "operation_id" || key == "parent_operation_id") {
      detail.Uint(key, std::strtoull(value.c_str(), nullptr, 10));
    } else if (key == "coalesced") {
      detail.Bool(key, value == "true" || value == "1");
    } else if (key == "addresses") {
      std::vector<std::string> ips;
      for (std::string_view rest = value; !rest.empty();) {
        const size_t comma = rest.find(',');
        std::string_view one = rest.substr(0, comma);
        if (auto ip = net::IPAddr::Parse(one)) ips.push_back(ip->Unmap().String());
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      detail.Texts(key, ips);
    } else if (key == "address") {
      address = value;
    } else if (key == "port") {
      port = value;
    } else if (key == "local" || key == "remote" || key == "endpoint" || key == "peer") {
      // Only numeric endpoints; a name never appears in clear.
      auto split = net::SplitHostPort(value);
      std::string endpoint =
          split ? numericEndpoint(split->first, std::strtoll(split->second.c_str(), nullptr, 10)) : std::string();
      // "local" and "endpoint" both end up in "endpoint", "remote" and "peer" both in "peer". If
      // both of a pair are given, the later one that is numeric wins; one that is not leaves the
      // earlier value.
      detail.Text(key == "local" || key == "endpoint" ? "endpoint" : "peer", endpoint);
    } else if (key == "error") {
      error = value;
    } else if (key == "family") {
      detail.Text(key, value == "4" ? "ipv4" : value == "6" ? "ipv6" : value == "0" ? "any" : value);
    } else if (key == "name" || key == "network" || key == "origin" || key == "reference" || key == "phase" ||
               key == "outcome" || key == "cancel_scope" || key == "cache_state" || key == "error_type") {
      detail.Text(key, value);
    }
  }
  // A missing port is empty text and parses as 0, so the address is then recorded with port 0. A
  // valid result replaces an endpoint set in the loop.
  if (!address.empty()) detail.Text("endpoint", numericEndpoint(address, std::strtoll(port.c_str(), nullptr, 10)));
  // Done after the loop so that an error forces the outcome to "failure", whatever outcome field
  // came with it.
  if (!error.empty()) {
    detail.Text("outcome", "failure").Text("error_summary", redaction::ErrorTextSummary(scrubNames(error), kind));
  }
  return detail;
}

// Makes buildLocked write document version 5.
void PathCaptureRecord::preparationVersion() {
  std::lock_guard lock(mu_);
  preparationEvidence_ = true;
}

// Repeated checks are counted instead of listed: equal keys share one entry with a count and the
// first and last times. opened_ is part of the key, so five checks before the data channel opened
// and three after it give two entries, with counts 5 and 3.
void PathCaptureRecord::check(const std::string& local, const std::string& remote, const std::string& peer,
                              const std::string& kind, bool nomination) {
  std::lock_guard lock(mu_);
  if (sealed_) return;
  const int64_t now = sinceStart();
  CheckKey key{local, remote, peer, kind, nomination, opened_};
  auto it = checks_.find(key);
  if (it != checks_.end()) {
    it->second.count++;
    it->second.last = now;
    return;
  }
  // Tested for new keys only, so a known check goes on counting when the capture is full. A check
  // refused here raises dropped_ but is missing from check_count, which adds up stored entries.
  if (events_.size() + checks_.size() >= kMaxCaptureRecords) {
    ++dropped_;
    return;
  }
  checks_[key] = {1, now, now};
}

std::shared_ptr<PathOperation> PathCaptureRecord::beginOperation(const Context& ctx, const Context& owner,
                                                                 std::string kind, std::vector<std::string> secrets,
                                                                 PathDetail detail) {
  const uint64_t parent = captureOperationOf(ctx);
  auto phase = nativePhaseFrom(ctx);
  // Without a phase control the generation is 0, and Uint then leaves the member out.
  const uint64_t generation = phase && phase->control ? phase->control->Generation() : 0;
  std::lock_guard lock(mu_);
  // Callers get null once the capture is sealed.
  if (sealed_) return nullptr;
  auto op = std::make_shared<PathOperation>();
  // Weak, because operations_ holds the operation: with a strong reference here the two would keep
  // each other alive.
  op->capture_ = weak_from_this();
  op->owner_ = owner;
  op->id_ = ++nextOperation_;
  // Work begun with this context finds this id through captureOperationOf and records it as its
  // parent.
  op->ctx_ = withCaptureOperation(ctx, op->id_);
  op->startNS_ = sinceStart();
  op->secrets_ = std::move(secrets);
  detail.setKind(std::move(kind));
  detail.Text("phase", "started").Uint("operation_id", op->id_).Uint("parent_operation_id", parent);
  detail.Uint("ice_generation", generation);
  detail.setNs(op->startNS_);
  op->detail_ = detail;
  // Entered whether or not the event below finds room. The operation stays open until endOperation
  // or Seal removes it, and either one tries to append a closing event.
  operations_[op->id_] = op;
  appendLocked(std::move(detail));
  return op;
}

void PathCaptureRecord::endOperation(PathOperation& op, const Error& err, int64_t count) {
  std::lock_guard lock(mu_);
  // erase returns 0 for an operation that is no longer open, so an operation has at most one
  // closing event. The caller must hold its own reference to op, since the one in operations_ is
  // released here and op is still read below.
  if (sealed_ || !operations_.erase(op.id_)) return;
  const int64_t now = sinceStart();
  PathDetail detail = op.detail_;
  detail.setNs(now);
  // Starts as a success and is overwritten below as the error is narrowed down. A count of 0 is
  // left out.
  detail.Text("phase", "completed").Text("outcome", "success").Int("duration_ns", now - op.startNS_).Int("count", count);
  if (err) {
    detail.Text("phase", "failed").Text("outcome", "failure");
    const ErrorNode* node = err.node();
    detail.Text("error_type", node ? readableTypeName(typeid(*node)) : "");
    detail.Text("error_summary", redaction::ErrorSummary(err, detail.kind(), op.secrets_));
    // A closed error counts as a cancellation only when the owner has ended too, since the closing
    // then goes with the end of the attempt; otherwise it stays a failure. The scope is "attempt"
    // when the owner has ended and "operation" when it has not.
    const bool cancelled = Is(err, ErrCancelled()) || (Is(err, ErrClosed()) && op.owner_.Done());
    if (cancelled) {
      detail.Text("phase", "cancelled").Text("outcome", "cancelled");
      detail.Text("cancel_scope", op.owner_.Done() ? "attempt" : "operation");
    } else if (Is(err, ErrTimeout())) {
      // A timeout changes the phase but keeps the outcome "failure". The scope names the wider of
      // the two contexts that has ended; if neither has, the empty text leaves the member out.
      detail.Text("phase", "timed_out");
      detail.Text("cancel_scope", op.owner_.Done() ? "attempt" : op.ctx_.Done() ? "operation" : "");
    }
  }
  appendLocked(std::move(detail));
}

void PathCaptureRecord::RecordAcceptanceConfiguration(std::string_view condition, std::string_view request_id,
                                                      std::string_view generation,
                                                      const std::vector<protocol::P2PICEServer>& offered,
                                                      const std::vector<protocol::P2PICEServer>& accepted,
                                                      const std::optional<std::string>& transport_policy,
                                                      const Error& err) {
  auto record = acceptanceConfiguration(condition, request_id, generation, offered, accepted, transport_policy, err);
  // Without a record the capture is left untouched, and acceptanceEvidence_ is not set by this
  // call.
  if (!record) return;
  json::Writer w;
  w.BeginObject().Key("condition").String(record->condition).Key("request_id").String(record->request_id);
  if (!record->generation.empty()) w.Key("generation").String(record->generation);
  w.Key("relay_only").Bool(record->relay_only).Key("authorized_urls").BeginArray();
  for (const auto& u : record->authorized_urls) w.String(u);
  w.EndArray().Key("effective_urls").BeginArray();
  for (const auto& u : record->effective_urls) w.String(u);
  w.EndArray().EndObject();
  PathDetail detail("ice_acceptance_configuration");
  detail.Text("outcome", record->failed ? "failure" : "success").Object("ice_acceptance", w.Take());
  // The JSON was built before the lock is taken, so other recorders do not wait for it.
  std::lock_guard lock(mu_);
  if (sealed_) return;
  // Set even if the event then finds no room: the flag says that a configuration was seen, not
  // that it is in the document.
  acceptanceEvidence_ = true;
  appendLocked(std::move(detail));
}

bool PathCaptureRecord::acceptanceEvidence() {
  std::lock_guard lock(mu_);
  return acceptanceEvidence_;
}

void PathCaptureRecord::SignalCandidate(std::string_view kind, std::string_view line) {
  // The prefix has 10 characters. A line coming from SignalDescription has already lost it, so
  // both forms are accepted.
  if (line.starts_with("candidate:")) line.remove_prefix(10);
  PathDetail detail{std::string(kind)};
  // A line that does not parse still leaves an event of this kind, just without "remote".
  if (auto candidate = ice::UnmarshalCandidate(line)) detail.Object("remote", candidateRecord(**candidate).first);
  event(std::move(detail));
}

// Marks the description itself, then records each candidate line under a derived kind: "offer"
// gives "offer_candidate". A last line without a line break is read too.
void PathCaptureRecord::SignalDescription(std::string_view kind, std::string_view sdp) {
  Mark(kind);
  const std::string candidate_kind = std::string(kind) + "_candidate";
  while (!sdp.empty()) {
    const size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    // SDP lines end in CR LF, and splitting at LF leaves the CR behind.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("a=candidate:")) SignalCandidate(candidate_kind, line.substr(12));
  }
}

// Members without a value are left out, so an empty fact gives "{}", which PathDetail::Object then
// drops. peer_support is written for both true and false because it may also be unknown, while
// enabled is written only when true.
std::string PathICEPhaseFact::json() const {
  json::Writer w;
  w.BeginObject();
  auto text = [&w](const char* key, const std::string& value) {
    if (!value.empty()) w.Key(key).String(value);
  };
  text("offer_id", offer_id);
  text("parent_offer_id", parent_offer_id);
  text("authorization_ref", authorization_ref);
  if (peer_support) w.Key("peer_support").Bool(*peer_support);
  if (enabled) w.Key("enabled").Bool(true);
  if (description) {
    w.Key("description");
    protocol::WriteJson(w, *description);
  }
  text("reason", reason);
  text("result", result);
  if (phase_family != 0) w.Key("phase_family").Int(phase_family);
  text("heartbeat_sequence", heartbeat_sequence);
  text("path_revision", path_revision);
  if (path_generation != 0) w.Key("path_generation").Uint(path_generation);
  if (path_family != 0) w.Key("path_family").Int(path_family);
  text("path_interface_ref", path_interface_ref);
  text("path_transport", path_transport);
  text("path_service_ref", path_service_ref);
  // Once present, the work counters are written in full, zeros and false values included.
  if (work) {
    w.Key("work").BeginObject()
        .Key("ice_generation").Uint(work->Generation)
        .Key("bound").Bool(work->Bound)
        .Key("family").Int(work->Family)
        .Key("released").Bool(work->Released)
        .Key("finished").Bool(work->Finished)
        .Key("cancelled").Bool(work->Cancelled)
        .Key("pending_inputs").Int(work->PendingInputs)
        .Key("jobs_started4").Uint(work->JobsStarted4)
        .Key("jobs_started6").Uint(work->JobsStarted6)
        .Key("jobs_finished4").Uint(work->JobsFinished4)
        .Key("jobs_finished6").Uint(work->JobsFinished6)
        .Key("network_work4").Uint(work->NetworkWork4)
        .Key("network_work6").Uint(work->NetworkWork6)
        .EndObject();
  }
  w.EndObject();
  return w.Take();
}

// Adds one fact of this phase; path.mu_ must be held. Returns true only when the event was stored,
// and false for a repetition, a heartbeat that does not match or a capture that takes no more.
bool PathICEPhaseCapture::appendLocked(PathCaptureRecord& path, std::string_view kind, PathICEPhaseFact fact) {
  if (path.sealed_) return false;
  // The phase's own ids replace whatever the caller put into the fact.
  fact.offer_id = offer_;
  fact.parent_offer_id = parent_;
  // Evidence seen before (kind, reason, result, sequence, family and
  // description) is written once.
  std::string key = std::string(kind) + '\0' + fact.reason + '\0' + fact.result + '\0' + fact.heartbeat_sequence +
                    '\0' + std::to_string(fact.phase_family) + '\0';
  if (fact.description) {
    json::Writer w;
    protocol::WriteJson(w, *fact.description);
    key += w.text();
  }
  // Heartbeats carry no reason, result, phase family or description, so their sequence alone tells
  // two of them apart here.
  if (seen_.contains(key)) return false;
  if (control_) {
    // Work takes only the control's own lock.
    fact.work = control_->Work();
    // A heartbeat counts only if the control is bound with the generation and family of the
    // confirmed path: a path of generation 3 and family 4 is refused when the work shows
    // generation 3 and family 6.
    if (kind == "heartbeat_confirmed" && !(fact.work->Bound && fact.work->Generation == fact.path_generation &&
                                           fact.work->Family == fact.path_family)) {
      return false;
    }
  } else if (kind == "heartbeat_confirmed") {
    // Without a control there is nothing to compare the heartbeat with.
    return false;
  }
  PathDetail detail("ice_phase_" + std::string(kind));
  detail.Object("ice_phase", fact.json());
  if (!path.appendLocked(std::move(detail))) return false;
  // Remembered only once stored, so evidence that found no room is not taken for written.
  seen_.insert(std::move(key));
  return true;
}

// Takes the capture's mutex because appendLocked and ObserveICEHeartbeat read control_ under it.
// Until a control is bound, facts carry no work and heartbeats are refused.
void PathICEPhaseCapture::bind(const std::shared_ptr<ice::PhaseControl>& control) {
  auto path = path_.lock();
  if (!path) return;
  std::lock_guard lock(path->mu_);
  control_ = control;
}

void PathICEPhaseCapture::record(std::string_view kind, const PhaseFact& fact) {
  auto path = path_.lock();
  if (!path) return;
  PathICEPhaseFact evidence;
  evidence.description = fact.Description;
  evidence.phase_family = fact.Family;
  evidence.reason = fact.Reason;
  evidence.result = fact.Result;
  std::lock_guard lock(path->mu_);
  // Retirement closes this route only. Seal and ObserveICEHeartbeat call appendLocked directly and
  // can still add to a retired phase.
  if (path->sealed_ || retired_) return;
  appendLocked(*path, kind, std::move(evidence));
  // Set after the append, so that the retiring fact itself is still recorded.
  if (kind == "retired") retired_ = true;
}

std::shared_ptr<PathICEPhaseCapture> PathICEPhaseCapture::Renewal(std::string_view offer,
                                                                  std::optional<bool> peer_support) {
  auto path = path_.lock();
  if (!path) return nullptr;
  std::lock_guard lock(path->mu_);
  // Calls the locked form because mu_ is already held; ObserveICEPhase would lock it a second
  // time. The parent is the capture's attempt id and not this phase's offer, so the renewal of a
  // renewal also refers to the first attempt. authorization_ is already a hash and is passed on
  // unchanged.
  return path->observeICEPhaseLocked(authorization_, offer, path->attempt_, peer_support, true);
}

std::shared_ptr<PathICEPhaseCapture> PathCaptureRecord::ObserveICEPhase(std::string_view authorization,
                                                                        std::string_view offer,
                                                                        std::string_view parent,
                                                                        std::optional<bool> peer_support,
                                                                        bool enabled) {
  std::string reference;
  if (!authorization.empty()) {
    // The hash covers the attempt id, a zero byte and the authorization. The document thus holds a
    // reference in place of the authorization, and the same authorization gives different
    // references in different attempts. An empty authorization leaves the reference empty and is
    // refused later as "invalid_identity".
    std::string input = attempt_;
    input.push_back('\0');
    input.append(authorization);
    reference = sha256Hex(input);
  }
  std::lock_guard lock(mu_);
  return observeICEPhaseLocked(reference, offer, parent, peer_support, enabled);
}

std::shared_ptr<PathICEPhaseCapture> PathCaptureRecord::observeICEPhaseLocked(const std::string& authorization_ref,
                                                                              std::string_view offer,
                                                                              std::string_view parent,
                                                                              std::optional<bool> peer_support,
                                                                              bool enabled) {
  if (sealed_) return nullptr;
  // Set before the identity is checked, so a refused phase also raises the document version to at
  // least 4.
  phaseEvidence_ = true;
  // For an attempt A, the offer A without a parent is the first phase, and an offer B with parent
  // A is a renewal. Offer A with parent A, or offer B without a parent, is neither and is refused.
  const bool first = parent.empty() && offer == attempt_;
  const bool renewal = parent == attempt_ && offer != attempt_;
  if (authorization_ref.empty() || !uuidText(offer) || !(first || renewal)) {
    // The refused ids are left out of this fact; the reason is all it carries.
    PathICEPhaseFact fact;
    fact.reason = "invalid_identity";
    PathDetail detail("ice_phase_incomplete");
    detail.Object("ice_phase", fact.json());
    appendLocked(std::move(detail));
    return nullptr;
  }
  // An offer has one phase. A second claim is recorded and refused, and the first phase stays as
  // it was.
  for (const auto& phase : icePhases_) {
    if (phase->offer_ != offer) continue;
    PathICEPhaseFact fact;
    fact.offer_id = offer;
    fact.parent_offer_id = parent;
    fact.reason = "duplicate_owner";
    PathDetail detail("ice_phase_incomplete");
    detail.Object("ice_phase", fact.json());
    appendLocked(std::move(detail));
    return nullptr;
  }
  PathICEPhaseFact fact;
  fact.offer_id = offer;
  fact.parent_offer_id = parent;
  fact.authorization_ref = authorization_ref;
  fact.enabled = enabled;
  fact.peer_support = peer_support;
  PathDetail detail("ice_phase_authorization");
  detail.Object("ice_phase", fact.json());
  // If the authorization event finds no room, no phase is created, so later facts do not appear
  // without the event that introduces them.
  if (!appendLocked(std::move(detail))) return nullptr;
  auto phase = std::make_shared<PathICEPhaseCapture>();
  // Weak, because icePhases_ holds the phase.
  phase->path_ = weak_from_this();
  phase->offer_ = offer;
  phase->parent_ = parent;
  phase->authorization_ = authorization_ref;
  phase->enabled_ = enabled;
  icePhases_.push_back(phase);
  return phase;
}

void PathCaptureRecord::ObserveICEHeartbeat(const protocol::P2PPathConfirmation& confirmation,
                                            const SuccessfulPath* path) {
  // A confirmation that names another connection or is malformed leaves no trace in the capture.
  if (confirmation.connection_id != attempt_ || !protocol::Valid(confirmation)) return;
  if (!protocol::validP2PPhaseSequence(confirmation.path.generation, false)) return;
  PathICEPhaseFact fact;
  fact.heartbeat_sequence = confirmation.sequence;
  fact.path_revision = confirmation.path.revision;
  // The generation text is validated above because strtoull alone would read "12x" as 12.
  fact.path_generation = std::strtoull(confirmation.path.generation.c_str(), nullptr, 10);
  fact.path_family = confirmation.path.family;
  if (path) {
    // The interface is recorded through stableReference, not by its name.
    if (!path->interface_name.empty()) fact.path_interface_ref = stableReference({"interface", path->interface_name});
    fact.path_transport = path->transport;
    fact.path_service_ref = path->ice_service;
  }
  std::lock_guard lock(mu_);
  if (sealed_) return;
  for (const auto& phase : icePhases_) {
    if (!phase->control_) continue;
    const ice::PhaseWork work = phase->control_->Work();
    if (!work.Bound || work.Generation != fact.path_generation) continue;
    // The fact can be moved inside the loop because the function returns right after. The first
    // phase bound at the confirmed generation is the one that gets it, even if it then refuses it.
    phase->appendLocked(*this, "heartbeat_confirmed", std::move(fact));
    return;
  }
}

// Builds the document text and its totals; mu_ must be held. Seal calls it in the same locked
// section that sets sealed_, so text and totals describe the same state.
PathCaptureRecord::Document PathCaptureRecord::buildLocked(std::string_view terminal, int64_t terminal_ns) {
  std::vector<std::pair<CheckKey, CheckCount>> checks(checks_.begin(), checks_.end());
  // Entries come out in the order in which they were first seen. The sort is stable, so those with
  // equal times keep the order they have in checks_.
  std::stable_sort(checks.begin(), checks.end(),
                   [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
  Document doc;
  doc.events = next_;
  doc.dropped = dropped_;
  // check_count adds up repetitions and does not count entries: two entries with counts 5 and 3
  // give 8.
  for (const auto& [key, count] : checks) doc.checks += count.count;
  // Preparation evidence outranks phase evidence, so a capture with both has version 5; one with
  // neither has version 2.
  const int version = preparationEvidence_ ? 5 : phaseEvidence_ ? 4 : 2;
  std::string& out = doc.text;
  out = "{\"version\":" + std::to_string(version) + ",\"side\":" + quoted(side_) + ",\"attempt_id\":" + quoted(attempt_);
  if (!trace_.empty()) out += ",\"trace_id\":" + quoted(trace_);
  out += ",\"start\":" + quoted(rfc3339(startWall_)) + ",\"terminal\":" + quoted(terminal) +
         ",\"terminal_ns\":" + std::to_string(terminal_ns) + ",\"event_count\":" + std::to_string(doc.events) +
         ",\"check_count\":" + std::to_string(doc.checks) + ",\"dropped\":" + std::to_string(doc.dropped) +
         ",\"events\":[";
  for (size_t i = 0; i < events_.size(); ++i) {
    if (i) out += ',';
    events_[i].write(out);
  }
  out += "],\"checks\":[";
  for (size_t i = 0; i < checks.size(); ++i) {
    const auto& [key, count] = checks[i];
    if (i) out += ',';
    out += "{\"local\":" + quoted(key.local);
    if (!key.remote.empty()) out += ",\"remote\":" + quoted(key.remote);
    if (!key.peer.empty()) out += ",\"peer\":" + quoted(key.peer);
    out += ",\"kind\":" + quoted(key.kind);
    if (key.nomination) out += ",\"nomination\":true";
    out += std::string(",\"after_channel_open\":") + (key.afterOpen ? "true" : "false");
    out += ",\"count\":" + std::to_string(count.count) + ",\"first_ns\":" + std::to_string(count.first) +
           ",\"last_ns\":" + std::to_string(count.last) + "}";
  }
  out += "]}";
  return doc;
}

// Works on a finished document without taking mu_, so slow file writes do not hold up recorders.
// It runs on a publication thread for an ordinary capture and on the sealing thread for a shared
// one.
PathCaptureResult PathCaptureRecord::publish(const Document& doc, Error* failure) {
  {
    std::function<void()> hook;
    {
      // The hook is copied under the lock and called after its release, so a hook that blocks does
      // not also block whoever replaces it.
      std::lock_guard lock(g_hook_mu);
      hook = g_publication_hook;
    }
    if (hook) hook();
  }
  PathCaptureResult result{"", doc.events, doc.checks, doc.dropped};
  Error err;
  int dir = *root_;
  int shared_dir = -1;
  if (sharedCapture_) {
    // A directory that exists already is reused, and openPrivateDir then checks its owner and
    // mode, which mkdirat has not set in that case.
    if (::mkdirat(*root_, "shared", 0700) != 0 && errno != EEXIST) {
      err = NewError("shared native network capture directory is not private");
    } else if ((shared_dir = openPrivateDir(*root_, "shared")) < 0) {
      err = NewError("shared native network capture directory is not private");
    }
    // This is -1 when the directory could not be opened; err is then set and nothing is written.
    dir = shared_dir;
  }
  if (!err) {
    // The random part keeps two captures of the same side and attempt from competing for one name.
    const std::string base = side_ + "-" + attempt_ + "-" + randomHex(8);
    err = publishPathFile(dir, base + ".json", doc.text);
    if (!err) {
      json::Writer w;
      w.BeginObject()
          .Key("sha256").String(sha256Hex(doc.text))
          .Key("event_count").Uint(doc.events)
          .Key("check_count").Uint(doc.checks)
          .Key("dropped").Uint(doc.dropped)
          .EndObject();
      // The manifest comes second and only after the document was published without error, so its
      // presence marks a document that is complete.
      err = publishPathFile(dir, base + ".manifest", w.text());
    }
  }
  if (shared_dir >= 0) ::close(shared_dir);
  // A failed write outranks dropped records, so "overflow" means that the files were written but
  // lack some records.
  result.Status = err ? "write_failed" : doc.dropped ? "overflow" : "sealed";
  // The report runs on the publishing thread, with none of this capture's locks held.
  if (report_) report_(result);
  if (failure) *failure = err;
  return result;
}

// Ends the capture and starts its publication. A second call returns at once, so the document is
// built and published at most once.
void PathCaptureRecord::Seal(std::string_view terminal) {
  Document doc;
  {
    std::lock_guard lock(mu_);
    if (sealed_) return;
    const int64_t now = sinceStart();
    auto open = std::move(operations_);
    // A moved-from container is left in an unspecified state, so it is emptied explicitly.
    operations_.clear();
    for (auto& [id, op] : open) {
      PathDetail detail = op->detail_;
      detail.setNs(now);
      // The outcome of an operation still open is not known, so it is closed as "incomplete" with
      // the time it has run so far.
      detail.Text("phase", "incomplete").Text("outcome", "unknown").Int("duration_ns", now - op->startNS_);
      appendLocked(std::move(detail));
    }
    if (phaseEvidence_) {
      // Every enabled phase leaves its final evidence, retired ones too.
      for (const auto& phase : icePhases_) {
        if (phase->enabled_) phase->appendLocked(*this, "final", {});
      }
    }
    // Set after the closing events, which appendLocked would refuse otherwise, and before the lock
    // is released, so nothing can be added between the last event and the document.
    sealed_ = true;
    doc = buildLocked(terminal, now);
  }
  // A shared capture is made with an empty report, so a failed write is passed to
  // reportSharedError_ instead.
  if (sharedCapture_) {
    Error err;
    publish(doc, &err);
    if (err && reportSharedError_) {
      reportSharedError_(WithCause("publish shared native network work: " + err.text(), err));
    }
    return;
  }
  // The task keeps the capture alive until it has published.
  const uint64_t events = doc.events, checks = doc.checks, dropped = doc.dropped;
  // doc is given away here even when no slot is free, which is why the counts were copied first.
  const bool started = Publications::get().start([self = shared_from_this(), doc = std::move(doc)] {
    self->publish(doc, nullptr);
  });
  // With every slot taken nothing is written, and the report is made here on the sealing thread.
  // The report thus runs in this case too, and an owner that counts captures can lower its count.
  if (!started && report_) report_({"writer_busy", events, checks, dropped});
}

// Makes a separate capture with its own events and limit in the same root directory. Its id is
// this attempt's with the index added, so index 2 adds "-2"; it has no trace and no report, and
// its document has version 5.
std::shared_ptr<PathCaptureRecord> PathCaptureRecord::sharedCapture(uint64_t index,
                                                                 std::function<void(const Error&)> report_error) {
  auto shared = std::make_shared<PathCaptureRecord>(root_, side_, attempt_ + "-" + std::to_string(index), "",
                                                    PathCaptureReport());
  shared->sharedCapture_ = true;
  shared->preparationEvidence_ = true;
  shared->reportSharedError_ = std::move(report_error);
  return shared;
}

// A variable that is set but empty counts as not requested.
bool PathCaptureRequested() {
  const char* value = std::getenv("BRINDLEX_P2P_PATH_CAPTURE");
  return value && *value;
}

// Returns the path if it is absolute and openPrivateDir accepts it, otherwise an empty string. The
// descriptor is closed again, so the answer describes the directory at the time of the call.
std::string ownedPathCaptureRoot() {
  const char* value = std::getenv("BRINDLEX_P2P_PATH_CAPTURE");
  if (!value || value[0] != '/') return {};
  const int fd = openPrivateDir(AT_FDCWD, value);
  if (fd < 0) return {};
  ::close(fd);
  return value;
}

std::shared_ptr<PathCaptureRecord> BeginPathCapture(std::string_view side, std::string_view attempt,
                                                    std::string_view trace, PathCaptureReport report) {
  // Null has two meanings for the caller: a capture that was not requested gives no report, while
  // one requested with unusable settings reports "invalid_configuration".
  if (!PathCaptureRequested()) return nullptr;
  // PathCaptureRequested has just seen a value that is not empty, so its first character can be
  // read below.
  const char* value = std::getenv("BRINDLEX_P2P_PATH_CAPTURE");
  const int fd = value[0] == '/' ? openPrivateDir(AT_FDCWD, value) : -1;
  if (fd < 0 || !uuidText(attempt) || (side != "desktop" && side != "agent")) {
    // The directory may be open already when the attempt or the side is what failed.
    if (fd >= 0) ::close(fd);
    if (report) report({"invalid_configuration", 0, 0, 0});
    return nullptr;
  }
  removeStaleTemporaries(fd);
  // A trace in another form is dropped and the capture goes on without it, whereas a bad attempt
  // or side ends it.
  std::string kept_trace = hex32(trace) || uuidText(trace) ? std::string(trace) : std::string();
  return std::make_shared<PathCaptureRecord>(holdDir(fd), std::string(side), std::string(attempt),
                                             std::move(kept_trace), std::move(report));
}

bool DrainPathPublications(std::chrono::nanoseconds limit) { return Publications::get().drain(limit); }

// An empty function removes the hook. A publication that has already copied the old one still
// calls it.
void setPathPublicationHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  g_publication_hook = std::move(hook);
}

}  // namespace brindlex::nativep2p
