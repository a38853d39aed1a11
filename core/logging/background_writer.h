// A log output behind a bounded in-memory queue drained by one named thread,
// so that the code that logs never waits for the file or stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/logging/writer.h"

namespace brindlex::logging {

// Queue limits. An error line (one holding "level":"error" exactly as the
// JSON formatter writes it) may go kErrorLineExtra* beyond the hard limits,
// so that the failures explaining a flood still get through.
inline constexpr size_t kBackgroundQueueMaxLines = 65536;
inline constexpr size_t kBackgroundQueueMaxBytes = size_t{32} << 20;
inline constexpr size_t kBackgroundErrorLineExtraLines = 1024;
inline constexpr size_t kBackgroundErrorLineExtraBytes = size_t{1} << 20;
inline constexpr size_t kBackgroundQueueDeepLines = 10000;
inline constexpr Duration kBackgroundCloseDrainTime = std::chrono::seconds(5);

// Called with each failure of the writer thread (already wrapped).
using BackgroundErrorCallback = std::function<void(const Error&)>;
// Called once each time the queue grows beyond kBackgroundQueueDeepLines.
using BackgroundDeepCallback = std::function<void(size_t depth)>;
// Called once each time a line is refused after the queue was below its
// limits: the lines refused so far, the depth and the queued bytes.
using BackgroundOverflowCallback = std::function<void(uint64_t dropped, size_t depth, size_t queued_bytes)>;

struct BackgroundWriterOptions {
  BackgroundDeepCallback on_deep;          // none: no deep report
  BackgroundOverflowCallback on_overflow;  // none: refusals show only in Close
  Duration drain_time = kBackgroundCloseDrainTime;  // how long Close waits for the queue to drain
};

// Safe from any number of threads. Every callback runs with no lock of the
// writer held: deep and overflow on the thread that wrote the line, errors on
// the writer thread (or on the caller of Close for a timed-out drain).
class backgroundWriter : public LogWriter, public LogCloser {
 public:
  // Use newBackgroundWriter.
  backgroundWriter(std::shared_ptr<LogWriter> writer, std::shared_ptr<LogCloser> closer,
                   BackgroundErrorCallback on_error, BackgroundWriterOptions options);
  // Stops accepting lines and lets the thread drain and close the output on
  // its own; the thread keeps what it uses alive.
  ~backgroundWriter() override;
  backgroundWriter(const backgroundWriter&) = delete;
  backgroundWriter& operator=(const backgroundWriter&) = delete;

  // Queues a copy of bytes, or drops it when the queue is full; either way the
  // result is the whole length and no failure. Only a closed writer fails:
  // "background log output is closed". Never blocks on the output.
  WriteResult Write(std::string_view bytes) override;

  // Stops accepting lines, waits at most the drain time for the thread to
  // write the queue and close the output, and reports: the first and latest
  // failures with their count, lines dropped while full, and lines discarded
  // when the drain timed out. Later calls return the same result.
  Error Close() override;

  // Adds a failure to those Close reports and passes it to the error callback.
  void RecordError(const Error& err);

 private:
  struct State;

  void waitForDrain();

  std::shared_ptr<State> state_;
  std::once_flag close_once_;
  std::thread thread_;  // joined, or detached when the drain timed out or the writer was never closed
};

// Makes the writer and starts its thread. closer (may be null) is closed by
// the thread once the queue is drained.
std::shared_ptr<backgroundWriter> newBackgroundWriter(std::shared_ptr<LogWriter> writer,
                                                      std::shared_ptr<LogCloser> closer,
                                                      BackgroundErrorCallback on_error,
                                                      BackgroundWriterOptions options = {});

// Closes the output's background writer, then the emergency one; both
// results joined.
class backgroundOutputs : public LogCloser {
 public:
  backgroundOutputs(std::shared_ptr<backgroundWriter> output, std::shared_ptr<backgroundWriter> emergency)
      : output_(std::move(output)), emergency_(std::move(emergency)) {}
  Error Close() override;

 private:
  std::shared_ptr<backgroundWriter> output_;
  std::shared_ptr<backgroundWriter> emergency_;  // may be null
};

struct BackgroundLogOutputs {
  std::shared_ptr<LogWriter> writer;            // the output's background writer
  std::shared_ptr<LogCloser> closer;            // a backgroundOutputs
  std::shared_ptr<LogWriter> emergency_writer;  // null when none was given
};

// Puts output (closed by closer, which may be null) and emergency_writer (may
// be null) behind background writers. The output queue's write failures, deep
// queue and refused lines are reported as emergency lines of component.
BackgroundLogOutputs backgroundLogOutputs(std::string_view component, std::shared_ptr<LogWriter> output,
                                          std::shared_ptr<LogCloser> closer,
                                          std::shared_ptr<LogWriter> emergency_writer,
                                          Duration drain_time = kBackgroundCloseDrainTime);

}  // namespace brindlex::logging
