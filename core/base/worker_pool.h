// Named threads that outlive their task: a thread that finished one waits,
// idle, for the next before it ends, so a run of short tasks does not pay for
// a new thread each.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace brindlex {

class WorkerPool {
 public:
  // Threads are named thread_name (StartNamedThread) and end after idle_time
  // without a task. A thread that finished a task first watches for the next
  // one on the CPU for up to spin (SpinFor) before it sleeps: worth it when
  // tasks follow each other closely and their start is awaited.
  WorkerPool(std::string thread_name, std::chrono::milliseconds idle_time,
             std::chrono::microseconds spin = std::chrono::microseconds(0));

  // Starts task at once on an idle thread or on a new one: a task never waits
  // behind a running one. Throws std::system_error when no thread can be
  // started. Thread-safe. The pool's threads share its state, so the pool may
  // be destroyed while they run or idle.
  void Run(std::function<void()> task);

 private:
  struct Shared;
  std::string thread_name_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace brindlex
