// A non-blocking descriptor shared by the threads that use it: operations wait
// for readiness with poll, deadlines and Close wake those waits through a
// per-thread eventfd, and the descriptor is closed only when its last user
// has left, so a closing thread never closes it under a reader.
#pragma once

#include <optional>

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/net/deadline.h"

namespace brindlex::net::internal {

enum class Side { kRead, kWrite };

class PollFD {
 public:
  // Takes ownership of fd, which must be non-blocking.
  explicit PollFD(int fd) : fd_(fd) {}
  PollFD(const PollFD&) = delete;
  PollFD& operator=(const PollFD&) = delete;
  ~PollFD();

  // Runs op(fd) until it does not fail with EAGAIN, waiting in between for
  // events (POLLIN/POLLOUT) within the side's deadline. Returns op's value,
  // or ErrnoFailure(syscall, errno), ErrDeadline or ErrClosedConn.
  Result<ssize_t> Io(Side side, short events, const char* syscall, const std::function<ssize_t(int fd)>& op);
  // Waits once for events within the side's deadline (ErrDeadline,
  // ErrClosedConn), for operations that poll before acting (connect).
  Error WaitReady(Side side, short events);

  // Runs op(fd) once without waiting: nullopt when it fails with EAGAIN.
  // Otherwise as Io.
  Result<std::optional<ssize_t>> TryIo(Side side, const char* syscall, const std::function<ssize_t(int fd)>& op);

  // Has the process's I/O loop call on_ready on its thread whenever input
  // waits; the descriptor stays open while watched. One watch at a time.
  // Close ends the watch before the descriptor closes: on_ready is not
  // called again, though a call under way may finish (its reads fail with
  // ErrClosedConn), as a blocked reader's would.
  Error WatchReadable(std::function<void()> on_ready);
  // Ends the watch, leaving the descriptor open, and waits until the last
  // watch's on_ready is not running (unless called from it).
  void StopWatching();

  // Runs fn with the descriptor held open.
  Error Control(const std::function<Error(int fd)>& fn);

  // Marks the descriptor closed, wakes every waiter, and closes it now or when
  // the last operation leaves. ErrClosedConn on the second call.
  Error Close();
  bool Closed() const;

  Error SetDeadline(Side side, Deadline deadline);
  Error SetDeadlines(Deadline deadline);

 private:
  // A use keeps fd_ open; Release closes it when closed and the last one left.
  Result<int> Acquire();
  void Release();
  // One poll on fd_ and the calling thread's waker; the use is held.
  Error WaitOnce(int fd, Side side, short events);
  Error Refusal(Side side);
  void WakeWaitersLocked();

  mutable std::mutex mu_;
  int fd_;                    // guarded by mu_; -1 once released
  int users_ = 0;             // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  Deadline read_deadline_;    // guarded by mu_
  Deadline write_deadline_;   // guarded by mu_
  std::vector<int> waiters_;  // guarded by mu_; eventfds of threads in poll
  uint64_t watch_ = 0;        // guarded by mu_; the I/O loop's watch, 0 for none (it holds a use)
  int watched_fd_ = -1;       // guarded by mu_
  uint64_t last_watch_ = 0;   // guarded by mu_; the watch set last, ended or not

  // Takes the watch, if any, for EndWatch (under mu_).
  std::optional<std::pair<uint64_t, int>> TakeWatchLocked();
  // Unwatches a taken watch and gives up its use of the descriptor.
  void EndWatch(std::pair<uint64_t, int> watch);
};

}  // namespace brindlex::net::internal
