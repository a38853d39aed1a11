/*
 * Gives a descriptor blocking reads and writes with deadlines that another thread can change or
 * interrupt by closing. Each operation takes a use through Acquire and gives it back with Release;
 * Close only marks the descriptor closed and wakes the waiters, and the last use to end closes it,
 * so its number cannot be reused under a running call. A watch on the IoLoop holds a use in the
 * same way.
 */
#include "core/net/internal/poll_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/net/errors.h"
#include "core/net/internal/io_loop.h"

namespace brindlex::net::internal {

namespace {

// One eventfd per thread, made on first wait and closed when the thread ends.
// A waiter registers it under the descriptor's lock before polling, so a wake
// written after that point is never missed.
class ThreadWaker {
 public:
  ThreadWaker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ThreadWaker() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  // The first read resets the counter to zero; the next fails with EAGAIN, as the eventfd is
  // non-blocking, and ends the loop.
  void Drain() const {
    uint64_t value;
    while (read(fd_, &value, sizeof value) > 0) {
    }
  }

 private:
  int fd_;
};

ThreadWaker& Waker() {
  thread_local ThreadWaker waker;
  return waker;
}

}  // namespace

PollFD::~PollFD() {
  if (fd_ >= 0) close(fd_);
}

Result<int> PollFD::Acquire() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrClosedConn());
  ++users_;
  return fd_;
}

void PollFD::Release() {
  std::lock_guard lock(mu_);
  // A close that came while uses were open left the descriptor to the last of them.
  if (--users_ == 0 && closed_ && fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

Error PollFD::Control(const std::function<Error(int fd)>& fn) {
  auto fd = Acquire();
  if (!fd) return fd.error();
  Error err = fn(*fd);
  Release();
  return err;
}

// Waits once for readiness, a wake or the deadline, and returns no error for all three. The caller
// must therefore check again: Io loops back to Refusal, which tells a close or a passed deadline
// from a mere wake.
Error PollFD::WaitOnce(int fd, Side side, short events) {
  ThreadWaker& waker = Waker();
  if (waker.fd() < 0) return ErrnoFailure("eventfd", EMFILE);
  Deadline deadline;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosedConn();
    deadline = side == Side::kRead ? read_deadline_ : write_deadline_;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return ErrDeadline();
    // Registered under the same lock as the checks above, so a later Close or SetDeadline sees
    // this waiter and wakes it.
    waiters_.push_back(waker.fd());
  }
  pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
  timespec ts{};
  timespec* timeout = nullptr;
  if (deadline) {
    // Clamped at zero because the deadline may have passed since the check. With 1.5 s left,
    // tv_sec is 1 and tv_nsec is 500000000.
    auto left = std::max(std::chrono::nanoseconds(0), *deadline - std::chrono::steady_clock::now());
    ts.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    ts.tv_nsec = (left % std::chrono::seconds(1)).count();
    timeout = &ts;
  }
  const int rc = ppoll(fds, 2, timeout, nullptr);
  // Saved now, as the calls below may change errno.
  const int poll_errno = errno;
  {
    std::lock_guard lock(mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waker.fd()));
  }
  // Drained only after leaving waiters_: no further wake from this descriptor can arrive, and a
  // stale one would cut short the thread's next wait.
  waker.Drain();
  if (rc < 0 && poll_errno != EINTR) return ErrnoFailure("poll", poll_errno);
  return {};
}

// A closed descriptor, or a deadline already passed, fails before trying.
Error PollFD::Refusal(Side side) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosedConn();
  const Deadline& deadline = side == Side::kRead ? read_deadline_ : write_deadline_;
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return ErrDeadline();
  return {};
}

// Tries op first and waits only when it would block. Refusal runs before each attempt, so a passed
// deadline fails even when data is ready.
Result<ssize_t> PollFD::Io(Side side, short events, const char* syscall, const std::function<ssize_t(int fd)>& op) {
  auto fd = Acquire();
  if (!fd) return Fail(fd.error());
  Result<ssize_t> result;
  for (;;) {
    if (Error refused = Refusal(side)) {
      result = Fail(refused);
      break;
    }
    const ssize_t n = op(*fd);
    if (n >= 0) {
      result = n;
      break;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      result = Fail(ErrnoFailure(syscall, e));
      break;
    }
    if (Error err = WaitOnce(*fd, side, events)) {
      result = Fail(err);
      break;
    }
  }
  Release();
  return result;
}

