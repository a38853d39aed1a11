#include "core/base/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "core/base/spin.h"
#include "core/base/thread.h"

namespace brindlex {

struct WorkerPool::Shared {
  Shared(std::chrono::milliseconds idle, std::chrono::microseconds spin_time) : idle_time(idle), spin(spin_time) {}

  const std::chrono::milliseconds idle_time;
  const std::chrono::microseconds spin;
  // mu guards idle and tasks. A task is handed over only while more threads
  // are idle than tasks wait, so each waiting task has a thread of its own.
  std::mutex mu;
  std::condition_variable cv;
  size_t idle = 0;
  // Idle threads still watching `queued` before they sleep; a task they will
  // see needs no wake-up. Guarded by mu.
  size_t spinning = 0;
  std::deque<std::function<void()>> tasks;
  // tasks.size(), for the watching threads; written under mu.
  std::atomic<size_t> queued{0};

  // The thread's life: its first task, then each task handed to it, until
  // idle_time passes without one.
  void Serve(std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;  // what the task holds goes before the thread idles
      std::unique_lock lock(mu);
      ++idle;
      if (tasks.empty() && spin.count() > 0) {
        ++spinning;
        lock.unlock();
        SpinFor(spin, [&] { return queued.load(std::memory_order_acquire) != 0; });
        lock.lock();
        --spinning;
      }
      const bool handed = cv.wait_for(lock, idle_time, [&] { return !tasks.empty(); });
      --idle;
      if (!handed) return;
      task = std::move(tasks.front());
      tasks.pop_front();
      queued.store(tasks.size(), std::memory_order_relaxed);
    }
  }
};

WorkerPool::WorkerPool(std::string thread_name, std::chrono::milliseconds idle_time, std::chrono::microseconds spin)
    : thread_name_(std::move(thread_name)), shared_(std::make_shared<Shared>(idle_time, spin)) {}

void WorkerPool::Run(std::function<void()> task) {
  {
    std::unique_lock lock(shared_->mu);
    if (shared_->idle > shared_->tasks.size()) {
      shared_->tasks.push_back(std::move(task));
      shared_->queued.store(shared_->tasks.size(), std::memory_order_release);
      // A watching thread for every waiting task: none needs waking.
      if (shared_->spinning >= shared_->tasks.size()) return;
      // Woken after the unlock, the thread does not wait for the mutex.
      lock.unlock();
      shared_->cv.notify_one();
      return;
    }
  }
  StartNamedThread(thread_name_, [shared = shared_, task = std::move(task)]() mutable {
    shared->Serve(std::move(task));
  }).detach();
}

}  // namespace brindlex
