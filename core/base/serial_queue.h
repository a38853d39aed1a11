// Tasks of one owner run one at a time, in the order they were posted, on
// the threads of a shared WorkerPool: an owner with nothing to do holds no
// thread, and a busy one holds one thread only while its tasks run.
#pragma once

#include <functional>
#include <memory>

#include "core/base/worker_pool.h"

namespace brindlex {

class SerialQueue {
 public:
  // pool must outlive every task posted here (a process-wide pool does).
  explicit SerialQueue(WorkerPool& pool);
  ~SerialQueue() { Stop(); }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues task behind the ones already posted; false (task dropped) once
  // Stop has begun. Never waits for a running task.
  bool Post(std::function<void()> task);
  // Refuses further tasks, drops what has not run yet and waits for a
  // running task, unless called from one. A second Stop does nothing.
  void Stop();
  // Whether the calling thread is running a task of this queue.
  bool OnQueue() const;

 private:
  // Shared with the pool's drain task, which may outlive the queue when a
  // task stopped it and then dropped the last owner.
  struct State;
  WorkerPool& pool_;
  const std::shared_ptr<State> state_;
};

}  // namespace brindlex
