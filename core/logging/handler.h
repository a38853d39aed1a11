// The logger of the log files: a JSON line formatter behind the contract
// handler, which strips payload attributes, turns errors into redacted
// error summaries and holds every record to the record contract.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/ids/trace.h"
#include "core/logging/json_formatter.h"
#include "core/logging/record.h"
#include "core/logging/writer.h"

namespace brindlex::logging {

// The logger's settings. Empty or non-positive fields take their defaults:
// format "json", level debug, output "both", dir "./logs", retention 72 h,
// rotation one hour, no file limit, no total budget.
struct Config {
  std::string format{};
  std::string level{};
  std::string output{};  // "file", "stdout", "stderr" or "both"
  std::string dir{};
  int64_t retention_hours = 0;
  Duration rotation_interval{0};
  int64_t max_file_bytes = 0;
  int64_t max_total_bytes = 0;
};

// Called with each maintenance failure that starts a run of failures, from
// the thread that met it, with no lock of the writer held.
using MaintenanceCallback = std::function<void(const Error&)>;

struct LoggerOptions {
  std::string component;                       // empty: the logger's name
  std::shared_ptr<LogWriter> emergency_writer;  // none: failures are only returned
  MaintenanceCallback on_maintenance_error;     // none: reported on standard error
  // Used instead of the process's standard output or standard error for the
  // outputs "stdout", "stderr" and "both".
  std::shared_ptr<LogWriter> writer;
  // Puts the output and the emergency writer behind background writers, so
  // that logging never waits for the output.
  bool background = false;
};

// -4, 0, 4 or 8 for "", "debug", "info", "warn", "error" in any letter case;
// otherwise "unsupported log level: <text as given>".
Result<Level> parseLevel(std::string_view text);

// The log handler. Immutable, so any number of threads may call Enabled and
// Handle at once; each record reaches the output as one line in one write.
class contractHandler {
 public:
  contractHandler(std::string component, std::shared_ptr<const JSONFormatter> next,
                  std::shared_ptr<LogWriter> emergency_writer);

  // Whether records of this level are written (at least the configured one).
  bool Enabled(Level level) const { return next_->Enabled(level); }

  // Sanitises, checks and writes one record; does not filter by level. The
  // record is taken by value so that a caller done with it can move it in.
  // trace is the trace the record was made under, used only for records that
  // lack the contract keys. A failure is returned (and written as an
  // emergency line when there is an emergency writer); nothing is then
  // written.
  Error Handle(Record record, const observability::TraceContext* trace = nullptr) const;

  // A handler with the same output whose records also carry attrs (bound
  // inside the current group path), or whose attributes sit in one more
  // group. An empty list or group name gives this handler's equal.
  std::shared_ptr<const contractHandler> WithAttrs(std::vector<Attr> attrs) const;
  std::shared_ptr<const contractHandler> WithGroup(std::string name) const;

 private:
  struct boundAttr {
    std::vector<std::string> groups;
    Attr attr;
  };

  Error Emergency(std::string_view error_code, const Error& failure) const;

  std::string component_;
  std::shared_ptr<const JSONFormatter> next_;
  std::shared_ptr<LogWriter> emergency_writer_;
  std::vector<boundAttr> attrs_;
  std::vector<std::string> groups_;
};

struct Logger {
  std::shared_ptr<const contractHandler> handler;
  std::shared_ptr<LogCloser> closer;  // closes the output; call once, after the last Handle
};

// Builds the logger named name (the rotating files' stem) on cfg. Fails with
// "unsupported log format: %s", "unsupported log level: %s", "unsupported log
// output: %s" or the rotating writer's failure, leaving nothing open.
Result<Logger> NewWithOptions(std::string_view name, const Config& cfg, LoggerOptions options);

}  // namespace brindlex::logging
