/*
 * Takes structured log records from calling threads, queues them within a record and byte bound,
 * and lets one detached writer thread pass them to the handler. A record is decoded and
 * level-checked on the caller's thread, then queued, dropped or handed to the emergency sink; a
 * record the handler fails to write goes to that sink too, followed by a generated report. Owner,
 * writer thread and callers share one State under one mutex, and a snapshot merges its counters
 * with the sink's. Shutdown runs in a fixed order: seal, drain the queue, close the outputs, raise
 * done, close the sink.
 */
#include "core/logowner/log_owner.h"

#include <unistd.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "core/base/thread.h"
#include "core/base/time.h"
#include "core/ids/ids.h"
#include "core/logging/log_record.h"
#include "core/logging/rotating_writer.h"

namespace brindlex::desktopclient {

namespace {

constexpr std::string_view kLegacyLogName = "brindlex-desktop";

// Closes each member in order and answers every failure joined.
class logClosers : public logging::LogCloser {
 public:
  explicit logClosers(std::vector<std::shared_ptr<logging::LogCloser>> members) : members_(std::move(members)) {}
  Error Close() override {
    std::vector<Error> failures;
    // A failed member does not end the loop, so the duplicate descriptor is still closed when the
    // logger's own closer fails.
    for (const auto& member : members_) failures.push_back(member->Close());
    return Join(failures);
  }

