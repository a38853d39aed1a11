/*
 * Takes log lines into a bounded queue and writes them on one detached thread per sink, so callers
 * do not wait for the output. Offer admits a line under the lock, Run writes it with the lock
 * released, and the counters move it from pending to written or failed. Close and the destructor
 * seal the sink; Run then empties the queue, closes the closer and raises done, which Close waits
 * for. The first and the latest failure are kept for Close, and the summary shown in the counters
 * has file paths hidden.
 */
#include "core/logowner/emergency_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "core/base/thread.h"
#include "core/logging/link_error.h"
#include "core/redaction/core_summary.h"
#include "core/redaction/private_value.h"

namespace brindlex::desktopclient {

namespace {

// Levels 0 to 16 of a cause chain are searched, 17 in all; the bound limits the recursion.
constexpr int kMaxPathDepth = 16;

// Walks the causes depth first and appends what it finds, so paths come outermost first and
// duplicates stay in.
void collectLogErrorPaths(const Error& err, int depth, std::vector<std::string>& paths) {
  if (!err || depth > kMaxPathDepth) return;
  if (const auto* link = dynamic_cast<const logging::LinkError*>(err.node())) {
    if (!link->old_path().empty()) paths.push_back(link->old_path());
    if (!link->new_path().empty()) paths.push_back(link->new_path());
  } else if (const auto* errno_error = dynamic_cast<const ErrnoError*>(err.node())) {
    if (!errno_error->path().empty()) paths.push_back(errno_error->path());
  }
  for (const Error& cause : err.causes()) collectLogErrorPaths(cause, depth + 1, paths);
}

// The event identifier and summary of an emergency line, for naming the line
// in a write failure.
Result<std::pair<std::string, std::string>> LineIdentity(std::string_view line) {
  Result<json::Document> doc = json::Document::Parse(line);
  if (!doc) return Fail(doc.error());
  std::string event_id;
  std::string summary;
  json::ObjectReader r(doc->root(), "emergency line");
  r.Field("event_id", event_id).Field("error_summary", summary);
  if (Error err = r.Finish()) return Fail(err);
  return std::make_pair(std::move(event_id), std::move(summary));
}

}  // namespace

void WriteJson(json::Writer& w, const EmergencyStats& s) {
  w.BeginObject()
      .Key("accepted").Uint(s.accepted)
      .Key("written").Uint(s.written)
      .Key("failed").Uint(s.failed)
      .Key("rejected").Uint(s.rejected)
      .Key("pending").Int(s.pending)
      .Key("pending_bytes").Int(s.pending_bytes)
      .Key("closed").Bool(s.closed);
  if (!s.error_summary.empty()) w.Key("error_summary").String(s.error_summary);
  w.EndObject();
}

std::string logErrorSummary(const Error& failure) {
  std::vector<std::string> paths;
  collectLogErrorPaths(failure, 0, paths);
  if (paths.empty()) return ErrorSummary(failure);
  // NewPrivateValueError takes one value and a list of more, so the paths A, B, C are passed as A
  // and {B, C}. An empty list was handled above, which makes front() valid.
  std::string first = paths.front();
  paths.erase(paths.begin());
  return ErrorSummary(NewPrivateValueError(failure, std::move(first), std::move(paths)));
}

// Everything the sink's thread touches; the thread holds its own reference.
struct EmergencySink::State {
  // These four are const after construction, which lets the thread use them without the lock.
  const EmergencyWriteFn write;
  const size_t capacity;
  const int64_t max_bytes;
  const std::shared_ptr<logging::LogCloser> closer;

  mutable std::mutex mu;  // guards the fields below
  std::condition_variable changed;  // a line queued, the sink sealed, or done raised
  std::deque<std::string> queue;
  // pending and pending_bytes also cover the line being written, which has already left queue, so
  // pending can be one more than queue.size().
  EmergencyStats stats;
  // Never goes back to false. It stops new lines and lets Run end once the queue is empty.
  bool sealed = false;
  // Raised last, after the closer has been closed, so a waiter that sees it also sees final
  // counters.
  bool done = false;
  Error first;
  Error last;

  State(EmergencyWriteFn w, size_t cap, int64_t bytes, std::shared_ptr<logging::LogCloser> c)
      : write(std::move(w)), capacity(cap), max_bytes(bytes), closer(std::move(c)) {}

  // The caller must hold mu. first keeps the earliest failure, while last and the summary follow
  // the newest.
  void rememberLocked(const Error& err) {
    if (!first) first = err;
    last = err;
    stats.error_summary = logErrorSummary(err);
  }

