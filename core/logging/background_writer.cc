#include "core/logging/background_writer.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/thread.h"
#include "core/logging/internal/emergency_line.h"
#include "core/logging/internal/failure_record.h"

namespace brindlex::logging {
namespace {

// The level member of an error record exactly as the JSON formatter writes
// it; lines holding it get the extra room of the queue.
constexpr std::string_view kErrorLevelMember = "\"level\":\"error\"";

// Taken slots are only reclaimed in bulk, so a long-lived deep queue does not
// shift its whole length on every line taken.
constexpr size_t kCompactionMinTaken = 1024;

}  // namespace

// Everything the writer thread touches, shared with it so that a thread still
// stuck in the output after Close timed out never meets freed memory.
struct backgroundWriter::State {
  // Set at construction, then only read.
  std::shared_ptr<LogWriter> writer;
  std::shared_ptr<LogCloser> closer;  // may be null
  BackgroundErrorCallback on_error;
  BackgroundDeepCallback on_deep;
  BackgroundOverflowCallback on_overflow;
  Duration drain_time{};

  std::mutex mu;
  std::condition_variable ready;     // a line was queued or the writer closed
  std::condition_variable finished;  // the thread ended (done)
  // Guarded by mu:
  std::vector<std::string> queue;  // slots before head are taken and empty
  size_t head = 0;
  size_t queued_bytes = 0;
  uint64_t dropped_records = 0;  // refused since the last Close report
  bool closed = false;
  bool done = false;
  bool deep_alert = false;
  bool overflow_alert = false;
  internal::failureRecord failures;
  Error close_err;

  size_t DepthLocked() const { return queue.size() - head; }

  void RecordError(const Error& err) {
    {
      std::lock_guard<std::mutex> lock(mu);
      failures.Add(err);
    }
    if (on_error) on_error(err);
  }

  // The oldest queued line; the caller holds mu and has checked there is one.
  std::string TakeLocked() {
    std::string line;
    line.swap(queue[head]);
    ++head;
    queued_bytes -= line.size();
    if (head == queue.size()) {
      queue.clear();
      head = 0;
    } else if (head >= kCompactionMinTaken && head * 2 >= queue.size()) {
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    const size_t depth = DepthLocked();
    if (depth < kBackgroundQueueDeepLines) deep_alert = false;
    if (depth < kBackgroundQueueMaxLines && queued_bytes < kBackgroundQueueMaxBytes) overflow_alert = false;
    return line;
  }

  void Run() {
    for (;;) {
      std::string line;
      {
        std::unique_lock<std::mutex> lock(mu);
        ready.wait(lock, [this] { return closed || DepthLocked() > 0; });
        if (DepthLocked() == 0) break;
        line = TakeLocked();
      }
      const WriteResult r = writer->Write(line);
      Error err = r.error;
      if (!err && r.count < line.size()) err = ErrShortWrite();
      if (err) RecordError(Wrap("write background log record", err));
    }
    if (closer) {
      if (Error err = closer->Close()) RecordError(Wrap("close background log output", err));
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    finished.notify_all();
  }
};

backgroundWriter::backgroundWriter(std::shared_ptr<LogWriter> writer, std::shared_ptr<LogCloser> closer,
                                   BackgroundErrorCallback on_error, BackgroundWriterOptions options)
    : state_(std::make_shared<State>()) {
  state_->writer = std::move(writer);
  state_->closer = std::move(closer);
  state_->on_error = std::move(on_error);
  state_->on_deep = std::move(options.on_deep);
  state_->on_overflow = std::move(options.on_overflow);
  state_->drain_time = options.drain_time;
  thread_ = StartNamedThread("log.background", [state = state_] { state->Run(); });
}

backgroundWriter::~backgroundWriter() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->closed = true;
  }
  state_->ready.notify_all();
  thread_.detach();
}

WriteResult backgroundWriter::Write(std::string_view bytes) {
  State& s = *state_;
  bool report_deep = false;
  bool report_overflow = false;
  size_t depth = 0;
  size_t queued_bytes = 0;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.closed) return {0, NewError("background log output is closed")};
    depth = s.DepthLocked();
    bool accept = depth == 0;
    if (!accept) {
      const bool error_line = bytes.find(kErrorLevelMember) != std::string_view::npos;
      const size_t line_limit = kBackgroundQueueMaxLines + (error_line ? kBackgroundErrorLineExtraLines : 0);
      const size_t byte_limit = kBackgroundQueueMaxBytes + (error_line ? kBackgroundErrorLineExtraBytes : 0);
      accept = depth < line_limit && s.queued_bytes + bytes.size() <= byte_limit;
    }
    if (accept) {
      s.queue.emplace_back(bytes);
      s.queued_bytes += bytes.size();
      ++depth;
      s.ready.notify_one();
      if (s.on_deep && !s.deep_alert && depth > kBackgroundQueueDeepLines) {
        s.deep_alert = true;
        report_deep = true;
      }
    } else {
      ++s.dropped_records;
      if (s.on_overflow && !s.overflow_alert) {
        s.overflow_alert = true;
        report_overflow = true;
        dropped = s.dropped_records;
        queued_bytes = s.queued_bytes;
      }
    }
  }
  if (report_deep) s.on_deep(depth);
  if (report_overflow) s.on_overflow(dropped, depth, queued_bytes);
  return {bytes.size(), {}};
}

