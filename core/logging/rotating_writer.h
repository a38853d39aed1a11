// The file output of a logger: complete lines appended to the current log
// file of one name in one directory, a new file when the current one is old
// or full, a "<name>.log" link to the newest file, and the directory kept
// within its byte budget and age limit while other processes write there too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/logging/handler.h"
#include "core/logging/internal/failure_record.h"
#include "core/logging/writer.h"

namespace brindlex::logging {

// One reading of the clock: the wall time names files and sets age cut-offs,
// the monotonic reading times rotation, so wall-clock changes neither hasten
// nor delay it.
struct ClockReading {
  WallTime wall;
  std::chrono::steady_clock::time_point monotonic;
};

using Clock = std::function<ClockReading()>;

// The system's wall clock (UTC) and steady clock.
ClockReading SystemClockReading();

struct RotatingWriterOptions {
  Clock clock;  // empty: SystemClockReading
  // Period of the maintenance thread (only with a total budget).
  std::chrono::milliseconds maintenance_interval{std::chrono::seconds(60)};
};

// A budget pass runs at least once per this many bytes written.
inline constexpr int64_t kBudgetCheckBytes = 1048575;

class RotatingFileWriter;

// Opens the writer of log name in cfg.dir ("./logs" when empty), creating the
// directory (0755) and the first file under the directory lock; starts the
// maintenance thread when cfg.max_total_bytes is positive. Fails with "log
// name is required", "create log directory: %w", or the first file's failure
// joined with its maintenance failure and the close failure.
Result<std::shared_ptr<RotatingFileWriter>> openManagedLogFile(std::string_view name, const Config& cfg,
                                                               Duration rotation_interval,
                                                               MaintenanceCallback on_maintenance_error,
                                                               RotatingWriterOptions options = {});

// Thread-safe. Lock order: the writer's mutex, then the directory lock.
class RotatingFileWriter : public LogWriter, public LogCloser {
 public:
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends one whole line, rotating first when the file is full or old and
  // running a budget pass when one is due. A refused line is not written.
  WriteResult Write(std::string_view line) override;

  // Stops the maintenance thread (waiting for a running pass and its report)
  // and closes the current file. Returns the close failure joined with the
  // summary of every maintenance failure recorded; a second call returns the
  // summary again. Writes then fail with "log file is closed".
  Error Close() override;

  // One maintenance pass now: a budget pass, or a rotation once the interval
  // has passed. The maintenance thread runs it every interval; does nothing
  // after Close.
  void MaintainOnce();

 private:
  friend Result<std::shared_ptr<RotatingFileWriter>> openManagedLogFile(std::string_view, const Config&, Duration,
                                                                        MaintenanceCallback, RotatingWriterOptions);

  struct RotateResult {
    Error maintenance;
    Error failure;
  };
  struct BudgetResult {
    Error collected;
    Error hard;
  };
  struct budgetLog {
    std::string path;
    int64_t size = 0;
    int64_t modified_ns = 0;  // since 1970-01-01 UTC
  };
  struct BudgetListing {
    std::vector<budgetLog> logs;  // oldest first
    int64_t total = 0;
  };

  RotatingFileWriter(std::string name, const Config& cfg, Duration rotation_interval, MaintenanceCallback callback,
                     RotatingWriterOptions options);

  // With mu_ held.
  WriteResult WriteLocked(std::string_view line);
  RotateResult rotateLocked(const ClockReading& reading);
  Result<BudgetListing> budgetLogs() const;
  BudgetResult maintainBudget(int64_t incoming);
  Error removeExpiredLogs();

  void reportMaintenance(const Error& result);
  void RunMaintenance();
  void StopMaintenance();

  const std::string name_;
  const Config cfg_;
  const std::string dir_;
  const Duration rotation_interval_;
  const Clock clock_;
  const MaintenanceCallback on_maintenance_error_;
  const std::chrono::milliseconds maintenance_interval_;

  std::mutex mu_;  // guards the fields below; taken before the directory lock
  int fd_ = -1;     // the current file, -1 once closed
  std::string path_;
  ClockReading opened_at_;
  int64_t written_ = 0;
  int64_t tracked_total_ = 0;
  int64_t bytes_since_budget_check_ = 0;
  bool budget_tracked_ = false;
  internal::failureRecord maintenance_failures_;
  bool maintenance_failing_ = false;

  std::mutex stop_mu_;  // guards stopping_; never held with mu_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::once_flag join_once_;
  std::thread maintenance_thread_;
};

// Whether file_name is a log file name of log_name: "YYYY-MM-DD_hhmmss_"
// (a valid UTC date and time) followed by "<log_name>.log" or by
// "<digits>_<digits>_<log_name>.log".
bool isProgramLogName(std::string_view file_name, std::string_view log_name);

// Deletes, under the directory lock, the "<legacy_name>.log" link and every
// closed log file of a former log name; files other processes still write
// stay. Empty arguments do nothing.
Error CleanupLegacyProgramLogs(const std::string& dir, std::string_view legacy_name);

}  // namespace brindlex::logging
