/*
 * Checks the ending, waiting, callback and value rules of Context against the real clock and the
 * real notifier thread. Deadlines are picked so that timing does not decide a result: an hour away
 * when they must not pass, already past or one millisecond away when they must. Tests that count
 * callbacks call DrainNotifier before they read the count, since a late callback would otherwise
 * go unseen. Promises and counters are declared before the handles, so a handle is destroyed first
 * and its callback cannot touch a dead local.
 */
#include "core/base/context.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brindlex {
namespace {

using std::chrono::hours;
using Clock = Context::Clock;

// Blocks until every callback queued on the notifier before this call ran:
// the notifier runs them in order, so a callback registered on an ended
// context last is run last.
void DrainNotifier() {
  // The context ends before the callback is registered, so the callback is queued at once. The
  // handle has to stay alive across the wait: destroying it would remove a callback that has not
  // started, and the wait would never return.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel(Error());
  std::promise<void> ran;
  auto handle = ctx.AfterDone([&] { ran.set_value(); });
  ran.get_future().wait();
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(std::chrono::nanoseconds(1)));
  auto handle = bg.AfterDone([] {});
  EXPECT_FALSE(handle.Stop());
}

TEST(ContextTest, CancelReachesChildrenWithTheCauseButNotTheParent) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithTimeout(child, hours(1));
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);

  // The sibling has already ended when the parent's cancel arrives, so its own outcome has to
  // survive that; the last check of the test reads it.
  cancel_sibling(Error());
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done()) << "a child's cancel stays with the child";

  const Error cause = NewError("document replaced");
  cancel_parent(cause);
  for (const Context* ctx : {&parent, &child, &grandchild}) {
    EXPECT_TRUE(ctx->Done());
    EXPECT_EQ(ctx->Err(), ErrCancelled());
    EXPECT_EQ(ctx->Cause(), cause);
  }
  EXPECT_EQ(sibling.Cause(), ErrCancelled()) << "an empty cause reads as the error";
}

TEST(ContextTest, FirstCancelWins) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const Error first = NewError("first");
  cancel(first);
  cancel(NewError("second"));
  EXPECT_EQ(ctx.Cause(), first);
  EXPECT_EQ(ctx.Err(), ErrCancelled());
}

TEST(ContextTest, ChildOfAnEndedParentEndsAtOnce) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  const Error cause = NewError("closed");
  cancel(cause);
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Cause(), cause);
}

TEST(ContextTest, PassedDeadlineGivesTimeout) {
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), Clock::now() - hours(1));
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), ErrTimeout());
  EXPECT_EQ(ctx.Cause(), ErrTimeout());
  cancel(NewError("too late"));
  EXPECT_EQ(ctx.Err(), ErrTimeout()) << "the end is final";

  auto [child, cancel_child] = Context::WithCancel(ctx);
  EXPECT_EQ(child.Err(), ErrTimeout());
}

TEST(ContextTest, WaitReturnsOnceTheDeadlinePasses) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  // Nobody cancels and no callback is registered, so the wait itself has to stop at the 1 ms
  // deadline instead of its own one-hour limit.
  EXPECT_TRUE(ctx.WaitFor(hours(1)));
  EXPECT_EQ(ctx.Err(), ErrTimeout());
}

TEST(ContextTest, DeadlineIsTheEarlierOfParentAndChild) {
  // One stored time point serves both sides, so deadlines can be compared exactly. The later child
  // asks for about two hours and is cut to this one; the earlier child lies one minute before it
  // and keeps its own.
  const Clock::time_point soon = Clock::now() + hours(1);
  auto [parent, cancel_parent] = Context::WithDeadline(Context::Background(), soon);
  auto [later, cancel_later] = Context::WithTimeout(parent, hours(2));
  auto [earlier, cancel_earlier] = Context::WithDeadline(parent, soon - hours(0) - std::chrono::minutes(1));
  auto [plain, cancel_plain] = Context::WithCancel(parent);
  EXPECT_EQ(later.Deadline(), soon);
  EXPECT_EQ(earlier.Deadline(), soon - std::chrono::minutes(1));
  EXPECT_EQ(plain.Deadline(), soon);
}

TEST(ContextTest, WaitForReturnsEarlyOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] { cancel(Error()); });
  EXPECT_TRUE(ctx.WaitFor(hours(1)));
  canceller.join();
  EXPECT_EQ(ctx.Err(), ErrCancelled());
}