void backgroundWriter::RecordError(const Error& err) { state_->RecordError(err); }

void backgroundWriter::waitForDrain() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  s.closed = true;
  s.ready.notify_all();
  if (s.finished.wait_for(lock, s.drain_time, [&s] { return s.done; })) {
    lock.unlock();
    thread_.join();
    return;
  }
  // The output is stuck: give up on what is queued. The thread may still
  // finish its current line and close the output later, on shared state.
  const size_t discarded = s.DepthLocked();
  s.queue.clear();
  s.head = 0;
  s.queued_bytes = 0;
  lock.unlock();
  thread_.detach();
  s.RecordError(NewError("background log close timed out with " + std::to_string(discarded) +
                         " queued records remaining"));
}

Error backgroundWriter::Close() {
  std::call_once(close_once_, [this] { waitForDrain(); });
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.dropped_records != 0) {
    s.failures.Add(NewError("background log queue dropped " + std::to_string(s.dropped_records) +
                            " records while full"));
    s.dropped_records = 0;
  }
  if (!s.close_err) s.close_err = s.failures.err();
  return s.close_err;
}

std::shared_ptr<backgroundWriter> newBackgroundWriter(std::shared_ptr<LogWriter> writer,
                                                      std::shared_ptr<LogCloser> closer,
                                                      BackgroundErrorCallback on_error,
                                                      BackgroundWriterOptions options) {
  return std::make_shared<backgroundWriter>(std::move(writer), std::move(closer), std::move(on_error),
                                            std::move(options));
}

Error backgroundOutputs::Close() {
  Error output_err = output_->Close();
  Error emergency_err = emergency_ ? emergency_->Close() : Error();
  return Join({output_err, emergency_err});
}

BackgroundLogOutputs backgroundLogOutputs(std::string_view component, std::shared_ptr<LogWriter> output,
                                          std::shared_ptr<LogCloser> closer,
                                          std::shared_ptr<LogWriter> emergency_writer, Duration drain_time) {
  std::shared_ptr<backgroundWriter> emergency;
  if (emergency_writer) {
    BackgroundWriterOptions quiet;
    quiet.drain_time = drain_time;
    emergency = newBackgroundWriter(std::move(emergency_writer), nullptr, nullptr, std::move(quiet));
  }
  // The emergency queue has its own thread and lock, so a report never waits
  // for the output's queue it is about.
  auto report = [component = std::string(component), emergency](std::string_view code, const Error& failure) {
    if (!emergency) return;
    Result<std::string> line = internal::loggingEmergencyFields(component, code, failure);
    if (!line) {
      emergency->RecordError(Wrap("encode background log failure", line.error()));
      return;
    }
    line->push_back('\n');
    if (Error err = emergency->Write(*line).error) emergency->RecordError(err);
  };
  BackgroundWriterOptions options;
  options.drain_time = drain_time;
  options.on_deep = [report](size_t depth) {
    report("handler_queue_deep",
           NewError("background log queue holds " + std::to_string(depth) + " records waiting for output"));
  };
  options.on_overflow = [report](uint64_t dropped, size_t depth, size_t queued_bytes) {
    report("handler_queue_overflow",
           NewError("background log queue reached hard limit (" + std::to_string(depth) + " records, " +
                    std::to_string(queued_bytes) + " bytes); dropped " + std::to_string(dropped) + " records"));
  };
  auto writer = newBackgroundWriter(
      std::move(output), std::move(closer), [report](const Error& err) { report("handler_write_failed", err); },
      std::move(options));
  auto closers = std::make_shared<backgroundOutputs>(writer, emergency);
  return BackgroundLogOutputs{std::move(writer), std::move(closers), std::move(emergency)};
}

}  // namespace brindlex::logging