 private:
  std::vector<std::shared_ptr<logging::LogCloser>> members_;
};

// Used on every failure path after the duplicate exists, so that it is not left open. With output
// "file" there is no duplicate and the failure comes back unchanged; otherwise a failing close is
// joined to it.
Error closeOutputOnError(const std::shared_ptr<LogOutputFile>& duplicate, const Error& failure) {
  if (!duplicate) return failure;
  return Join({failure, duplicate->Close()});
}

struct openedOutputs {
  std::shared_ptr<const logging::contractHandler> handler;
  std::shared_ptr<logging::LogCloser> closer;
};

Result<openedOutputs> openLogOutputs(const config::LogConfig& cfg, logging::MaintenanceCallback on_maintenance) {
  std::shared_ptr<LogOutputFile> duplicate;
  // Only "file" goes without a standard stream. "stderr" duplicates standard error, and every
  // other value, "both" included, duplicates standard output. The owner writes to and closes its
  // duplicate, leaving the process's own descriptor open.
  if (cfg.output != "file") {
    Result<std::shared_ptr<LogOutputFile>> dup =
        duplicateLogOutput(cfg.output == "stderr" ? STDERR_FILENO : STDOUT_FILENO);
    if (!dup) return Fail(dup.error());
    duplicate = *dup;
  }
  Result<Duration> rotation = ParseDuration(cfg.rotation_interval);
  if (!rotation) return Fail(closeOutputOnError(duplicate, Wrap("parse Desktop log rotation", rotation.error())));

  logging::Config logger_cfg{
      .format = cfg.format,
      .level = cfg.level,
      .output = cfg.output,
      .dir = cfg.dir,
      .retention_hours = cfg.retention_hours,
      .rotation_interval = *rotation,
      .max_file_bytes = cfg.max_file_bytes,
      .max_total_bytes = cfg.max_total_bytes,
  };
  logging::LoggerOptions options{
      .component = "desktop",
      .emergency_writer = nullptr,
      .on_maintenance_error = std::move(on_maintenance),
      .writer = duplicate,
  };
  Result<logging::Logger> logger = logging::NewWithOptions("desktop", logger_cfg, std::move(options));
  if (!logger) return Fail(closeOutputOnError(duplicate, Wrap("open Desktop log output", logger.error())));

  if (cfg.output == "file" || cfg.output == "both") {
    // Runs only when log files are in use, and after the new logger has opened. The result is
    // dropped on purpose: leftover old logs must not keep the host from starting.
    [[maybe_unused]] Error ignored = logging::CleanupLegacyProgramLogs(cfg.dir, kLegacyLogName);
  }
  std::shared_ptr<logging::LogCloser> closer = logger->closer;
  // The logger's closer stands first because the logger was given the duplicate as its writer; the
  // descriptor has to stay open until the logger has finished with it.
  if (duplicate) closer = std::make_shared<logClosers>(std::vector<std::shared_ptr<logging::LogCloser>>{closer, duplicate});
  return openedOutputs{std::move(logger->handler), std::move(closer)};
}

constexpr std::array<std::string_view, 15> kFrontendCounters = {
    "pendingBytes",      "pendingRecords", "nativeAccepted",   "filtered",       "droppedLow",
    "emergencyWritten",  "emergencyAccepted", "emergencyRejected", "unconfirmed", "failed",
    "emergencyPending",  "emergencyBytes", "highWaterBytes",   "highWaterRecords", "afterSealRejected"};
// Above this bound neighbouring integers stop being distinct as doubles: 2^53 and 2^53 + 1 become
// the same value. A larger count could therefore already have been rounded by the sender.
constexpr uint64_t kMaxFrontendCounter = 9007199254740991ULL;  // 2^53 - 1

// An absent counter reads as zero, so optional counters such as "unconfirmed" may be left out of a
// seal without counting as evidence of failure.
uint64_t CountOf(const std::map<std::string, uint64_t>& counts, const std::string& name) {
  auto it = counts.find(name);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

const Error& ErrLogAdmissionStopped() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit, when a detached thread may still be running. Callers compare against this
  // one object.
  static const Error& err = *new Error(NewError("Desktop log admission has stopped"));
  return err;
}

void WriteJson(json::Writer& w, const FrontendLogState& state) {
  w.BeginObject().Key("document_epoch").Uint(state.document_epoch).Key("counts").BeginObject();
  // The map iterates in sorted order, so the counters come out by name whatever order the front
  // end sent them in.
  for (const auto& [name, value] : state.counts) w.Key(name).Uint(value);
  w.EndObject();
  if (!state.error_summary.empty()) w.Key("error_summary").String(state.error_summary);
  w.EndObject();
}

void WriteJson(json::Writer& w, const LogStats& s) {
  w.BeginObject()
      .Key("accepted").Uint(s.accepted)
      .Key("written").Uint(s.written)
      .Key("write_failed").Uint(s.write_failed)
      .Key("maintenance_failed").Uint(s.maintenance_failed)
      .Key("dropped_low").Uint(s.dropped_low)
      .Key("filtered").Uint(s.filtered)
      .Key("rejected").Uint(s.rejected)
      .Key("emergency_accepted").Uint(s.emergency_accepted)
      .Key("emergency_rejected").Uint(s.emergency_rejected)
      .Key("emergency_written").Uint(s.emergency_written)
      .Key("emergency_failed").Uint(s.emergency_failed)
      .Key("emergency_pending").Int(s.emergency_pending)
      .Key("queued").Int(s.queued)
      .Key("queued_bytes").Int(s.queued_bytes)
      .Key("high_water_records").Int(s.high_water_records)
      .Key("high_water_bytes").Int(s.high_water_bytes)
      .Key("closed").Bool(s.closed);
  // The optional members come after all fixed ones, so their absence leaves the order of the other
  // keys as it is.
  if (!s.error_summary.empty()) w.Key("error_summary").String(s.error_summary);
  if (s.frontend) {
    w.Key("frontend");
    WriteJson(w, *s.frontend);
  }
  w.EndObject();
}

// Everything the writer thread, the maintenance callback and the callers
// share. handler and closer are set before the writer thread starts and
// never change afterwards.
struct LogOwner::State {
  std::shared_ptr<const logging::contractHandler> handler;
  std::shared_ptr<logging::LogCloser> closer;
  std::shared_ptr<EmergencySink> emergencySink;

