/*
 * Exercises MainQueue on a private GLib context that the test thread turns itself, so no
 * application loop is needed. Each test posts closures that record what happened, then calls Turn,
 * which blocks in context iterations until a flag set by one of those closures is true. The queue
 * lives in an inner block so that its source is gone before the context is popped and released.
 */
#include "framework/main_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace brindlex::framework {
namespace {

// Turns a private context until done is set.
void Turn(GMainContext* context, const bool& done) {
  while (!done) g_main_context_iteration(context, TRUE);
}

TEST(MainQueue, PostsAndZeroDelayPostsKeepFifoOrder) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  {
    MainQueue queue(context);
    std::vector<int> order;
    bool done = false;
    queue.Post([&] { order.push_back(1); });
    queue.PostAfter(std::chrono::seconds(0), [&] { order.push_back(2); });
    queue.Post([&] { order.push_back(3); });
    // Posted before task 4 but due 2 ms later, so it should finish last. It alone sets done, which
    // keeps the loop turning until then.
    queue.PostAfter(std::chrono::milliseconds(2), [&] {
      order.push_back(5);
      done = true;
    });
    queue.Post([&] { order.push_back(4); });
    Turn(context, done);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

TEST(MainQueue, NeverRunsInlineAndAcceptsPostsFromOtherThreads) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  {
    MainQueue queue(context);
    // Starts at the failing value, so the final check passes only if the inner task really wrote
    // to it.
    bool ran_inline = true;
    bool inner_ran = false;
    bool done = false;
    int count = 0;
    // Set while the outer task runs; it outlives both tasks.
    bool inside_outer = false;
    queue.Post([&] {
      inside_outer = true;
      queue.Post([&] {
        ran_inline = inside_outer;
        inner_ran = true;
      });
      // Cleared only after the inner Post has returned. A task run inline would have seen true;
      // one run later sees false.
      inside_outer = false;
    });
    std::thread other([&] {
      // Only tasks touch count, and they run on the turning thread, so a plain int is enough. The
      // done post comes last from the same thread, so all 100 increments run before it.
      for (int i = 0; i < 100; ++i) queue.Post([&] { ++count; });
      queue.Post([&] { done = true; });
    });
    // The other thread's posts may all land before the inner one.
    Turn(context, done);
    // Returns at once if the inner task already ran, instead of blocking for an event that won't
    // come.
    Turn(context, inner_ran);
    // Joined while the queue still exists, as the thread holds a reference to it.
    other.join();
    // The inner post ran only after the outer task returned.
    EXPECT_FALSE(ran_inline);
    EXPECT_EQ(count, 100);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

TEST(MainQueue, DelayedTaskWaitsForItsTime) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  {
    MainQueue queue(context);
    bool done = false;
    // Taken before posting, so the measured span includes the whole delay. Only a lower bound is
    // checked, because a busy machine may run the task late.
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ran;
    queue.PostAfter(std::chrono::milliseconds(20), [&] {
      ran = std::chrono::steady_clock::now();
      done = true;
    });
    Turn(context, done);
    EXPECT_GE(ran - start, std::chrono::milliseconds(20));
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace
}  // namespace brindlex::framework
