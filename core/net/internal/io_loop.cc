/*
 * Runs one thread that waits in epoll and calls the callback registered for each ready descriptor.
 * Events carry a watch id rather than a pointer, so an event for a watch that has since ended
 * finds no entry and is skipped. The lock covers the table and the running id but not the callback
 * itself, so a callback may call Watch or Unwatch.
 */
#include "core/net/internal/io_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/thread.h"

namespace brindlex::net::internal {

struct IoLoop::State {
  int epoll_fd = -1;
  std::thread::id loop_thread;
  std::mutex mu;
  std::condition_variable cv;
  // Watches by id; a callback is copied out before it runs, so Unwatch may
  // erase its entry meanwhile.
  std::map<uint64_t, std::shared_ptr<const std::function<void()>>> watches;  // guarded by mu
  uint64_t next_id = 1;   // guarded by mu
  uint64_t running = 0;   // guarded by mu: the id whose callback runs now, 0 for none

  void Run() {
    constexpr int kEvents = 64;
    epoll_event events[kEvents];
    for (;;) {
      const int n = epoll_wait(epoll_fd, events, kEvents, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        std::shared_ptr<const std::function<void()>> fn;
        {
          std::lock_guard lock(mu);
          auto it = watches.find(id);
          if (it == watches.end()) continue;  // unwatched after this batch was taken
          fn = it->second;
          running = id;
        }
        (*fn)();
        // Drops the loop's copy before the id is cleared, so once WaitIdle returns the loop no
        // longer holds the callback or what it captured.
        fn = nullptr;
        {
          std::lock_guard lock(mu);
          running = 0;
        }
        cv.notify_all();
      }
    }
  }
};

IoLoop& IoLoop::Shared() {
  // Not destroyed, because the detached thread uses its state until the process ends.
  static IoLoop* loop = new IoLoop();
  return *loop;
}

IoLoop::IoLoop() : state_(new State()) {
  state_->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (state_->epoll_fd < 0) return;
  std::mutex started_mu;
  std::condition_variable started_cv;
  bool started = false;
  StartNamedThread("net.io", [&, state = state_] {
    {
      std::lock_guard lock(started_mu);
      state->loop_thread = std::this_thread::get_id();
      started = true;
      // Notified under the lock: the constructor cannot return and destroy these locals while the
      // thread still uses them.
      started_cv.notify_all();
    }
    state->Run();
  }).detach();
  std::unique_lock lock(started_mu);
  // Waits until loop_thread is set, since OnLoop reads it without a lock.
  started_cv.wait(lock, [&] { return started; });
}

Result<uint64_t> IoLoop::Watch(int fd, std::function<void()> on_ready) {
  if (state_->epoll_fd < 0) return Fail(ErrnoFailure("epoll_create1", EMFILE));
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    id = state_->next_id++;
    // Entered before epoll_ctl, because input may already wait and the loop would otherwise find
    // no entry for the id.
    state_->watches[id] = std::make_shared<const std::function<void()>>(std::move(on_ready));
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = id;
  if (epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
    const int e = errno;
    std::lock_guard lock(state_->mu);
    state_->watches.erase(id);
    return Fail(ErrnoFailure("epoll_ctl", e));
  }
  return id;
}

void IoLoop::Unwatch(uint64_t id, int fd) {
  (void)epoll_ctl(state_->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  std::shared_ptr<const std::function<void()>> gone;  // released after the lock
  std::unique_lock lock(state_->mu);
  auto it = state_->watches.find(id);
  if (it == state_->watches.end()) return;
  gone = std::move(it->second);
  state_->watches.erase(it);
}

void IoLoop::WaitIdle(uint64_t id) {
  // A callback waiting for its own end would block for ever.
  if (OnLoop()) return;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->running != id; });
}

bool IoLoop::OnLoop() const { return std::this_thread::get_id() == state_->loop_thread; }

}  // namespace brindlex::net::internal
