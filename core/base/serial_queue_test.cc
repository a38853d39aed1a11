/*
 * Runs SerialQueue on real pool threads and checks order, exclusion, stopping and a queue that
 * ends inside its own task. Promises serve as gates: a task reports that it has started and then
 * blocks, which holds the queue in a known state while the test thread posts more work or stops
 * it. The results are read after a future or a join, which also makes the tasks' writes visible to
 * the test thread.
 */
#include "core/base/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace brindlex {
namespace {

// The pool is allocated once and not deleted, so it outlives the queues of all tests and any drain
// still finishing on its threads.
WorkerPool& Pool() {
  static auto* pool = new WorkerPool("test.serial", std::chrono::milliseconds(200));
  return *pool;
}

TEST(SerialQueueTest, TasksRunOneAtATimeInOrderAndQueuesRunSideBySide) {
  SerialQueue a(Pool());
  SerialQueue b(Pool());
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> a_started;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<int> order;  // written by a's tasks only
  ASSERT_TRUE(a.Post([&] {
    a_started.set_value();
    gate.wait();
  }));
  a_started.get_future().wait();
  // These 100 tasks pile up behind the blocked one, so a wrong order or an overlap would show once
  // the gate opens.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(a.Post([&, i] {
      const int now = running.fetch_add(1) + 1;
      most.store(std::max(most.load(), now));
      order.push_back(i);
      running.fetch_sub(1);
    }));
  }
  // b is not held back by a's blocked task.
  std::promise<void> b_ran;
  ASSERT_TRUE(b.Post([&] { b_ran.set_value(); }));
  EXPECT_EQ(b_ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  release.set_value();
  // Posted behind the 100 tasks, so when it runs they have all finished and order can be read
  // without a lock.
  std::promise<void> last;
  ASSERT_TRUE(a.Post([&] { last.set_value(); }));
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(most.load(), 1);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueueTest, StopDropsWhatWaitsWaitsForTheRunningTaskAndRefusesMore) {
  SerialQueue q(Pool());
  std::promise<void> hold, holding;
  std::atomic<bool> dropped_ran{false};
  std::atomic<bool> running_done{false};
  ASSERT_TRUE(q.Post([&] {
    holding.set_value();
    hold.get_future().wait();
    running_done.store(true);
  }));
  holding.get_future().wait();
  ASSERT_TRUE(q.Post([&] { dropped_ran.store(true); }));
  std::thread stopper([&] { q.Stop(); });
  // Once Stop has begun Post refuses; Stop then waits for the running task.
  bool refused = false;
  // Posts that still succeed queue up behind the blocked task and are dropped by Stop. The loop
  // gives up after 2000 tries of 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && !(refused = !q.Post([] {})); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(refused);
  hold.set_value();
  stopper.join();
  EXPECT_TRUE(running_done.load());
  EXPECT_FALSE(dropped_ran.load());
}

TEST(SerialQueueTest, ATaskMayStopItsOwnQueueAndDropItsLastOwner) {
  auto q = std::make_shared<SerialQueue>(Pool());
  std::promise<void> done;
  std::atomic<bool> on_queue{false};
  std::atomic<bool> later_ran{false};
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  ASSERT_TRUE(q->Post([&, gate, owner = q]() mutable {
    gate.wait();
    on_queue.store(owner->OnQueue());
    owner->Stop();  // returns at once from its own task
    // Destroys the queue from inside its own task. The destructor's second Stop returns at once,
    // and the drain goes on with the State it shares.
    owner.reset();
    done.set_value();
  }));
  ASSERT_TRUE(q->Post([&] { later_ran.store(true); }));
  q.reset();
  go.set_value();  // the task holds the last owner now, or the queue is gone
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(on_queue.load());
  EXPECT_FALSE(later_ran.load());
}

}  // namespace
}  // namespace brindlex
