// The application's task runtime: a few asynchronous workers for short tasks
// and a pool for blocking work that grows with demand and retires idle threads.
//
// Tasks must not wait on each other on the asynchronous workers; work that
// blocks (core calls, page polls that hold a thread until their next event)
// goes to the blocking pool, which starts a new thread whenever no idle one
// is free, so any number of blocked tasks never starves the others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brindlex::framework {

// The outcome of a task run through Run/RunBlocking: its value, or the text of
// its failure ("task failed: <what>") when it threw.
template <typename T>
using TaskOutcome = std::expected<T, std::string>;

class TaskRuntime {
 public:
  struct Options {
    size_t async_workers = 4;
    // How long a blocking-pool thread waits for work before it retires.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(10);
  };

  TaskRuntime();
  explicit TaskRuntime(Options options);
  // The runtime is meant to live until the process ends; destroying it stops
  // the workers after their current task and drops queued tasks.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues task on the asynchronous workers. Never blocks.
  void Spawn(std::function<void()> task);
  // Queues task on the blocking pool, starting a thread when none is idle.
  void SpawnBlocking(std::function<void()> task);

  // Runs work on the asynchronous workers (Run) or the blocking pool
  // (RunBlocking) and hands its outcome to done on the same thread.
  template <typename T>
  void Run(std::function<T()> work, std::function<void(TaskOutcome<T>)> done) {
    Spawn(Wrap(std::move(work), std::move(done)));
  }
  template <typename T>
  void RunBlocking(std::function<T()> work, std::function<void(TaskOutcome<T>)> done) {
    SpawnBlocking(Wrap(std::move(work), std::move(done)));
  }

  // Threads of the blocking pool alive now (running or idle); for tests.
  size_t blocking_threads() const;

 private:
  struct Pool;

  template <typename T>
  static std::function<void()> Wrap(std::function<T()> work, std::function<void(TaskOutcome<T>)> done) {
    return [work = std::move(work), done = std::move(done)] {
      TaskOutcome<T> outcome = Capture(work);
      done(std::move(outcome));
    };
  }
  template <typename T>
  static TaskOutcome<T> Capture(const std::function<T()>& work) {
    std::string failure;
    try {
      return work();
    } catch (const std::exception& e) {
      failure = std::string("task failed: ") + e.what();
    } catch (...) {
      failure = "task failed";
    }
    return std::unexpected(std::move(failure));
  }

  std::shared_ptr<Pool> async_;
  std::shared_ptr<Pool> blocking_;
};

}  // namespace brindlex::framework