  mutable std::mutex mu;  // guards the fields below; taken before the sink's lock
  std::condition_variable changed;  // a record queued, the queue closed, or done raised
  // The emergency_* fields stay zero in here; the sink owns those counts and snapshotLocked fills
  // them into the copy it returns.
  LogStats stats;
  // Goes from false to true once and never back. It stops admission, while records already queued
  // are still written.
  bool sealed = false;
  std::deque<logRecord> queue;
  bool done = false;
  // These overlap so that a later failure cannot hide an earlier one of another kind. After a
  // maintenance failure M and two write failures W1 and W2, firstError holds M, lastError holds
  // W2, and writeError still holds W1.
  Error firstError;
  Error lastError;
  Error frontendError;
  Error diagnosticError;
  Error writeError;
  Error closeError;

  void rememberLocked(const Error& err) {
    if (!firstError) firstError = err;
    lastError = err;
    stats.error_summary = logErrorSummary(err);
  }

  LogStats snapshotLocked() const {
    LogStats out = stats;  // the front-end state and its counts are copied with it
    // Takes the sink's lock while mu is held, which is the permitted order. Code that holds the
    // sink's lock must not call back into anything that takes mu.
    const EmergencyStats sink = emergencySink->Stats();
    out.emergency_accepted = sink.accepted;
    out.emergency_written = sink.written;
    out.emergency_failed = sink.failed;
    out.emergency_rejected = sink.rejected;
    out.emergency_pending = sink.pending;
    // The owner's own latest summary wins; the sink's shows only while the owner has remembered no
    // failure.
    if (out.error_summary.empty()) out.error_summary = sink.error_summary;
    return out;
  }

  // Must be called without mu, which it takes itself and which is not recursive. kind is built
  // into the names: "write" gives error_code "desktop_log_write_failed" and operation "log_write".
  // Problems met while reporting are only remembered, never reported in turn, so a failing sink
  // cannot start a chain of reports.
  void reportFailure(const Error& failure, std::string_view kind) {
    Result<std::string> event_id = ids::New("log");
    // A missing id does not stop the report; it goes out with an empty event_id.
    if (!event_id) {
      std::lock_guard<std::mutex> lock(mu);
      rememberLocked(event_id.error());
    }
    json::Writer w(json::WriteOptions{.escape_html = true});
    w.BeginObject()
        .Key("component").String("desktop")
        .Key("direction").String("internal")
        .Key("error_code").String("desktop_log_" + std::string(kind) + "_failed")
        .Key("error_summary").String(logErrorSummary(failure))
        .Key("event").String("application.diagnostic")
        .Key("event_id").String(event_id ? *event_id : std::string())
        .Key("level").String("error")
        .Key("message").String("Desktop log writer failed")
        .Key("operation").String("log_" + std::string(kind))
        .Key("outcome").String("failure")
        .Key("phase").String("failed")
        .Key("time").String(FormatRFC3339Nano(NowUTC()))
        .Key("transport").String("local")
        .EndObject();
    if (Error err = w.error()) {
      std::lock_guard<std::mutex> lock(mu);
      rememberLocked(err);
      return;
    }
    std::string line = w.Take();
    line.push_back('\n');
    if (Error err = emergencySink->Offer(line)) {
      std::lock_guard<std::mutex> lock(mu);
      rememberLocked(Wrap("admit Desktop log failure diagnostic", err));
    }
  }

  void maintenanceFailure(const Error& failure) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++stats.maintenance_failed;
      rememberLocked(Wrap("maintain Desktop logs", failure));
    }
    reportFailure(failure, "maintenance");
  }

