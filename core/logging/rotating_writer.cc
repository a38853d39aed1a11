/*
 * Appends log lines to a current file, replaces that file when it is old or full, and keeps the
 * directory within its limits. openManagedLogFile creates the first file through rotateLocked,
 * which Write and MaintainOnce call later. A plain Write takes only mu_, while rotation and budget
 * passes also run under the directory lock. Failures that do not decide the fate of a line are
 * gathered under mu_ and handed to reportMaintenance after its release. Close stops the
 * maintenance thread before it takes mu_, because a running pass needs that mutex.
 */
#include "core/logging/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "core/base/thread.h"
#include "core/logging/internal/retention.h"
#include "core/logging/link_error.h"

namespace brindlex::logging {
namespace {

// Shared by every writer of the process, so that two files opened within the
// same nanosecond still get different names.
std::atomic<uint64_t> g_rotation_sequence{0};

Error CloseFd(int fd, const std::string& path) {
  // EINTR counts as closed: on Linux the descriptor is already free by then, and a second close
  // could hit one that another thread has just opened.
  if (::close(fd) != 0 && errno != EINTR) return ErrnoFailure("close", errno, path);
  return {};
}

// Like removing a path with the standard library: a file or an empty
// directory.
Error RemovePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // For a plain file rmdir fails with ENOTDIR, so the reason from unlink is kept, say EACCES. For
  // a non-empty directory ENOTEMPTY from rmdir replaces it.
  if (errno != ENOTDIR) err = errno;
  return ErrnoFailure("remove", err, path);
}

// Creates dir and its missing parents with mode 0755 (less the umask).
Error MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoFailure("mkdir", ENOTDIR, dir);
  }
  // For "/var/log/app/" the trailing slash is dropped first, so the parent becomes "/var/log" and
  // not the directory itself. A slash at position 0 ends the recursion, since the root exists.
  std::string parent = dir;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    parent.resize(slash);
    if (Error err = MakeDirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Another process may have created the directory since the stat, which is fine. errno is saved
    // because lstat can overwrite it.
    const int err = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return ErrnoFailure("mkdir", err, dir);
  }
  return {};
}

// For 1714557600 seconds, 0 nanos and sequence 1, the log desktop gets
// 2024-05-01_100000_1714557600000000000_1_desktop.log if unique, else
// 2024-05-01_100000_desktop.log. The short form repeats within a second, and rotateLocked then
// appends to the existing file.
std::string LogFileName(const WallTime& wall, std::string_view name, bool unique) {
  const time_t seconds = static_cast<time_t>(wall.unix_seconds);
  struct tm utc {};
  ::gmtime_r(&seconds, &utc);
  std::string file_name = fmt::format("{:04d}-{:02d}-{:02d}_{:02d}{:02d}{:02d}", utc.tm_year + 1900, utc.tm_mon + 1,
                                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (unique) {
    const int64_t unix_nanos = wall.unix_seconds * 1'000'000'000 + wall.nanos;
    const uint64_t sequence = ++g_rotation_sequence;
    file_name += fmt::format("_{}_{}_{}.log", unix_nanos, sequence, name);
  } else {
    file_name += fmt::format("_{}.log", name);
  }
  return file_name;
}

// Points dir/<name>.log at file_name through a temporary link renamed into
// place, so readers always find a link, old or new.
Error updateLatestSymlink(const std::string& dir, std::string_view name, const std::string& file_name) {
  const std::string link_path = internal::JoinPath(dir, std::string(name) + ".log");
  const std::string tmp_path = link_path + ".tmp";
  // symlink fails when its path exists, so a temporary link left by an interrupted update has to
  // go first.
  if (Error err = RemovePath(tmp_path); err && !Is(err, ErrNotExist())) {
    return Wrap("remove stale latest log symlink", err);
  }
  while (::symlink(file_name.c_str(), tmp_path.c_str()) != 0) {
    if (errno == EINTR) continue;
    return Wrap("create latest log symlink", MakeError<LinkError>("symlink", file_name, tmp_path, errno));
  }
  if (::rename(tmp_path.c_str(), link_path.c_str()) != 0) {
    Error err = Wrap("update latest log symlink", MakeError<LinkError>("rename", tmp_path, link_path, errno));
    return Join({err, RemovePath(tmp_path)});
  }
  return {};
}

}  // namespace