  void Run() {
    for (;;) {
      std::string line;
      {
        std::unique_lock<std::mutex> lock(mu);
        changed.wait(lock, [&] { return !queue.empty() || sealed; });
        // The wait ends with an empty queue only when the sink is sealed, so lines queued before
        // the seal are still written.
        if (queue.empty()) break;
        line = std::move(queue.front());
        queue.pop_front();
      }
      // Done without the lock: a blocked output must not hold up Offer or Stats.
      logging::WriteResult result = write(line);
      if (!result.error && result.count < line.size()) result.error = logging::ErrShortWrite();
      std::lock_guard<std::mutex> lock(mu);
      // Lowered only after the write returns, so a stuck line keeps its place in the bounds. With
      // a capacity of 32, one line in the output and 31 queued already refuse the next.
      --stats.pending;
      stats.pending_bytes -= static_cast<int64_t>(line.size());
      if (!result.error) {
        ++stats.written;
        continue;
      }
      ++stats.failed;
      Result<std::pair<std::string, std::string>> identity = LineIdentity(line);
      if (identity) {
        rememberLocked(WithCause("write Desktop emergency event " + identity->first + ": " + identity->second + ": " +
                                     result.error.text(),
                                 result.error));
      } else {
        // The line could not be read as an event, so both the decoding failure and the write
        // failure are kept.
        rememberLocked(Wrap("decode emergency source and write failed", Join({identity.error(), result.error})));
      }
    }
    // Closing can block like a write, so it also happens before the lock is taken.
    Error close_failure = closer ? closer->Close() : Error();
    std::lock_guard<std::mutex> lock(mu);
    if (close_failure) rememberLocked(close_failure);
    stats.closed = true;
    done = true;
    changed.notify_all();
  }
};

EmergencySink::EmergencySink(EmergencyWriteFn write, size_t capacity, int64_t max_bytes,
                             std::shared_ptr<logging::LogCloser> closer)
    : state_(std::make_shared<State>(std::move(write), capacity, max_bytes, std::move(closer))) {
  // The thread gets its own reference to the state and is never joined; Close learns of its end
  // through done.
  StartNamedThread("desktop.log.emergency", [state = state_] { state->Run(); }).detach();
}

EmergencySink::~EmergencySink() {
  // The guard is released at the end of the body, before the member state_ drops its reference, so
  // the mutex still exists when it is unlocked.
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->sealed = true;
  state_->changed.notify_all();
}

Error EmergencySink::Offer(std::string_view line) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  const int64_t length = static_cast<int64_t>(line.size());
  if (!s.sealed && line.size() <= kMaxEmergencyLineBytes && static_cast<size_t>(s.stats.pending) < s.capacity &&
      s.stats.pending_bytes + length <= s.max_bytes) {
    ++s.stats.accepted;
    ++s.stats.pending;
    s.stats.pending_bytes += length;
    s.queue.emplace_back(line);
    s.changed.notify_all();
    return {};
  }
  Error refused = NewError(std::string(kEmergencyRefusedText));
  // A refusal is also remembered as a failure, so a later Close returns an error even if all
  // accepted lines were written.
  ++s.stats.rejected;
  s.rememberLocked(refused);
  return refused;
}

void EmergencySink::RecordFailure(const Error& failure) {
  std::lock_guard<std::mutex> lock(state_->mu);
  ++state_->stats.rejected;
  state_->rememberLocked(failure);
}

EmergencyStats EmergencySink::Stats() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->stats;
}

std::pair<EmergencyStats, Error> EmergencySink::Close(Deadline deadline) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  // A repeated Close is harmless to the state: sealed is already set, and once done is raised it
  // returns the same way at once.
  s.sealed = true;
  s.changed.notify_all();
  if (deadline) {
    // The result of the wait is not needed, because done is read again below under the same lock.
    s.changed.wait_until(lock, *deadline, [&] { return s.done; });
  } else {
    s.changed.wait(lock, [&] { return s.done; });
  }
  if (s.done) return {s.stats, Join({s.first, s.last})};
  // The count includes a line the thread is still writing.
  Error incomplete = WithCause(
      "Desktop emergency drain incomplete (" + std::to_string(s.stats.pending) + " records): " + ErrTimeout().text(),
      ErrTimeout());
  return {s.stats, Join({s.first, s.last, incomplete})};
}

Result<std::shared_ptr<EmergencySink>> NewOwnedEmergencySink(int fd) {
  Result<std::shared_ptr<LogOutputFile>> dup = duplicateLogOutput(fd);
  if (!dup) return Fail(dup.error());
  std::shared_ptr<LogOutputFile> file = *dup;
  // The write function and the closer share one file object, so the descriptor that Run closes at
  // the end is the one it wrote to.
  return std::make_shared<EmergencySink>([file](std::string_view line) { return file->Write(line); },
                                         kEmergencyCapacity, kEmergencyMaxBytes, file);
}

LogOutputFile::~LogOutputFile() {
  // The exchange hands the descriptor to exactly one of Close and the destructor; the other gets
  // -1 and leaves it alone.
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

logging::WriteResult LogOutputFile::Write(std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(fd_.load(), bytes.data(), bytes.size());
    // A partial count is passed on as it is, and Run turns it into a short write failure. After
    // Close the descriptor is -1 and write(2) fails with EBADF.
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    return {0, ErrnoFailure("write", errno, "desktop-log-output")};
  }
}

Error LogOutputFile::Close() {
  const int fd = fd_.exchange(-1);
  if (fd < 0) return ErrnoFailure("close", EBADF, "desktop-log-output");
  // An interrupted close counts as done. On Linux the descriptor is already released then, and
  // closing again could hit one that another thread has just opened.
  if (::close(fd) != 0 && errno != EINTR) return ErrnoFailure("close", errno, "desktop-log-output");
  return {};
}

Result<std::shared_ptr<LogOutputFile>> duplicateLogOutput(int fd) {
  // Duplicates and sets close-on-exec in one step, so a fork and exec in another thread cannot
  // inherit the descriptor in between.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(Wrap("duplicate Desktop diagnostic output", ErrnoFailure("dup", errno)));
  return std::make_shared<LogOutputFile>(dup);
}

}  // namespace brindlex::desktopclient