  void writeLoop() {
    for (;;) {
      logRecord record;
      {
        std::unique_lock<std::mutex> lock(mu);
        // Sealing wakes the writer but does not end the loop while records remain. The break below
        // is reached only with an empty queue, which is possible only once sealed.
        changed.wait(lock, [&] { return !queue.empty() || sealed; });
        if (queue.empty()) break;
        record = std::move(queue.front());
        queue.pop_front();
        // The record leaves both bounds before it is written, so the one in the handler's hands
        // takes no queue space. The size subtracted is the one Offer added, as encoded is not
        // changed in between.
        --stats.queued;
        stats.queued_bytes -= static_cast<int64_t>(record.encoded.size());
      }
      // Only the encoded form is needed after this, so the record moves in.
      Error failure = handler->Handle(std::move(record.record));
      {
        // Handle ran without mu, so callers can go on offering during a slow write, and a
        // maintenance failure raised meanwhile can take the lock.
        std::lock_guard<std::mutex> lock(mu);
        if (!failure) {
          ++stats.written;
          continue;
        }
        ++stats.write_failed;
        if (!writeError) writeError = failure;
        rememberLocked(Wrap("write Desktop file record", failure));
      }
      // A refusal here is counted by the sink.
      [[maybe_unused]] Error refused = emergencySink->Offer(record.encoded);
      // Follows the record's own offer, so the emergency output shows the lost record before the
      // report about it.
      reportFailure(failure, "write");
    }
    // Closed on this thread after the last Handle, so no write can meet closed outputs.
    Error close_failure = closer ? closer->Close() : Error();
    if (close_failure) {
      {
        std::lock_guard<std::mutex> lock(mu);
        rememberLocked(Wrap("close Desktop log writer", close_failure));
        closeError = close_failure;
      }
      reportFailure(close_failure, "close");
    }
    std::lock_guard<std::mutex> lock(mu);
    // Raised last, after any close failure has been offered to the sink. Close shuts the sink only
    // once it sees done, so the writer's last report comes before that.
    done = true;
    changed.notify_all();
  }

  void sealLocked() {
    sealed = true;
    changed.notify_all();
  }

  std::vector<Error> rememberedLocked() const {
    return {firstError, lastError, frontendError, diagnosticError, writeError, closeError};
  }
};

namespace {

std::shared_ptr<LogOwner::State> newLogOwnerState(EmergencyWriteFn write, std::shared_ptr<logging::LogCloser> closer) {
  auto state = std::make_shared<LogOwner::State>();
  state->emergencySink =
      std::make_shared<EmergencySink>(std::move(write), kEmergencyCapacity, kEmergencyMaxBytes, std::move(closer));
  return state;
}

}  // namespace

// Unlike New, this checks nothing. The handler must not be null, since Enabled and the writer
// thread use it without a test.
std::shared_ptr<LogOwner> LogOwner::FromParts(LogOwnerParts parts) {
  std::shared_ptr<State> state = newLogOwnerState(std::move(parts.emergency_write), std::move(parts.emergency_closer));
  state->handler = std::move(parts.handler);
  state->closer = std::move(parts.closer);
  // The lambda holds its own reference to the state, which is what lets a detached thread outlive
  // the owner.
  StartNamedThread("desktop.log.writer", [state] { state->writeLoop(); }).detach();
  return std::shared_ptr<LogOwner>(new LogOwner(std::move(state)));
}