Error PollFD::WaitReady(Side side, short events) {
  auto fd = Acquire();
  if (!fd) return fd.error();
  Error err = WaitOnce(*fd, side, events);
  Release();
  return err;
}

Error PollFD::Close() {
  std::optional<std::pair<uint64_t, int>> watch;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosedConn();
    closed_ = true;
    // Each woken waiter finds closed_ set when it checks again and then releases its use.
    WakeWaitersLocked();
    if (users_ == 0 && fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
    watch = TakeWatchLocked();
  }
  // The watch's use kept the descriptor open until it is unwatched.
  if (watch) EndWatch(*watch);
  return {};
}

Result<std::optional<ssize_t>> PollFD::TryIo(Side side, const char* syscall,
                                             const std::function<ssize_t(int fd)>& op) {
  auto fd = Acquire();
  if (!fd) return Fail(fd.error());
  Result<std::optional<ssize_t>> result = std::optional<ssize_t>();
  for (;;) {
    if (Error refused = Refusal(side)) {
      result = Fail(refused);
      break;
    }
    const ssize_t n = op(*fd);
    if (n >= 0) {
      result = std::optional<ssize_t>(n);
      break;
    }
    const int e = errno;
    if (e == EINTR) continue;
    // When op would block, the result stays an empty optional: no error, but nothing transferred
    // either.
    if (e != EAGAIN && e != EWOULDBLOCK) result = Fail(ErrnoFailure(syscall, e));
    break;
  }
  Release();
  return result;
}

Error PollFD::WatchReadable(std::function<void()> on_ready) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosedConn();
  if (watch_ != 0) return NewError("descriptor already watched");
  // Called with mu_ held, so a callback that fires at once and uses this descriptor waits until
  // the fields below are set.
  auto id = IoLoop::Shared().Watch(fd_, std::move(on_ready));
  if (!id) return id.error();
  ++users_;
  watch_ = *id;
  // Kept apart from fd_ so that EndWatch can pass the number on without taking the lock.
  watched_fd_ = fd_;
  last_watch_ = *id;
  return {};
}

std::optional<std::pair<uint64_t, int>> PollFD::TakeWatchLocked() {
  if (watch_ == 0) return std::nullopt;
  std::pair<uint64_t, int> taken{watch_, watched_fd_};
  watch_ = 0;
  watched_fd_ = -1;
  return taken;
}

void PollFD::EndWatch(std::pair<uint64_t, int> watch) {
  // Unwatch needs the descriptor open, and Release may close it, so this order matters. Call it
  // without mu_, which Release takes itself.
  IoLoop::Shared().Unwatch(watch.first, watch.second);
  Release();
}

void PollFD::StopWatching() {
  std::optional<std::pair<uint64_t, int>> watch;
  uint64_t last;
  {
    std::lock_guard lock(mu_);
    watch = TakeWatchLocked();
    last = last_watch_;
  }
  if (watch) EndWatch(*watch);
  // Waits on the last id even if Close already took the watch, since its callback may still be
  // running. Called from the loop's own thread, this returns at once.
  if (last != 0) IoLoop::Shared().WaitIdle(last);
}

bool PollFD::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Error PollFD::SetDeadline(Side side, Deadline deadline) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosedConn();
  (side == Side::kRead ? read_deadline_ : write_deadline_) = deadline;
  // Waiters sleep with the old deadline as their timeout; waking them makes them take up the new
  // one.
  WakeWaitersLocked();
  return {};
}

Error PollFD::SetDeadlines(Deadline deadline) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosedConn();
  read_deadline_ = deadline;
  write_deadline_ = deadline;
  WakeWaitersLocked();
  return {};
}

void PollFD::WakeWaitersLocked() {
  const uint64_t one = 1;
  for (int waker : waiters_) {
    // A failed write is ignored: if the counter is full, the eventfd is readable anyway and the
    // waiter wakes.
    [[maybe_unused]] ssize_t n = write(waker, &one, sizeof one);
  }
}

}  // namespace brindlex::net::internal
