#include "framework/task_runtime.h"

#include <cstdio>
#include <exception>
#include <thread>

#include <pthread.h>

namespace brindlex::framework {

// One queue with its threads. Threads hold the pool by shared pointer, so a
// pool outlives the runtime object until its last thread has left.
struct TaskRuntime::Pool {
  std::string thread_name;
  bool grows = false;
  std::chrono::steady_clock::duration idle_timeout{};

  mutable std::mutex mu;
  std::condition_variable wake;
  // Guarded by mu.
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;

  static void RunOne(std::function<void()>& task) {
    // A task that throws must not take the worker with it.
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "task failed\n");
    }
  }

  static void Loop(std::shared_ptr<Pool> pool) {
    pthread_setname_np(pthread_self(), pool->thread_name.c_str());
    std::unique_lock lock(pool->mu);
    for (;;) {
      if (pool->queue.empty() && !pool->stopping) {
        ++pool->idle;
        bool timed_out = false;
        if (pool->grows) {
          timed_out = !pool->wake.wait_for(lock, pool->idle_timeout,
                                           [&] { return !pool->queue.empty() || pool->stopping; });
        } else {
          pool->wake.wait(lock, [&] { return !pool->queue.empty() || pool->stopping; });
        }
        --pool->idle;
        if (timed_out) break;
      }
      if (pool->stopping) break;
      std::function<void()> task = std::move(pool->queue.front());
      pool->queue.pop_front();
      lock.unlock();
      RunOne(task);
      task = nullptr;  // captured state is released outside the lock
      lock.lock();
    }
    --pool->threads;
  }

  // Called with mu held.
  void StartThread(const std::shared_ptr<Pool>& self) {
    ++threads;
    try {
      std::thread(Loop, self).detach();
    } catch (const std::system_error& e) {
      --threads;
      // The task stays queued; a running thread picks it up when it is free.
      std::fprintf(stderr, "task runtime: cannot start a thread: %s\n", e.what());
    }
  }

  void Push(const std::shared_ptr<Pool>& self, std::function<void()> task) {
    std::lock_guard lock(mu);
    if (stopping) return;
    queue.push_back(std::move(task));
    // A growing pool needs one idle thread per queued task, or a task would
    // wait behind ones that block.
    if (grows && idle < queue.size()) StartThread(self);
    wake.notify_one();
  }
};

TaskRuntime::TaskRuntime() : TaskRuntime(Options{}) {}

TaskRuntime::TaskRuntime(Options options)
    : async_(std::make_shared<Pool>()), blocking_(std::make_shared<Pool>()) {
  async_->thread_name = "bx-async";
  blocking_->thread_name = "bx-blocking";
  blocking_->grows = true;
  blocking_->idle_timeout = options.idle_timeout;
  std::lock_guard lock(async_->mu);
  for (size_t i = 0; i < (options.async_workers == 0 ? 1 : options.async_workers); ++i) {
    async_->StartThread(async_);
  }
}

TaskRuntime::~TaskRuntime() {
  for (auto& pool : {async_, blocking_}) {
    std::lock_guard lock(pool->mu);
    pool->stopping = true;
    pool->queue.clear();
    pool->wake.notify_all();
  }
}

void TaskRuntime::Spawn(std::function<void()> task) { async_->Push(async_, std::move(task)); }

void TaskRuntime::SpawnBlocking(std::function<void()> task) { blocking_->Push(blocking_, std::move(task)); }

size_t TaskRuntime::blocking_threads() const {
  std::lock_guard lock(blocking_->mu);
  return blocking_->threads;
}

}  // namespace brindlex::framework