Result<std::shared_ptr<LogOwner>> LogOwner::New(const config::LogConfig& cfg) {
  if (Error err = cfg.validate()) return Fail(err);
  Result<std::shared_ptr<LogOutputFile>> duplicate = duplicateLogOutput(STDERR_FILENO);
  if (!duplicate) return Fail(duplicate.error());
  std::shared_ptr<LogOutputFile> file = *duplicate;
  std::shared_ptr<State> state =
      newLogOwnerState([file](std::string_view line) { return file->Write(line); }, file);

  // The outputs hold the callback for as long as they live and the state
  // holds the outputs, so the callback must not keep the state alive.
  std::weak_ptr<State> weak = state;
  Result<openedOutputs> outputs = openLogOutputs(cfg, [weak](const Error& failure) {
    if (std::shared_ptr<State> s = weak.lock()) s->maintenanceFailure(failure);
  });
  if (!outputs) {
    // No writer thread exists yet to end the sink, so it is closed here, with at most a second's
    // wait so that a blocked standard error cannot hold up the answer.
    auto [ignored, sink_failure] = state->emergencySink->Close(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    return Fail(Join({outputs.error(), sink_failure}));
  }
  state->handler = std::move(outputs->handler);
  state->closer = std::move(outputs->closer);
  StartNamedThread("desktop.log.writer", [state] { state->writeLoop(); }).detach();
  return std::shared_ptr<LogOwner>(new LogOwner(std::move(state)));
}

LogOwner::~LogOwner() {
  // Without the seal a writer waiting on an empty queue would never wake, and its thread and state
  // would stay for the life of the process.
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->sealLocked();
}

Admission LogOwner::Offer(std::string_view bytes, bool emergency) {
  State& s = *state_;
  // Decoding comes first and outside the lock, so malformed input is rejected with its own error
  // even after Close, and costly parsing does not hold up other callers.
  Result<logRecord> decoded = decodeLogRecord(bytes);
  if (!decoded) {
    std::lock_guard<std::mutex> lock(s.mu);
    ++s.stats.rejected;
    return {kAdmissionRejected, decoded.error()};
  }
  // Before the sealed test, so a filtered record stays filtered after Close.
  if (!s.handler->Enabled(decoded->record.level)) {
    std::lock_guard<std::mutex> lock(s.mu);
    ++s.stats.filtered;
    return {kAdmissionFiltered, {}};
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.sealed) {
      ++s.stats.rejected;
      return {kAdmissionRejected, ErrLogAdmissionStopped()};
    }
    const int64_t length = static_cast<int64_t>(decoded->encoded.size());
    // Both bounds must hold. With 1,020,000 bytes queued, a record of 28,576 bytes reaches exactly
    // 1,048,576 and is accepted, while 28,577 is refused. The record bound tests the count before
    // adding, so the 128th fits and the 129th does not.
    if (!emergency && s.stats.queued_bytes + length <= kLogQueueBytes &&
        static_cast<size_t>(s.stats.queued) < kLogQueueRecords) {
      ++s.stats.accepted;
      ++s.stats.queued;
      s.stats.queued_bytes += length;
      s.stats.high_water_records = std::max(s.stats.high_water_records, s.stats.queued);
      s.stats.high_water_bytes = std::max(s.stats.high_water_bytes, s.stats.queued_bytes);
      s.queue.push_back(std::move(*decoded));
      // Waiters in Close share this condition variable. Waking just one could pick such a waiter,
      // which goes back to sleep, and leave the writer asleep with a record queued.
      s.changed.notify_all();
      return {kAdmissionAccepted, {}};
    }
    // Reached with the emergency flag set as well as under pressure, so dropped_low also counts
    // low records offered as emergencies to an empty queue.
    if (decoded->record.level < logging::kLevelWarn) {
      ++s.stats.dropped_low;
      return {kAdmissionDroppedPressure, {}};
    }
  }
  // Done after mu is released. No owner counter moves here, because the sink counts what it
  // accepts and rejects.
  if (Error err = s.emergencySink->Offer(decoded->encoded)) return {kAdmissionEmergencyRejected, err};
  return {kAdmissionEmergencyAccepted, {}};
}

Error LogOwner::OfferEmergencyLine(std::string_view line) { return state_->emergencySink->Offer(line); }

void LogOwner::RecordDiagnosticFailure(const Error& failure) {
  if (!failure) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->diagnosticError) state_->diagnosticError = failure;
  state_->rememberLocked(failure);
}

bool LogOwner::Enabled(logging::Level level) const { return state_->handler->Enabled(level); }

LogStats LogOwner::Stats() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->snapshotLocked();
}

