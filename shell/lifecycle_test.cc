/*
 * Tests the lifecycle without an application or a core: the steps are left empty or replaced by
 * lambdas that note what they receive. The phase is raced by several threads, the deadline is
 * measured against short sleeps, and record_lifecycle is checked both for what it sends and for
 * how it reports a refused call.
 */
#include "shell/lifecycle.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace brindlex::shell {
namespace {

using namespace std::chrono_literals;

TEST(Lifecycle, PhaseOnlyMovesForwardAndOneCallerStartsTheShutdown) {
  Lifecycle lifecycle({});
  std::vector<std::thread> threads;
  // Atomic because several threads would add to it at once if the exchange ever let more than one
  // through.
  std::atomic<int> starters{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (lifecycle.start_shutting_down()) ++starters;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(starters.load(), 1);
  EXPECT_EQ(lifecycle.phase(), LifecyclePhase::ShuttingDown);
  lifecycle.mark_finished(1);
  EXPECT_FALSE(lifecycle.start_shutting_down());
  EXPECT_EQ(lifecycle.phase(), LifecyclePhase::Finished);
  EXPECT_EQ(lifecycle.exit_code(), 1u);
}

TEST(Lifecycle, DeadlineIsFixedOnceByItsFirstUse) {
  Lifecycle lifecycle({});
  EXPECT_EQ(lifecycle.time_left(), std::chrono::steady_clock::duration::zero());
  lifecycle.fix_deadline();
  auto first = lifecycle.time_left();
  // The lower bound allows 100 ms between fixing the deadline and reading it.
  EXPECT_GT(first, 4900ms);
  EXPECT_LE(first, 5s);
  std::this_thread::sleep_for(30ms);
  lifecycle.fix_deadline();
  // If the second call restarted the budget, the time left would be back near 5 s. With 4999 ms
  // first, at most 4969 ms may remain after the sleep.
  EXPECT_LE(lifecycle.time_left(), first - 30ms);

  // The sleep runs at least 10 ms past this deadline, so an unclamped result would be negative.
  Lifecycle short_budget({}, 10ms);
  short_budget.fix_deadline();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(short_budget.time_left(), std::chrono::steady_clock::duration::zero());
}

TEST(RecordLifecycle, SendsOnlyTheFourMilestones) {
  std::vector<std::string> calls;
  std::vector<std::string> emergencies;
  LifecycleSteps steps;
  steps.call = [&](std::string_view command) -> CallResult {
    calls.emplace_back(command);
    // Only this milestone is refused, so one run covers both outcomes. The expected emergency text
    // has error_code first although the reply has it second.
    if (command.find("window_restored") != std::string_view::npos) {
      return std::unexpected(std::string(R"({"error_summary":"Desktop log owner is unavailable","error_code":"desktop_native_failed"})"));
    }
    return "{}";
  };
  steps.emergency = [&](std::string_view text) { emergencies.emplace_back(text); };
  Lifecycle lifecycle(std::move(steps));
  // The last two entries, an empty text and a milestone with a trailing blank, show that only
  // exact matches count.
  for (const char* text : {"window_hidden", "window_restored", "quit_requested", "native_quit_requested", "started",
                           "native_resources_stopped", "", "window_hidden "}) {
    record_lifecycle(lifecycle, text);
  }
  std::vector<std::string> want_calls = {
      R"({"operation":"native_log","text":"window_hidden"})",
      R"({"operation":"native_log","text":"window_restored"})",
      R"({"operation":"native_log","text":"quit_requested"})",
      R"({"operation":"native_log","text":"native_quit_requested"})",
  };
  EXPECT_EQ(calls, want_calls);
  EXPECT_EQ(emergencies, std::vector<std::string>{
                             R"(record Desktop lifecycle: {"error_code":"desktop_native_failed","error_summary":"Desktop log owner is unavailable"})"});
}

}  // namespace
}  // namespace brindlex::shell
