/*
 * Checks how the time left becomes a core budget at the edges: expired, truncated to zero, rounded
 * down and capped.
 */
#include "shell/startup_failure.h"

#include <gtest/gtest.h>

namespace brindlex::shell {
namespace {

TEST(CoreBudget, IsWholeMillisecondsLeftCappedAt4500) {
  using namespace std::chrono;
  // A fixed time point is enough because core_budget_ms takes both times as arguments and reads no
  // clock, so the results are exact.
  const steady_clock::time_point now{};
  struct Case {
    const char* name;
    steady_clock::duration left;
    uint64_t budget;
  };
  const Case cases[] = {
      {"deadline passed", -milliseconds(5), 0},
      {"deadline now", nanoseconds(0), 0},
      {"under a millisecond", nanoseconds(999'999), 0},
      {"rounded down", nanoseconds(1'234'567'890), 1234},
      {"just under the cap", milliseconds(4500), 4500},
      {"whole start-up deadline", seconds(5), 4500},
  };
  for (const Case& c : cases) EXPECT_EQ(core_budget_ms(now + c.left, now), c.budget) << c.name;
}

}  // namespace
}  // namespace brindlex::shell