std::pair<LogStats, Error> LogOwner::Close(Deadline deadline) {
  State& s = *state_;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    // A repeated Close finds the owner sealed and only waits again, so a caller whose deadline
    // passed may call once more to finish.
    if (!s.sealed) s.sealLocked();
    if (deadline) {
      s.changed.wait_until(lock, *deadline, [&] { return s.done; });
    } else {
      s.changed.wait(lock, [&] { return s.done; });
    }
    // The sink is left open on this path, because the writer is still running and may yet have
    // failures to send to it.
    if (!s.done) {
      std::vector<Error> failures = s.rememberedLocked();
      failures.push_back(Wrap("Desktop log drain incomplete", ErrTimeout()));
      return {s.snapshotLocked(), Join(failures)};
    }
  }
  // The deadline is a point in time, so the sink gets only what the drain left of it. mu is free
  // during this wait, and Stats and Offer still answer.
  auto [sink_stats, sink_failure] = s.emergencySink->Close(deadline);
  std::lock_guard<std::mutex> lock(s.mu);
  // Kept in the shared stats so that later calls to Stats report it too.
  s.stats.closed = sink_stats.closed;
  std::vector<Error> failures = s.rememberedLocked();
  failures.push_back(sink_failure);
  return {s.snapshotLocked(), Join(failures)};
}

Error validateFrontendLogCounts(const std::map<std::string, uint64_t>& counts) {
  // Tested before the names, so sixteen entries answer with the limit text although at least one
  // of them must also be unknown.
  if (counts.size() > kFrontendCounters.size()) return NewError("Desktop source log status exceeds field limit");
  for (const auto& [name, value] : counts) {
    const bool known = std::find(kFrontendCounters.begin(), kFrontendCounters.end(), name) != kFrontendCounters.end();
    if (!known || value > kMaxFrontendCounter) return NewError("Desktop source log status contains an invalid counter");
  }
  // These four must be present and zero, since a seal is final and may not leave work behind.
  // "failed" must be present too but may hold any permitted value.
  for (const char* pending : {"pendingBytes", "pendingRecords", "emergencyPending", "emergencyBytes"}) {
    auto it = counts.find(pending);
    if (it == counts.end() || it->second != 0) return NewError("Desktop source log seal has missing or unfinished work");
  }
  if (!counts.contains("failed")) return NewError("Desktop source log seal has missing or unfinished work");
  return {};
}

std::pair<LogStats, Error> LogOwner::SealFrontend(uint64_t document_epoch,
                                                  const std::map<std::string, uint64_t>& counts,
                                                  const std::string& summary) {
  // The early answers call Stats, which locks mu, so they have to come before this method takes
  // the lock.
  if (Error err = validateFrontendLogCounts(counts)) return {Stats(), err};
  const bool evidence =
      CountOf(counts, "failed") != 0 || CountOf(counts, "unconfirmed") != 0 || CountOf(counts, "emergencyRejected") != 0;
  if (evidence && summary.empty()) {
    return {Stats(), NewError("Desktop source logger failed without diagnostic evidence")};
  }
  if (!evidence && !summary.empty()) {
    return {Stats(), NewError("Desktop source logger success conflicts with failure evidence")};
  }
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  // Comes before the comparison with the stored seal, so even an exact repeat is refused once
  // admission has stopped.
  if (s.sealed) return {s.snapshotLocked(), NewError("Desktop log writer already stopped before source seal")};
  std::optional<FrontendLogState>& stored = s.stats.frontend;
  // Any different epoch replaces the stored seal, a lower one included. frontendError is
  // overwritten only by a new summary, so after a failed document 1 a clean document 2 still
  // answers the failure of 1.
  if (!stored || stored->document_epoch != document_epoch) {
    stored = FrontendLogState{document_epoch, counts, summary};
    if (!summary.empty()) s.frontendError = NewError(summary);
    return {s.snapshotLocked(), s.frontendError};
  }
  // An identical repeat gets the same answer as the first call, which lets the sender retry. A
  // differing one is refused and the stored counters stay.
  if (stored->counts == counts && stored->error_summary == summary) return {s.snapshotLocked(), s.frontendError};
  return {s.snapshotLocked(), NewError("conflicting Desktop source log seal")};
}

}  // namespace brindlex::desktopclient
