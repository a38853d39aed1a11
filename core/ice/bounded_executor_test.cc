#include "core/ice/bounded_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace brindlex::ice {
namespace {

TEST(BoundedExecutorTest, NeverMoreThreadsThanItsBoundAndRefusesPastTheQueue) {
  BoundedExecutor pool("test.pool", 2, 3);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  auto blocked = [&] {
    gate.wait();
    ran.fetch_add(1);
  };
  // Two run (held at the gate), three wait: the sixth is refused.
  int accepted = 0;
  for (int i = 0; i < 6; ++i) accepted += pool.Submit(blocked) ? 1 : 0;
  EXPECT_GE(accepted, 3);
  EXPECT_LE(accepted, 5);
  EXPECT_LE(pool.Threads(), 2u);
  release.set_value();
  for (int i = 0; i < 2000 && ran.load() < accepted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ran.load(), accepted);
  EXPECT_LE(pool.Threads(), 2u);
  pool.Close();
  EXPECT_FALSE(pool.Submit([] {}));
}

TEST(BoundedExecutorTest, OneThreadRunsInOrderAndCloseDropsWhatWaits) {
  BoundedExecutor pool("test.pool", 1, 100);
  std::promise<void> release, started;
  std::vector<int> order;
  ASSERT_TRUE(pool.Submit([&] {
    started.set_value();
    release.get_future().wait();
  }));
  started.get_future().wait();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit([&order, i] { order.push_back(i); }));
  release.set_value();
  std::promise<void> last;
  ASSERT_TRUE(pool.Submit([&] { last.set_value(); }));
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

  // Queued tasks behind a running one are dropped by Close.
  std::promise<void> hold, holding;
  std::atomic<bool> dropped_ran{false};
  ASSERT_TRUE(pool.Submit([&] {
    holding.set_value();
    hold.get_future().wait();
  }));
  holding.get_future().wait();
  ASSERT_TRUE(pool.Submit([&] { dropped_ran.store(true); }));
  std::thread closer([&] { pool.Close(); });
  // Once Close has begun (Submit refuses), the waiting task is gone; Close
  // then waits for the running one.
  bool refused = false;
  for (int i = 0; i < 2000 && !(refused = !pool.Submit([] {})); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(refused);
  hold.set_value();
  closer.join();
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_FALSE(dropped_ran.load());
}

}  // namespace
}  // namespace brindlex::ice
