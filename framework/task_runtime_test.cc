#include "framework/task_runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

namespace brindlex::framework {
namespace {

// Every task waits until all of them have started: a pool that does not grow
// to one thread per blocked task never lets the last ones start.
TEST(TaskRuntime, SixtyFourBlockedTasksAllMakeProgress) {
  TaskRuntime runtime;
  constexpr int kTasks = 64;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int finished = 0;
  for (int i = 0; i < kTasks; ++i) {
    runtime.SpawnBlocking([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return started == kTasks; });
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  // No deadline here: a fault shows as a hang that ctest's timeout reports.
  cv.wait(lock, [&] { return finished == kTasks; });
  EXPECT_GE(runtime.blocking_threads(), static_cast<size_t>(kTasks));
}

TEST(TaskRuntime, IdleBlockingThreadsRetire) {
  TaskRuntime::Options options;
  options.idle_timeout = std::chrono::milliseconds(1);
  TaskRuntime runtime(options);
  std::promise<void> done;
  runtime.SpawnBlocking([&] { done.set_value(); });
  done.get_future().wait();
  while (runtime.blocking_threads() != 0) std::this_thread::yield();
  SUCCEED();
}

TEST(TaskRuntime, AsyncTasksRunAndFailuresBecomeText) {
  TaskRuntime runtime;
  std::promise<TaskOutcome<int>> ok, failed;
  runtime.Run<int>([] { return 7; }, [&](TaskOutcome<int> o) { ok.set_value(std::move(o)); });
  runtime.RunBlocking<int>([]() -> int { throw std::runtime_error("boom"); },
                           [&](TaskOutcome<int> o) { failed.set_value(std::move(o)); });
  TaskOutcome<int> a = ok.get_future().get();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, 7);
  TaskOutcome<int> b = failed.get_future().get();
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), "task failed: boom");
}

TEST(TaskRuntime, ThrowingTaskKeepsTheWorker) {
  TaskRuntime::Options options;
  options.async_workers = 1;
  TaskRuntime runtime(options);
  runtime.Spawn([] { throw std::runtime_error("first"); });
  std::promise<void> second;
  runtime.Spawn([&] { second.set_value(); });
  second.get_future().wait();
  SUCCEED();
}

}  // namespace
}  // namespace brindlex::framework