ClockReading SystemClockReading() { return ClockReading{NowUTC(), std::chrono::steady_clock::now()}; }

RotatingFileWriter::RotatingFileWriter(std::string name, const Config& cfg, Duration rotation_interval,
                                       MaintenanceCallback callback, RotatingWriterOptions options)
    : name_(std::move(name)),
      cfg_(cfg),
      dir_(cfg.dir.empty() ? "./logs" : cfg.dir),
      rotation_interval_(rotation_interval > Duration::zero() ? rotation_interval : Duration(std::chrono::hours(1))),
      clock_(options.clock ? std::move(options.clock) : Clock(SystemClockReading)),
      on_maintenance_error_(std::move(callback)),
      maintenance_interval_(options.maintenance_interval) {}

RotatingFileWriter::~RotatingFileWriter() {
  StopMaintenance();
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<RotatingFileWriter>> openManagedLogFile(std::string_view name, const Config& cfg,
                                                               Duration rotation_interval,
                                                               MaintenanceCallback on_maintenance_error,
                                                               RotatingWriterOptions options) {
  if (name.empty()) return Fail(NewError("log name is required"));
  const std::string dir = cfg.dir.empty() ? "./logs" : cfg.dir;
  if (Error err = MakeDirs(dir)) return Fail(Wrap("create log directory", err));
  std::shared_ptr<RotatingFileWriter> w(new RotatingFileWriter(
      std::string(name), cfg, rotation_interval, std::move(on_maintenance_error), std::move(options)));

  Error maintenance;
  Error err = internal::withBudgetLock(w->dir_, [&]() -> Error {
    std::lock_guard<std::mutex> lock(w->mu_);
    RotatingFileWriter::RotateResult r = w->rotateLocked(w->clock_());
    maintenance = r.maintenance;
    return r.failure;
  });
  // The lock can also fail on release, after the file was opened, so Close is needed here. The
  // maintenance failure goes into the returned error and is not reported separately.
  if (err) return Fail(Join({err, maintenance, w->Close()}));
  w->reportMaintenance(maintenance);
  if (cfg.max_total_bytes > 0) {
    // The thread holds a raw pointer. A shared_ptr would keep the writer alive while the thread
    // runs, and the destructor that stops the thread would not be reached.
    w->maintenance_thread_ = StartNamedThread("log-maintenance", [raw = w.get()] { raw->RunMaintenance(); });
  }
  return w;
}

// Adds the bytes actually written even when the write fails part-way, so the counters follow the
// file and not the line.
WriteResult RotatingFileWriter::WriteLocked(std::string_view line) {
  WriteResult r = WriteAllToFd(fd_, line, path_);
  const int64_t n = static_cast<int64_t>(r.count);
  written_ += n;
  if (budget_tracked_) {
    tracked_total_ += n;
    bytes_since_budget_check_ += n;
  }
  return r;
}

WriteResult RotatingFileWriter::Write(std::string_view line) {
  std::unique_lock<std::mutex> lock(mu_);
  if (fd_ < 0) return {0, NewError("log file is closed")};
  const int64_t size = static_cast<int64_t>(line.size());
  const int64_t max_file = cfg_.max_file_bytes;
  const int64_t max_total = cfg_.max_total_bytes;
  // No rotation or deletion makes room for a line that is larger than a limit by itself, so it is
  // refused before anything is touched.
  if ((max_total > 0 && max_total < size) || (max_file > 0 && max_file < size)) {
    return {0, NewError("log record exceeds total log budget")};
  }
  const ClockReading now = clock_();
  // An empty file is never rotated for size: a line that fits the limit on
  // its own always lands somewhere.
  const bool rotate = (max_file > 0 && written_ > 0 && written_ + size > max_file) ||
                      now.monotonic - opened_at_.monotonic >= rotation_interval_;
  const bool has_budget = max_total > 0;
  // The tracked total misses what other processes write, hence the extra pass after a set number
  // of bytes. With a limit of 250 and 200 tracked, a 60-byte line needs a pass and a 50-byte line
  // does not.
  const bool budget = has_budget && (!budget_tracked_ || tracked_total_ + size > max_total ||
                                     bytes_since_budget_check_ + size > kBudgetCheckBytes);
  if (!rotate && !budget) return WriteLocked(line);

  WriteResult result;
  std::vector<Error> maintenance;
  bool ran = false;
  Error lock_err = internal::withBudgetLock(
      dir_,
      [&]() -> Error {
        if (rotate) {
          RotateResult r = rotateLocked(now);
          maintenance.push_back(r.maintenance);
          // The old file is still current and its opening time unchanged, so a later Write can try
          // the rotation again.
          if (r.failure) {
            result.error = r.failure;
            return {};
          }
        }
        if (has_budget) {
          // rotateLocked ran its pass for zero incoming bytes. With 150 bytes on disk, a limit of
          // 180 and a line of 60, that pass finds nothing to do and this one must free 30.
          BudgetResult b = maintainBudget(size);
          maintenance.push_back(b.collected);
          if (b.hard) {
            result.error = b.hard;
            return {};
          }
        }
        result = WriteLocked(line);
        return {};
      },
      &ran);
  if (ran) {
    // Only releasing the lock failed; the line's fate is already decided.
    maintenance.push_back(lock_err);
  } else if (has_budget) {
    // Without the lock no pass can make room, so the line is refused and the caller gets the
    // error.
    result.error = lock_err;
  } else {
    // Without a budget, maintenance never holds writing back.
    result = WriteLocked(line);
    maintenance.push_back(lock_err);
  }
  lock.unlock();
  reportMaintenance(Join(maintenance));
  return result;
}

// Callers hold mu_ and the directory lock. Each step that can return a failure comes before fd_ is
// replaced, so the writer then keeps its old file. Later problems count as maintenance, because
// the new file is already in use.
RotatingFileWriter::RotateResult RotatingFileWriter::rotateLocked(const ClockReading& reading) {
  const bool unique = cfg_.max_file_bytes > 0 || cfg_.max_total_bytes > 0;
  const std::string file_name = LogFileName(reading.wall, name_, unique);
  const std::string path = internal::JoinPath(dir_, file_name);
  // The directory is ours, but a link planted under a log file's name must
  // not redirect the log (or its permissions) elsewhere.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (unique ? O_EXCL : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, Wrap("open log file", ErrnoFailure("open", errno, path))};
  // The mode given to open applies only to a file it creates, so a reused file gets 0600 here.
  if (::fchmod(fd, 0600) != 0) {
    Error err = Wrap("secure log file permissions", ErrnoFailure("chmod", errno, path));
    return {{}, Join({err, CloseFd(fd, path)})};
  }
  // The directory lock is still held, so a pass of another process waiting for it finds the new
  // file already protected.
  if (Error err = internal::protectActiveFile(fd, path)) return {{}, Join({err, CloseFd(fd, path)})};
  if (Error err = updateLatestSymlink(dir_, name_, file_name)) return {{}, Join({err, CloseFd(fd, path)})};

  std::vector<Error> maintenance;
  const int previous_fd = fd_;
  const std::string previous_path = std::move(path_);
  fd_ = fd;
  path_ = path;
  opened_at_ = reading;
  written_ = 0;
  // Closing releases the previous file's shared lock and makes it a closed
  // log that budget and expiry passes may delete.
  if (previous_fd >= 0) maintenance.push_back(CloseFd(previous_fd, previous_path));
  if (cfg_.max_total_bytes <= 0) {
    maintenance.push_back(removeExpiredLogs());
  } else {
    BudgetResult b = maintainBudget(0);
    maintenance.push_back(b.collected);
    maintenance.push_back(b.hard);
  }
  return {Join(maintenance), {}};
}

// Records each failure but notifies only on the first of a run, which a success ends. Failure,
// failure, success, failure gives three records and two notifications. Callers must have released
// mu_.
void RotatingFileWriter::reportMaintenance(const Error& result) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!result) {
      maintenance_failing_ = false;
      return;
    }
    maintenance_failures_.Add(result);
    const bool run_started = !maintenance_failing_;
    maintenance_failing_ = true;
    if (!run_started) return;
  }
  if (on_maintenance_error_) {
    on_maintenance_error_(result);
    return;
  }
  const std::string line = "log retention maintenance failed: " + result.text() + "\n";
  WriteResult w = WriteAllToFd(STDERR_FILENO, line, "/dev/stderr");
  if (w.error) {
    Error err = Wrap("report log retention maintenance", Join({result, w.error}));
    std::lock_guard<std::mutex> lock(mu_);
    maintenance_failures_.Add(err);
  }
}

