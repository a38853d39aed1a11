#include "core/base/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "core/base/thread.h"

namespace brindlex {

struct WorkerPool::Shared {
  explicit Shared(std::chrono::milliseconds idle) : idle_time(idle) {}

  const std::chrono::milliseconds idle_time;
  // mu guards idle and tasks. A task is handed over only while more threads
  // are idle than tasks wait, so each waiting task has a thread of its own.
  std::mutex mu;
  std::condition_variable cv;
  size_t idle = 0;
  std::deque<std::function<void()>> tasks;

  // The thread's life: its first task, then each task handed to it, until
  // idle_time passes without one.
  void Serve(std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;  // what the task holds goes before the thread idles
      std::unique_lock lock(mu);
      ++idle;
      const bool handed = cv.wait_for(lock, idle_time, [&] { return !tasks.empty(); });
      --idle;
      if (!handed) return;
      task = std::move(tasks.front());
      tasks.pop_front();
    }
  }
};

WorkerPool::WorkerPool(std::string thread_name, std::chrono::milliseconds idle_time)
    : thread_name_(std::move(thread_name)), shared_(std::make_shared<Shared>(idle_time)) {}

void WorkerPool::Run(std::function<void()> task) {
  {
    std::unique_lock lock(shared_->mu);
    if (shared_->idle > shared_->tasks.size()) {
      shared_->tasks.push_back(std::move(task));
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
