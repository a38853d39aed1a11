/*
 * Checks how names are shortened and how long the registry keeps them. The second test holds a
 * named thread inside its body with one promise while another hands out its thread id, so the
 * entry can be looked up while the thread surely runs. After the join it must be gone.
 */
#include "core/base/thread.h"

#include <pthread.h>

#include <algorithm>
#include <future>

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(ThreadTest, ShortNameKeepsAWholeCharacterPrefix) {
  struct Case {
    const char* full;
    const char* want;
  };
  const Case cases[] = {
      {"core.log.writer", "core.log.writer"},
      {"core.http.worker.req-1", "core.http.worke"},
      {"12345678901234\xC3\xA9", "12345678901234"},  // a two-byte character would straddle byte 15
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortThreadName(c.full), c.want) << c.full;
}

TEST(ThreadTest, RegistryHoldsTheFullNameWhileTheBodyRuns) {
  const std::string full = "core.test.registry.long-name";
  std::promise<pid_t> started;
  std::promise<void> finish;
  std::string seen_name;
  char os_name[32] = {};
  // The future is shared because std::function needs a copyable callable, and a plain std::future
  // can only be moved.
  std::thread t = StartNamedThread(full, [&, done = finish.get_future().share()] {
    seen_name = CurrentThreadName();
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    started.set_value(gettid());
    done.wait();
  });
  const pid_t tid = started.get_future().get();
  auto running = NamedThreads();
  EXPECT_NE(std::find(running.begin(), running.end(), std::pair{tid, full}), running.end());
  finish.set_value();
  t.join();

  EXPECT_EQ(seen_name, full);
  EXPECT_STREQ(os_name, "core.test.regis");
  // The entry is removed on the thread itself before it ends, so after join no wait is needed.
  auto after = NamedThreads();
  EXPECT_TRUE(std::none_of(after.begin(), after.end(), [&](const auto& e) { return e.first == tid; }));
  EXPECT_EQ(CurrentThreadName(), "") << "the test's own thread was not started by us";
}

}  // namespace
}  // namespace brindlex
