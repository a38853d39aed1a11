// At most a fixed number of tasks at once over one bounded FIFO queue, run on
// the threads of a process-wide pool of the executor's name: an executor with
// nothing queued holds no thread. Tasks queued past the bound are refused,
// never given a thread of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace brindlex::ice {

class BoundedExecutor {
 public:
  // At most max_threads tasks running at once (on the pool named
  // thread_name, shared by every executor of that name) and max_queued
  // tasks waiting.
  BoundedExecutor(std::string thread_name, size_t max_threads, size_t max_queued);
  ~BoundedExecutor() { Close(); }
  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;

  // Queues task; false when the queue is full or the executor is closed.
  bool Submit(std::function<void()> task);
  // Refuses new tasks, drops the queued ones and waits for the running ones
  // (a task closing its own executor is not waited for). Idempotent.
  void Close();
  // Runners working through the queue now (never more than max_threads).
  size_t Threads() const;

 private:
  struct State;
  const std::shared_ptr<State> state_;
};

}  // namespace brindlex::ice