TEST(ContextTest, AfterDoneFiresOnceAfterCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  std::promise<void> fired;
  auto handle = ctx.AfterDone([&] {
    // Setting a promise twice throws, so only the first run sets it; a second run shows up as a
    // count of 2 instead.
    if (calls.fetch_add(1) == 0) fired.set_value();
  });
  cancel(Error());
  cancel(Error());
  fired.get_future().wait();
  DrainNotifier();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(handle.Stop()) << "it ran already";
}

TEST(ContextTest, AfterDoneFiresAtTheDeadlineWithoutAWaiter) {
  auto [parent, cancel_parent] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  auto [child, cancel_child] = Context::WithCancel(parent);
  std::promise<Error> fired;
  // The child has only the inherited deadline, and nobody asks for its state before the callback
  // does, so the notifier has to act on the deadline by itself.
  auto handle = child.AfterDone([&, c = child] { fired.set_value(c.Err()); });
  EXPECT_EQ(fired.get_future().get(), ErrTimeout());
}

TEST(ContextTest, AfterDoneOnAnEndedContextStillRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel(Error());
  std::promise<void> fired;
  auto handle = ctx.AfterDone([&] { fired.set_value(); });
  fired.get_future().wait();
}

// A context with a far deadline and a callback gives the notifier a timer to
// wait for; dropping the context removes that timer while the notifier waits.
// Whatever wakes the notifier next must not make it read the removed timer.
TEST(ContextTest, DroppingTheContextWhoseTimerTheNotifierWaitsForIsSafe) {
  for (int round = 0; round < 200; ++round) {
    {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), hours(1));
      auto handle = ctx.AfterDone([] {});
      // Draining here makes the notifier run a callback after the one-hour timer is in place, so
      // it goes back to waiting with that timer pending. The drain after the scope wakes it once
      // the timer is gone.
      DrainNotifier();
    }
    DrainNotifier();
  }
}

TEST(ContextTest, StoppedOrDroppedCallbacksNeverRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  auto stopped = ctx.AfterDone([&] { ++calls; });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  { auto dropped = ctx.AfterDone([&] { ++calls; }); }
  cancel(Error());
  DrainNotifier();
  EXPECT_EQ(calls.load(), 0);
}

TEST(ContextTest, StopWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto handle = ctx.AfterDone([&] {
    started.set_value();
    released.wait();
    finished = true;
  });
  cancel(Error());
  started.get_future().wait();
  // The release comes from another thread because this one is about to block in Stop. If it wins
  // the race, the callback may finish before Stop is called, and the checks still hold.
  std::thread releaser([&] { release.set_value(); });
  EXPECT_FALSE(handle.Stop());
  EXPECT_TRUE(finished.load()) << "Stop returned while the callback still ran";
  releaser.join();
}

TEST(ContextTest, RacingRegistrationStopAndCancelRunEachCallbackAtMostOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  std::atomic<int> stopped{0};
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  // One list per thread needs no lock. The lists outlive the threads because a dropped handle
  // could remove its callback without that being counted.
  std::vector<AfterDoneHandle> kept[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, c = ctx] {
      for (int i = 0; i < kPerThread; ++i) {
        AfterDoneHandle h = c.AfterDone([&] { ++calls; });
        if (i % 2 == 0) {
          if (h.Stop()) ++stopped;
        } else {
          kept[t].push_back(std::move(h));
        }
      }
    });
  }
  cancel(Error());
  for (auto& th : threads) th.join();
  DrainNotifier();
  // Of the 800 callbacks, 400 have their handles kept and must run; each of the other 400 either
  // runs or is removed by a Stop that returns true, so the two counts add up to 800.
  EXPECT_EQ(calls.load() + stopped.load(), kThreads * kPerThread);
}

TEST(ContextTest, ValuesReachChildrenAndTheNearestWins) {
  // Both keys hold 0, so a look-up that compared values instead of addresses would find an entry
  // under kOther.
  static const int kKey = 0;
  static const int kOther = 0;
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  Context with = Context::WithValue(parent, &kKey, std::make_shared<const int>(4));
  auto [child, child_cancel] = Context::WithCancel(with);
  Context shadowed = Context::WithValue(child, &kKey, std::make_shared<const int>(6));
  EXPECT_EQ(parent.Value(&kKey), nullptr);
  EXPECT_EQ(*child.ValueAs<int>(&kKey), 4);
  EXPECT_EQ(*shadowed.ValueAs<int>(&kKey), 6);
  EXPECT_EQ(shadowed.Value(&kOther), nullptr);
  // A value context shares its parent's cancellation.
  cancel(Error());
  EXPECT_TRUE(with.Done());
  EXPECT_TRUE(shadowed.Done());
  child_cancel(Error());
}

}  // namespace
}  // namespace brindlex
