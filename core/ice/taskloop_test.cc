#include "core/ice/taskloop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>
#include <vector>

namespace brindlex::ice::taskloop {
namespace {

using std::chrono::seconds;

TEST(TaskLoopTest, RunsTasksInOrderOnOneThreadThenTheClosingHookOnce) {
  std::vector<int> order;
  std::thread::id loop_thread;
  int hooks = 0;
  auto loop = std::make_unique<Loop>([&] { ++hooks; order.push_back(-1); });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(loop->Run(Context::Background(), [&, i] {
      order.push_back(i);
      if (i == 0) loop_thread = std::this_thread::get_id();
      EXPECT_EQ(std::this_thread::get_id(), loop_thread);
      EXPECT_TRUE(loop->OnLoop());
    }).ok());
  }
  EXPECT_FALSE(loop->Done());
  EXPECT_TRUE(loop->Err().ok());
  loop->Close();
  loop->Close();
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, -1}));
  EXPECT_TRUE(loop->Done());
  EXPECT_EQ(loop->Err(), ErrClosed());
  EXPECT_EQ(loop->Err().text(), "the agent is closed");
  bool ran = false;
  EXPECT_EQ(loop->Run(Context::Background(), [&] { ran = true; }), ErrClosed());
  EXPECT_FALSE(ran);
}

TEST(TaskLoopTest, RunFromAStepOnTheLoopIsRefusedNotADeadlock) {
  Loop loop(nullptr);
  Error inner;
  ASSERT_TRUE(loop.Run(Context::Background(), [&] { inner = loop.Run(Context::Background(), [] {}); }).ok());
  EXPECT_EQ(inner, ErrRunOnLoop());
}

TEST(TaskLoopTest, WaitingForTheHandOverEndsWithTheContextOrTheClose) {
  auto loop = std::make_unique<Loop>(nullptr);
  std::promise<void> entered;
  std::promise<void> release;
  auto busy = std::async(std::launch::async, [&] {
    return loop->Run(Context::Background(), [&] {
      entered.set_value();
      release.get_future().wait();
    });
  });
  entered.get_future().wait();

  // The loop is busy: a cancelled context gives up the hand-over.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return loop->Run(ctx, [&] { ran = true; }); });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel(Error());
  ASSERT_EQ(waiting.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), ErrCancelled());

  // A task still waiting when the loop closes gets "the agent is closed".
  auto orphan = std::async(std::launch::async, [&] { return loop->Run(Context::Background(), [&] { ran = true; }); });
  auto closer = std::async(std::launch::async, [&] { loop->Close(); });
  ASSERT_EQ(closer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // waits for the busy step
  release.set_value();
  ASSERT_EQ(orphan.wait_for(seconds(5)), std::future_status::ready);
  // Tasks left in the queue never run once the loop is closed.
  EXPECT_EQ(orphan.get(), ErrClosed());
  EXPECT_TRUE(busy.get().ok());
  closer.get();
  EXPECT_FALSE(ran);
}

TEST(TaskLoopTest, TheTickerRunsOnTheLoopWhenPokedOrDueAndNeverAfterClose) {
  auto loop = std::make_unique<Loop>(nullptr);
  std::mutex mu;
  std::condition_variable cv;
  int ticks = 0;            // guarded by mu
  bool off_loop = false;    // guarded by mu
  auto delay = std::chrono::steady_clock::duration(std::chrono::hours(1));
  auto wait_ticks = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, seconds(30), [&] { return ticks >= n; });
  };
  // Poked before the ticker exists: the first tick comes once it is set.
  loop->Poke();
  ASSERT_TRUE(loop->Run(Context::Background(), [&] {
    loop->SetTicker([&] {
      std::lock_guard lock(mu);
      ++ticks;
      if (!loop->OnLoop()) off_loop = true;
      cv.notify_all();
      return delay;
    });
  }).ok());
  ASSERT_TRUE(wait_ticks(1));
  // A long delay: only pokes bring ticks, and pokes made together coalesce
  // into one or two.
  loop->Poke();
  ASSERT_TRUE(wait_ticks(2));
  // Tasks still run between ticks.
  for (int i = 0; i < 20; ++i) {
    loop->Poke();
    ASSERT_TRUE(loop->Run(Context::Background(), [] {}).ok());
  }
  {
    std::lock_guard lock(mu);
    EXPECT_LE(ticks, 2 + 20 + 1);
    EXPECT_FALSE(off_loop);
  }
  // A short delay makes it due again on its own.
  ASSERT_TRUE(loop->Run(Context::Background(), [&] { delay = std::chrono::milliseconds(1); }).ok());
  loop->Poke();
  int now;
  {
    std::lock_guard lock(mu);
    now = ticks;
  }
  ASSERT_TRUE(wait_ticks(now + 5));
  loop->Close();
  {
    std::lock_guard lock(mu);
    now = ticks;
  }
  loop->Poke();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard lock(mu);
  EXPECT_EQ(ticks, now);
}

}  // namespace
}  // namespace brindlex::ice::taskloop
