// The emergency output: raw JSON lines written on a thread of the sink's own
// to a private duplicate of standard error, for records that cannot or must
// not go through the log files. Offer never waits: a line is queued within
// small bounds or refused at once, and refusals are counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/logging/writer.h"

namespace brindlex::desktopclient {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;  // none: wait without limit

// Bounds of both kinds of sink: the owner's and the process-wide fallback.
inline constexpr size_t kEmergencyCapacity = 32;
inline constexpr int64_t kEmergencyMaxBytes = 262144;
inline constexpr size_t kMaxEmergencyLineBytes = 65537;  // a 65,536-byte record and its newline

struct EmergencyStats {
  uint64_t accepted = 0;
  uint64_t written = 0;
  uint64_t failed = 0;
  uint64_t rejected = 0;
  int64_t pending = 0;
  int64_t pending_bytes = 0;
  bool closed = false;
  std::string error_summary;  // left out of the JSON form when empty
};

void WriteJson(json::Writer& w, const EmergencyStats& stats);

// Writes one whole line; a count below the line's length without a failure
// is a short write.
using EmergencyWriteFn = std::function<logging::WriteResult(std::string_view line)>;

// "Desktop emergency output cannot admit this record within its lifecycle
// or capacity" is made anew for each refusal.
inline constexpr std::string_view kEmergencyRefusedText =
    "Desktop emergency output cannot admit this record within its lifecycle or capacity";

// Thread-safe. The sink's thread is the only caller of write; it keeps the
// state it touches alive by itself, so a Close that returns at its deadline,
// or the sink's destruction, leaves the thread nothing freed. Destroying an
// open sink seals it without waiting: what is queued is still written.
class EmergencySink {
 public:
  // Starts the sink's thread at once. closer (may be null) is closed by that
  // thread when it finishes.
  EmergencySink(EmergencyWriteFn write, size_t capacity, int64_t max_bytes,
                std::shared_ptr<logging::LogCloser> closer = nullptr);
  ~EmergencySink();
  EmergencySink(const EmergencySink&) = delete;
  EmergencySink& operator=(const EmergencySink&) = delete;

  // Copies line into the queue, or refuses it (sealed, over 65,537 bytes, 32
  // lines or the byte bound pending). Never waits for the output.
  Error Offer(std::string_view line);

  // Counts a refusal and remembers failure, for a line whose building failed.
  void RecordFailure(const Error& failure);

  EmergencyStats Stats() const;

  // Seals the sink and waits until its thread has written everything and
  // closed the closer, or until the deadline. At the deadline the thread goes
  // on writing; the failure then ends with "Desktop emergency drain
  // incomplete (<pending> records): deadline exceeded".
  std::pair<EmergencyStats, Error> Close(Deadline deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A sink on a duplicate of file (standard error for the fallback sink), which
// the sink closes when it finishes. Fails with "duplicate Desktop diagnostic
// output: %w".
Result<std::shared_ptr<EmergencySink>> NewOwnedEmergencySink(int fd);

// A private close-on-exec duplicate of fd, named "desktop-log-output". Writes
// go out with one write call each (retried only when interrupted), so a short
// write stays visible. Thread-safe; Close closes the duplicate once.
class LogOutputFile : public logging::LogWriter, public logging::LogCloser {
 public:
  explicit LogOutputFile(int fd) : fd_(fd) {}
  ~LogOutputFile() override;
  logging::WriteResult Write(std::string_view bytes) override;
  Error Close() override;

 private:
  std::atomic<int> fd_;  // -1 once closed
};

// Fails with "duplicate Desktop diagnostic output: %w".
Result<std::shared_ptr<LogOutputFile>> duplicateLogOutput(int fd);

// ErrorSummary of failure with every file path named by a file-system
// failure in its chain (both paths of a link or rename) hidden.
std::string logErrorSummary(const Error& failure);

}  // namespace brindlex::desktopclient
