// The install transaction's durability, from the system calls it makes: this
// executable defines fsync, fdatasync, rename, renameat and renameat2 itself
// (as a preloaded library would), records each call made while a recording
// is on, and passes it to the C library. Every rename or exchange inside the
// installation must come after the fsync of what it publishes (a file, or a
// folder whose files this transaction wrote), and be followed, before the
// next one, by the fsync of the folders on both of its sides.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/selfupdate/internal/installation_fixture.h"
#include "core/selfupdate/transaction.h"

namespace brindlex::selfupdate {
namespace {

struct SyscallEvent {
  enum Kind { kSync, kRename } kind;
  std::string path;  // kSync: what was synced; kRename: the source
  std::string to;    // kRename: the target
  bool directory = false;     // kRename: the source was a folder
  bool to_directory = false;  // kRename: the target was a folder (before an exchange)
  unsigned flags = 0;      // kRename: renameat2's flags
};

std::mutex durability_mu;
std::vector<SyscallEvent>* durability_log = nullptr;  // guarded by durability_mu; null: not recording

bool DurabilityRecording() {
  std::lock_guard lock(durability_mu);
  return durability_log != nullptr;
}

void DurabilityRecord(SyscallEvent event) {
  std::lock_guard lock(durability_mu);
  if (durability_log != nullptr) durability_log->push_back(std::move(event));
}

std::string DurabilityFdPath(int fd) {
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
}

std::string DurabilityPathAt(int dir, const char* name) {
  if (name[0] == '/') return name;
  if (dir == AT_FDCWD) {
    char cwd[PATH_MAX];
    return std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "/" + name;
  }
  return DurabilityFdPath(dir) + "/" + name;
}

std::string DurabilityParent(const std::string& path) { return path.substr(0, path.rfind('/')); }

template <typename F>
F DurabilityNext(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int DurabilityRename(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static const auto real = DurabilityNext<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if (!DurabilityRecording()) return real(from_dir, from, to_dir, to, flags);
  SyscallEvent event{SyscallEvent::kRename, DurabilityPathAt(from_dir, from), DurabilityPathAt(to_dir, to)};
  struct stat st;
  event.directory = ::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  event.to_directory = ::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  event.flags = flags;
  const int rc = real(from_dir, from, to_dir, to, flags);
  const int saved = errno;
  if (rc == 0) DurabilityRecord(std::move(event));
  errno = saved;
  return rc;
}

int DurabilitySync(int fd, const char* name) {
  const auto real = DurabilityNext<int (*)(int)>(name);
  const int rc = real(fd);
  const int saved = errno;
  if (rc == 0 && DurabilityRecording()) {
    DurabilityRecord({SyscallEvent::kSync, DurabilityFdPath(fd), "", false, false, 0});
  }
  errno = saved;
  return rc;
}

}  // namespace
}  // namespace brindlex::selfupdate

extern "C" {
int fsync(int fd) { return brindlex::selfupdate::DurabilitySync(fd, "fsync"); }
int fdatasync(int fd) { return brindlex::selfupdate::DurabilitySync(fd, "fdatasync"); }
int rename(const char* from, const char* to) noexcept {
  return brindlex::selfupdate::DurabilityRename(AT_FDCWD, from, AT_FDCWD, to, 0);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  return brindlex::selfupdate::DurabilityRename(from_dir, from, to_dir, to, 0);
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  return brindlex::selfupdate::DurabilityRename(from_dir, from, to_dir, to, flags);
}
}

namespace brindlex::selfupdate {
namespace {

using internal::Installation;
using internal::kNewBuild;
using internal::RecordingHooks;

// Records the calls made while it lives.
class SyscallRecording {
 public:
  SyscallRecording() {
    std::lock_guard lock(durability_mu);
    durability_log = &events_;
  }
  ~SyscallRecording() { Stop(); }
  const std::vector<SyscallEvent>& Stop() {
    std::lock_guard lock(durability_mu);
    durability_log = nullptr;
    return events_;
  }

 private:
  std::vector<SyscallEvent> events_;
};

std::string DurabilityListing(const std::vector<SyscallEvent>& events) {
  std::ostringstream out;
  for (const SyscallEvent& e : events) {
    if (e.kind == SyscallEvent::kSync) {
      out << "fsync " << e.path << "\n";
    } else {
      out << "rename " << e.path << " -> " << e.to << (e.directory ? " (folder)" : "") << " flags " << e.flags
          << "\n";
    }
  }
  return out.str();
}

// The rule of the file comment, for every rename beneath root; one line per
// breach.
std::vector<std::string> DurabilityBreaches(const std::vector<SyscallEvent>& events, const std::string& root) {
  std::vector<std::string> breaches;
  auto synced = [&](const std::string& path, size_t from, size_t to) {
    for (size_t j = from; j < to; ++j) {
      if (events[j].kind == SyscallEvent::kSync && events[j].path == path) return true;
    }
    return false;
  };
  for (size_t i = 0; i < events.size(); ++i) {
    const SyscallEvent& e = events[i];
    if (e.kind != SyscallEvent::kRename || !e.path.starts_with(root + "/")) continue;
    // An exchange publishes both of its sides.
    std::vector<std::string> published = {e.path};
    if (e.flags & RENAME_EXCHANGE) published.push_back(e.to);
    for (const std::string& path : published) {
      bool wrote_beneath = false;
      for (size_t j = 0; j < i; ++j) {
        wrote_beneath |= events[j].kind == SyscallEvent::kSync && events[j].path.starts_with(path + "/");
      }
      const bool directory = path == e.path ? e.directory : e.to_directory;
      if ((!directory || wrote_beneath) && !synced(path, 0, i)) {
        breaches.push_back("not synced before it was published: " + path);
      }
    }
    size_t next = i + 1;
    while (next < events.size() && events[next].kind != SyscallEvent::kRename) ++next;
    for (const std::string& dir : {DurabilityParent(e.path), DurabilityParent(e.to)}) {
      if (!synced(dir, i + 1, next)) breaches.push_back("folder not synced after " + e.path + " moved: " + dir);
    }
  }
  return breaches;
}

TEST(TransactionDurabilityTest, EveryRenameIsSyncedOnBothSides) {
  struct Case {
    const char* name;
    Error start_new_error;  // set: the update rolls back
  };
  for (const Case& c : {Case{"committed", Error()}, Case{"rolled back", NewError("exit status 3")}}) {
    SCOPED_TRACE(c.name);
    Installation in;
    RecordingHooks h;
    h.start_new_error = c.start_new_error;
    const Package package = in.MakePackage(kNewBuild);
    SyscallRecording recording;
    auto [tx, err] = Transaction::Prepare(Context::Background(), in.app(), h.hooks(), in.policy(), package);
    ASSERT_FALSE(err) << err.text();
    const Error replaced = tx->Replace(Context::Background(), h.hooks());
    EXPECT_EQ(replaced.ok(), c.start_new_error.ok()) << replaced.text();
    const std::vector<SyscallEvent>& events = recording.Stop();
    size_t renames = 0;
    for (const SyscallEvent& e : events) renames += e.kind == SyscallEvent::kRename && e.path.starts_with(in.apps());
    // The journal's records and the bundles' moves.
    EXPECT_GE(renames, c.start_new_error ? 8u : 6u) << DurabilityListing(events);
    EXPECT_EQ(DurabilityBreaches(events, in.apps()), std::vector<std::string>()) << DurabilityListing(events);
    (void)tx->Close();
  }
}

}  // namespace
}  // namespace brindlex::selfupdate
