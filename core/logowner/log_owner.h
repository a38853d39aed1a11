// The log owner: the core's one place where structured log records are
// admitted and written for the life of a running host. Records are checked on
// the caller's thread, queued within 128 records and 1 MiB, and written by the
// owner's writer thread through the contract handler; what cannot be queued
// or written goes to the owner's emergency sink.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/config/config.h"
#include "core/logging/handler.h"
#include "core/logowner/emergency_sink.h"

namespace brindlex::desktopclient {

inline constexpr size_t kLogQueueRecords = 128;
inline constexpr int64_t kLogQueueBytes = 1048576;

// The sealed front-end log queue's final counters.
struct FrontendLogState {
  uint64_t document_epoch = 0;
  std::map<std::string, uint64_t> counts;
  std::string error_summary;  // left out of the JSON form when empty
};

struct LogStats {
  uint64_t accepted = 0;
  uint64_t written = 0;
  uint64_t write_failed = 0;
  uint64_t maintenance_failed = 0;
  uint64_t dropped_low = 0;
  uint64_t filtered = 0;
  uint64_t rejected = 0;
  // Copied from the emergency sink in every snapshot.
  uint64_t emergency_accepted = 0;
  uint64_t emergency_rejected = 0;
  uint64_t emergency_written = 0;
  uint64_t emergency_failed = 0;
  int64_t emergency_pending = 0;
  int64_t queued = 0;
  int64_t queued_bytes = 0;
  int64_t high_water_records = 0;
  int64_t high_water_bytes = 0;
  bool closed = false;
  std::string error_summary;                 // left out when empty
  std::optional<FrontendLogState> frontend;  // left out when absent
};

void WriteJson(json::Writer& w, const FrontendLogState& state);
void WriteJson(json::Writer& w, const LogStats& stats);

// "Desktop log admission has stopped", recognised by identity.
const Error& ErrLogAdmissionStopped();

// The admission result texts.
inline constexpr std::string_view kAdmissionAccepted = "accepted";
inline constexpr std::string_view kAdmissionRejected = "rejected";
inline constexpr std::string_view kAdmissionFiltered = "filtered";
inline constexpr std::string_view kAdmissionDroppedPressure = "dropped_pressure";
inline constexpr std::string_view kAdmissionEmergencyAccepted = "emergency_accepted";
inline constexpr std::string_view kAdmissionEmergencyRejected = "emergency_rejected";

struct Admission {
  std::string_view result;  // one of the texts above
  Error error;
};

// What an owner writes to, for owners built from parts (tests and
// benchmarks put in outputs whose behaviour they control).
struct LogOwnerParts {
  std::shared_ptr<const logging::contractHandler> handler;
  std::shared_ptr<logging::LogCloser> closer;  // may be null
  EmergencyWriteFn emergency_write;
  std::shared_ptr<logging::LogCloser> emergency_closer;  // may be null
};

// Thread-safe: any thread may call every method at once. Lock order: the
// owner's lock, then its emergency sink's. The writer thread and the
// emergency thread keep the state they touch alive by themselves, so a Close
// that returns at its deadline, or the owner's destruction, frees nothing
// they use; destroying an owner that was never closed seals it without
// waiting.
class LogOwner {
 public:
  // Validates cfg, duplicates standard error for the emergency sink, opens
  // the log outputs ("parse Desktop log rotation: %w", "open Desktop log
  // output: %w") and starts the writer thread.
  static Result<std::shared_ptr<LogOwner>> New(const config::LogConfig& cfg);
  static std::shared_ptr<LogOwner> FromParts(LogOwnerParts parts);

  ~LogOwner();
  LogOwner(const LogOwner&) = delete;
  LogOwner& operator=(const LogOwner&) = delete;

  // Admits one record (the bytes of a JSON object). Never waits for output:
  // the record is queued, dropped, or handed to the emergency sink. With
  // emergency set, warn and error records go straight to the emergency
  // output and lower ones are dropped.
  Admission Offer(std::string_view bytes, bool emergency);

  // Offers a ready line to the owner's own emergency sink.
  Error OfferEmergencyLine(std::string_view line);

  // Remembers a failure to deliver a diagnostic record; none does nothing.
  void RecordDiagnosticFailure(const Error& failure);

  LogStats Stats() const;

  // Whether the handler writes records of this level; fixed for the
  // owner's life, also after Close.
  bool Enabled(logging::Level level) const;

  // Stores the front-end's final log counters for a document; the snapshot
  // is answered beside every failure.
  std::pair<LogStats, Error> SealFrontend(uint64_t document_epoch, const std::map<std::string, uint64_t>& counts,
                                          const std::string& summary);

  // Stops admission and waits until the writer has drained the queue and
  // closed the outputs and the emergency sink has finished, or until the
  // deadline ("Desktop log drain incomplete: deadline exceeded" then ends
  // the failure, and both threads go on on their own).
  std::pair<LogStats, Error> Close(Deadline deadline);

  struct State;

 private:
  explicit LogOwner(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The counter names the front-end may report, and their rules; the failure
// texts of the seal's checks.
Error validateFrontendLogCounts(const std::map<std::string, uint64_t>& counts);

}  // namespace brindlex::desktopclient
