#include "core/base/worker_pool.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/thread.h"

namespace brindlex {
namespace {

using namespace std::chrono_literals;

int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& [tid, full] : NamedThreads()) n += full == name;
  return n;
}

void RunEightThatWaitForEachOther(WorkerPool& pool);
void FinishedThreadsTakeLaterTasksThenEnd(const std::string& name, std::chrono::microseconds spin);

// Every task starts at once, however many run: eight tasks that each wait
// for all eight to have started would never finish if one queued. With a
// spin, tasks handed to watching threads get no wake-up: each must still
// find a thread of its own, also when threads that finished are watching
// while new ones are handed out, over rounds of the same pool.
TEST(WorkerPoolTest, TasksNeverWaitBehindRunningOnes) {
  for (std::chrono::microseconds spin : {0us, 200us, 20'000us}) {
    SCOPED_TRACE(spin.count());
    WorkerPool pool("test.pool.wide", 1s, spin);
    for (int round = 0; round < 3; ++round) RunEightThatWaitForEachOther(pool);
  }
}

void RunEightThatWaitForEachOther(WorkerPool& pool) {
  constexpr int kTasks = 8;
  // Shared with the tasks: a task still unlocks the mutex after the round
  // has seen it finish, so the round's state must outlive the round.
  struct Round {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    int met = 0;       // tasks that saw all eight start
    int finished = 0;  // tasks that stopped waiting, met or not
  };
  auto round = std::make_shared<Round>();
  for (int i = 0; i < kTasks; ++i) {
    pool.Run([round] {
      std::unique_lock lock(round->mu);
      ++round->started;
      round->cv.notify_all();
      if (round->cv.wait_for(lock, 10s, [&] { return round->started == kTasks; })) ++round->met;
      ++round->finished;
      round->cv.notify_all();
    });
  }
  std::unique_lock lock(round->mu);
  EXPECT_TRUE(round->cv.wait_for(lock, 20s, [&] { return round->finished == kTasks; }));
  EXPECT_EQ(round->met, kTasks);
}

TEST(WorkerPoolTest, AFinishedThreadTakesTheNextTaskAndEndsWhenIdleLongEnough) {
  for (std::chrono::microseconds spin : {0us, 200us}) {
    SCOPED_TRACE(spin.count());
    FinishedThreadsTakeLaterTasksThenEnd("test.pool.reuse", spin);
  }
}

void FinishedThreadsTakeLaterTasksThenEnd(const std::string& name, std::chrono::microseconds spin) {
  WorkerPool pool(name, 200ms, spin);
  std::set<pid_t> threads;
  // One task at a time: once the first thread idles, every later task runs
  // on it, so the tasks share far fewer threads than there are tasks.
  for (int i = 0; i < 50; ++i) {
    std::promise<pid_t> ran;
    pool.Run([&] { ran.set_value(gettid()); });
    threads.insert(ran.get_future().get());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(threads.size(), 10u);
  // Then they end: bounded wait for the named threads to go.
  for (int i = 0; i < 500 && ThreadsNamed(name) > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ThreadsNamed(name), 0);
}

}  // namespace
}  // namespace brindlex