void RotatingFileWriter::MaintainOnce() {
  Error result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return;
    std::vector<Error> errs;
    Error lock_err = internal::withBudgetLock(dir_, [&]() -> Error {
      // The clock is read once the directory lock is held, since waiting for it can take the file
      // past its interval.
      const ClockReading now = clock_();
      if (now.monotonic - opened_at_.monotonic < rotation_interval_) {
        BudgetResult b = maintainBudget(0);
        errs.push_back(b.collected);
        errs.push_back(b.hard);
      } else {
        RotateResult r = rotateLocked(now);
        errs.push_back(r.maintenance);
        errs.push_back(r.failure);
      }
      return {};
    });
    errs.push_back(lock_err);
    result = Join(errs);
  }
  reportMaintenance(result);
}

void RotatingFileWriter::RunMaintenance() {
  auto next = std::chrono::steady_clock::now() + maintenance_interval_;
  std::unique_lock<std::mutex> lock(stop_mu_);
  for (;;) {
    if (stop_cv_.wait_until(lock, next, [this] { return stopping_; })) return;
    // Deadlines advance in fixed steps. With an interval of 60 s, a pass from 60 to 150 overruns
    // the deadline at 120, so another follows at once.
    next += maintenance_interval_;
    // Releasing stop_mu_ lets StopMaintenance set the flag during a pass, even from a callback on
    // this thread.
    lock.unlock();
    MaintainOnce();
    lock.lock();
  }
}

void RotatingFileWriter::StopMaintenance() {
  {
    // Setting the flag under stop_mu_ keeps the notification from falling between the thread's
    // check and its wait, where it would be lost.
    std::lock_guard<std::mutex> lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // Close and the destructor both come here, but a thread can be joined only once. A second caller
  // waits until the first is done.
  std::call_once(join_once_, [this] {
    if (!maintenance_thread_.joinable()) return;
    // A maintenance callback that closes the writer runs on the thread
    // itself, which then ends on its own after the pass.
    if (maintenance_thread_.get_id() == std::this_thread::get_id()) {
      maintenance_thread_.detach();
    } else {
      maintenance_thread_.join();
    }
  });
}

Error RotatingFileWriter::Close() {
  StopMaintenance();
  std::lock_guard<std::mutex> lock(mu_);
  const Error summary = maintenance_failures_.err();
  if (fd_ < 0) return summary;
  Error close_err = CloseFd(fd_, path_);
  // With -1, Write refuses lines, MaintainOnce returns at once, and the destructor does not close
  // the same number again.
  fd_ = -1;
  return Join({close_err, summary});
}

}  // namespace brindlex::logging
