// Locks, budgets and retention of a log directory that several processes may
// write at once. Every deletion happens under the directory lock, and a
// process's current file carries a shared lock, so no pass deletes a file
// that some process still writes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/logging/internal/retention.h"
#include "core/logging/rotating_writer.h"

namespace brindlex::logging {
namespace internal {
namespace {

// This name cannot pass isProgramLogName, which needs a leading time stamp, so no cleanup pass
// deletes the lock file.
constexpr std::string_view kLockFileName = ".retention.lock";

int OpenNoIntr(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A blocking flock can wait long enough for a signal to interrupt it; other failures, such as
// EWOULDBLOCK, go straight back with errno intact.
int FlockNoIntr(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

Error CloseFd(int fd, const std::string& path) {
  // A close interrupted by a signal has still released the descriptor on
  // Linux, so it is not retried.
  if (::close(fd) != 0 && errno != EINTR) return ErrnoFailure("close", errno, path);
  return {};
}

// Nanoseconds since the epoch fit a signed 64-bit integer until the year 2262.
int64_t ModifiedNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

// An empty directory gives the bare name, and a directory that already ends in a slash gets no
// second one.
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

// ran lets a caller tell a failure to get the lock, where step never started, from an error that
// step itself returned.
Error withBudgetLock(const std::string& dir, const std::function<Error()>& step, bool* ran) {
  if (ran != nullptr) *ran = false;
  struct stat st;
  // lstat does not follow a symlink, so a link to a directory is refused by the check below.
  if (::lstat(dir.c_str(), &st) != 0) return Wrap("inspect log directory", ErrnoFailure("lstat", errno, dir));
  if (!S_ISDIR(st.st_mode)) return NewError("log budget directory must be a real directory");
  const std::string lock_path = JoinPath(dir, kLockFileName);
  // O_NOFOLLOW refuses a symlink in the lock file's place, and O_CLOEXEC keeps an executed program
  // from inheriting the descriptor and holding the lock on. The file is not unlinked afterwards: a
  // process still waiting on the old inode and one creating a new file would then hold separate
  // locks.
  const int fd = OpenNoIntr(lock_path.c_str(), O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Wrap("open log retention lock", ErrnoFailure("open", errno, lock_path));
  if (FlockNoIntr(fd, LOCK_EX) != 0) {
    Error err = Wrap("lock log budget", ErrnoFailure("flock", errno, lock_path));
    return Join({err, CloseFd(fd, lock_path)});
  }
  if (ran != nullptr) *ran = true;
  // step must not call withBudgetLock on the same directory: the second open gets a lock of its
  // own, which would wait forever for this one.
  Error result = step();
  // Closing the descriptor releases the lock, so this has to come after step has finished.
  return Join({result, CloseFd(fd, lock_path)});
}

// The lock lasts as long as the open file does, so the caller must keep fd open while writing.
// Being shared, it admits other shared holders but makes the exclusive attempt in removeClosedLog
// fail.
Error protectActiveFile(int fd, const std::string& path) {
  if (FlockNoIntr(fd, LOCK_SH) != 0) return Wrap("protect active log", ErrnoFailure("flock", errno, path));
  return {};
}

// A file that is locked elsewhere, vanishes after the open or has been replaced is left alone
// without an error, so callers must look at removed before counting its space as freed.
RemoveResult removeClosedLog(const std::string& path) {
  RemoveResult result;
  // Non-blocking, so that a FIFO planted in place of the file cannot hang the
  // open; it is then declined as not the same regular file.
  const int fd = OpenNoIntr(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    result.error = Wrap("open closed log", ErrnoFailure("open", errno, path));
    return result;
  }
  // The lambda lets each early return still reach the close below.
  [&] {
    if (FlockNoIntr(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return;  // some process's current file
      result.error = Wrap("lock closed log", ErrnoFailure("flock", errno, path));
      return;
    }
    struct stat opened;
    if (::fstat(fd, &opened) != 0) {
      result.error = Wrap("inspect opened log", ErrnoFailure("stat", errno, path));
      return;
    }
    struct stat current;
    if (::lstat(path.c_str(), &current) != 0) {
      if (errno != ENOENT) result.error = Wrap("inspect closed log path", ErrnoFailure("lstat", errno, path));
      return;
    }
    // unlink works by name, and the name may have come to mean another file since the open. Only
    // when device and inode match is the locked file the one about to be deleted; a symlink fails
    // the regular-file test.
    if (!S_ISREG(current.st_mode) || current.st_dev != opened.st_dev || current.st_ino != opened.st_ino) return;
    if (::unlink(path.c_str()) != 0) {
      result.error = Wrap("remove closed log", ErrnoFailure("remove", errno, path));
      return;
    }
    result.removed = true;
  }();
  result.error = Join({result.error, CloseFd(fd, path)});
  return result;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(ErrnoFailure("open", errno, dir));
  std::vector<DirEntry> entries;
  Error err;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) err = ErrnoFailure("readdirent", errno, dir);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_REG};
    // Some filesystems do not report a type, so the inode is asked, without following links, to
    // keep a symlink from counting as a regular file.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since listed
      entry.regular = S_ISREG(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  // A listing cut short by an error is dropped rather than returned in part.
  if (err) return Fail(err);
  // readdir promises no order; sorting makes passes over the directory repeatable.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoFailure("lstat", errno, path));
  return FileInfo{static_cast<int64_t>(st.st_size), ModifiedNanos(st)};
}

}  // namespace internal

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kDefaultRetentionHours = 72;

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only, and few enough for an int; ValidStamp checks them first and passes at most
// four.
int Number(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// "YYYY-MM-DD_hhmmss" with a real calendar date and a time of day.
bool ValidStamp(std::string_view s) {
  // The length test comes first because the fixed positions after it are read unchecked.
  if (s.size() != 17 || s[4] != '-' || s[7] != '-' || s[10] != '_') return false;
  const std::string_view year = s.substr(0, 4), month = s.substr(5, 2), day = s.substr(8, 2), clock = s.substr(11, 6);
  if (!AllDigits(year) || !AllDigits(month) || !AllDigits(day) || !AllDigits(clock)) return false;
  const int y = Number(year), m = Number(month), d = Number(day);
  // The month must be in range before it indexes kDays.
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 and 2024 are leap years, 1900 is not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int days = m == 2 && leap ? 29 : kDays[m - 1];
  if (d > days) return false;
  return Number(clock.substr(0, 2)) < 24 && Number(clock.substr(2, 2)) < 60 && Number(clock.substr(4, 2)) < 60;
}

// The instant retention_hours before now (72 hours when not positive), plus
// allowance_seconds; saturates instead of overflowing.
int64_t CutoffNanos(const WallTime& now, int64_t retention_hours, int64_t allowance_seconds) {
  const int64_t hours = retention_hours > 0 ? retention_hours : kDefaultRetentionHours;
  const int64_t now_ns = now.unix_seconds * kNanosPerSecond + now.nanos;
  constexpr int64_t kNanosPerHour = 3600 * kNanosPerSecond;
  // Beyond some 228 years nothing is old enough to expire.
  if (hours > 2'000'000) return std::numeric_limits<int64_t>::min();
  // At the largest accepted 2,000,000 hours the product is 7.2e18, still below the int64 limit of
  // about 9.22e18. With 72 hours and an allowance of 60 the cutoff lies 259,140 seconds before
  // now.
  return now_ns - hours * kNanosPerHour + allowance_seconds * kNanosPerSecond;
}

}  // namespace

// Decides which files the cleanup passes may delete, so a near miss is refused. For the log name
// "app", the stamp and its underscore may be followed by "app.log" or "12_3_app.log", but not by
// "12_app.log".
bool isProgramLogName(std::string_view file_name, std::string_view log_name) {
  if (log_name.empty() || file_name.size() <= 18 || file_name[17] != '_') return false;
  if (!ValidStamp(file_name.substr(0, 17))) return false;
  std::string_view rest = file_name.substr(18);
  // The exact length matters: "app-x.log" also starts with "app" and ends with ".log", but has 9
  // characters where 7 are needed.
  const auto is_suffix = [&](std::string_view tail) {
    return tail.size() == log_name.size() + 4 && tail.starts_with(log_name) && tail.ends_with(".log");
  };
  if (is_suffix(rest)) return true;
  // <digits>_<digits>_<log_name>.log
  for (int part = 0; part < 2; ++part) {
    const size_t underscore = rest.find('_');
    // AllDigits refuses an empty part, so two underscores in a row do not match.
    if (underscore == std::string_view::npos || !AllDigits(rest.substr(0, underscore))) return false;
    rest.remove_prefix(underscore + 1);
  }
  return is_suffix(rest);
}

Result<RotatingFileWriter::BudgetListing> RotatingFileWriter::budgetLogs() const {
  Result<std::vector<internal::DirEntry>> entries = internal::ReadDir(dir_);
  if (!entries) return Fail(Wrap("read log budget", entries.error()));
  BudgetListing listing;
  for (const internal::DirEntry& entry : *entries) {
    if (!entry.regular || !isProgramLogName(entry.name, name_)) continue;
    std::string path = internal::JoinPath(dir_, entry.name);
    Result<internal::FileInfo> info = internal::Lstat(path);
    // One file that cannot be inspected fails the whole listing, since a total without it would be
    // too low.
    if (!info) return Fail(Wrap("inspect log budget file", info.error()));
    listing.total += info->size;
    listing.logs.push_back(budgetLog{std::move(path), info->size, info->modified_ns});
  }
  // Oldest first, so that maintainBudget gives up the oldest logs before newer ones; the path
  // settles equal times.
  std::sort(listing.logs.begin(), listing.logs.end(), [](const budgetLog& a, const budgetLog& b) {
    if (a.modified_ns != b.modified_ns) return a.modified_ns < b.modified_ns;
    return a.path < b.path;
  });
  return listing;
}

// The first part of the result gathers failed removals; the second is set when the listing failed
// or the logs still exceed the limit afterwards. A limit of zero or less turns the budget off.
RotatingFileWriter::BudgetResult RotatingFileWriter::maintainBudget(int64_t incoming) {
  if (cfg_.max_total_bytes <= 0) return {};
  Result<BudgetListing> listing = budgetLogs();
  if (!listing) {
    budget_tracked_ = false;
    return {{}, listing.error()};
  }
  // A minute early, so that files about to expire do not outlive a pass.
  const int64_t cutoff = CutoffNanos(clock_().wall, cfg_.retention_hours, 60);
  int64_t running = listing->total;
  std::vector<Error> collected;
  for (const budgetLog& log : listing->logs) {
    // With a limit of 100, 10 incoming and unexpired logs of 40, 30 and 30, the first check sees
    // 110 and removes the oldest; the next sees 70 and keeps the rest. Expired logs go even when
    // there is room.
    if (!(log.modified_ns < cutoff || running + incoming > cfg_.max_total_bytes)) continue;
    internal::RemoveResult removed = internal::removeClosedLog(log.path);
    // A log still in use keeps its share of the total, so the loop goes on to newer ones to make
    // up for it.
    if (removed.removed) running -= log.size;
    if (removed.error) {
      const std::string base = log.path.substr(log.path.rfind('/') + 1);
      collected.push_back(Wrap("remove budgeted log " + base, removed.error));
    }
  }
  // The stored total covers what is on disk after the pass, without the incoming bytes.
  tracked_total_ = running;
  bytes_since_budget_check_ = 0;
  budget_tracked_ = true;
  if (running + incoming <= cfg_.max_total_bytes) return {Join(collected), {}};
  return {Join(collected), NewError("active logs exceed total log budget; closed logs exhausted")};
}

// Takes no directory lock itself, so the caller has to hold it to keep the rule that deletions
// happen under that lock.
Error RotatingFileWriter::removeExpiredLogs() {
  const int64_t cutoff = CutoffNanos(clock_().wall, cfg_.retention_hours, 0);
  Result<std::vector<internal::DirEntry>> entries = internal::ReadDir(dir_);
  if (!entries) return Wrap("read log directory for retention", entries.error());
  std::vector<Error> collected;
  for (const internal::DirEntry& entry : *entries) {
    if (!entry.regular || !isProgramLogName(entry.name, name_)) continue;
    const std::string path = internal::JoinPath(dir_, entry.name);
    Result<internal::FileInfo> info = internal::Lstat(path);
    // Unlike in budgetLogs, one failed file is only recorded here and the pass continues, as no
    // total depends on it.
    if (!info) {
      collected.push_back(Wrap("inspect expired log " + entry.name, info.error()));
      continue;
    }
    // A file modified exactly at the cutoff is kept.
    if (info->modified_ns >= cutoff) continue;
    internal::RemoveResult removed = internal::removeClosedLog(path);
    if (removed.error) collected.push_back(Wrap("remove expired log " + entry.name, removed.error));
  }
  return Join(collected);
}

Error CleanupLegacyProgramLogs(const std::string& dir, std::string_view legacy_name) {
  if (dir.empty() || legacy_name.empty()) return {};
  std::vector<Error> collected;
  // The step puts its own failures in collected and returns an empty error, so lock_err carries
  // only trouble with the directory or its lock.
  Error lock_err = internal::withBudgetLock(dir, [&]() -> Error {
    const std::string link_name = std::string(legacy_name) + ".log";
    const std::string link_path = internal::JoinPath(dir, link_name);
    struct stat st;
    // Only a symlink is removed; a regular file of that name stays. ENOENT means the link went
    // away in between, which is the wanted outcome.
    if (::lstat(link_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(link_path.c_str()) != 0 &&
        errno != ENOENT) {
      collected.push_back(Wrap("remove legacy log symlink " + link_name, ErrnoFailure("remove", errno, link_path)));
    }
    Result<std::vector<internal::DirEntry>> entries = internal::ReadDir(dir);
    if (!entries) {
      if (!Is(entries.error(), ErrNotExist())) {
        collected.push_back(Wrap("read log directory for legacy cleanup", entries.error()));
      }
      return {};
    }
    // No age or size is considered: each matching log goes unless removeClosedLog finds it locked,
    // gone or replaced.
    for (const internal::DirEntry& entry : *entries) {
      if (!entry.regular || !isProgramLogName(entry.name, legacy_name)) continue;
      internal::RemoveResult removed = internal::removeClosedLog(internal::JoinPath(dir, entry.name));
      if (removed.error) collected.push_back(Wrap("remove legacy log " + entry.name, removed.error));
    }
    return {};
  });
  collected.push_back(lock_err);
  return Join(collected);
}

}  // namespace brindlex::logging
