// A non-blocking descriptor shared by the threads that use it: operations wait
// for readiness with poll, deadlines and Close wake those waits through a
// per-thread eventfd, and the descriptor is closed only when its last user
// has left, so a closing thread never closes it under a reader.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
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
  void WakeWaitersLocked();

  mutable std::mutex mu_;
  int fd_;                    // guarded by mu_; -1 once released
  int users_ = 0;             // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  Deadline read_deadline_;    // guarded by mu_
  Deadline write_deadline_;   // guarded by mu_
  std::vector<int> waiters_;  // guarded by mu_; eventfds of threads in poll
};

}  // namespace brindlex::net::internal
