// A fixed number of named worker threads over one bounded FIFO queue. Tasks
// queued past the bound are refused, never given a thread of their own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindlex::ice {

class BoundedExecutor {
 public:
  // At most max_threads workers (started as tasks arrive) and max_queued
  // tasks waiting for one.
  BoundedExecutor(std::string thread_name, size_t max_threads, size_t max_queued);
  ~BoundedExecutor() { Close(); }
  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;

  // Queues task; false when the queue is full or the executor is closed.
  bool Submit(std::function<void()> task);
  // Refuses new tasks, drops the queued ones and waits for the running ones
  // (a worker closing its own executor is not waited for). Idempotent.
  void Close();
  // Workers started so far (never more than max_threads).
  size_t Threads() const;

 private:
  void Main();

  const std::string thread_name_;
  const size_t max_threads_;
  const size_t max_queued_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  std::vector<std::thread> workers_;         // guarded by mu_
};

}  // namespace brindlex::ice
