// The resource summary against the real core: its log owner admits the
// record and writes it to the log file.
#include "shell/resource_observer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plugins/native_platform/plugin/plugin.h"
#include "shell/core_bridge.h"
#include "shell/testing/temp_home.h"

namespace brindlex::shell {
namespace {

TEST(ResourceSummaryThroughTheCore, IsAdmittedAndWrittenToTheLog) {
  testing::TempHome home;
  ASSERT_TRUE(call(home.initialize_command()));
  ASSERT_TRUE(call(R"({"operation":"start_logging"})"));

  // Both passes share this map, so the second one is measured against what the first left in it.
  // The 30'000'000'000 of the second pass is the 30000 given to the summary times 1,000,000, so
  // change the two together.
  CpuMap map;
  (void)aggregate_resource_deltas(sample_resources(), map, 0);
  const ResourceGroups groups = aggregate_resource_deltas(sample_resources(), map, 30'000'000'000);
  const std::string summary = build_resource_summary(std::chrono::system_clock::now(), 1, 30000, groups,
                                                     native_platform::take_bridge_call_snapshot());
  EXPECT_FALSE(record_resource_summary(summary));
  // The shutdown comes before the files are read, so the search below looks at what the core has
  // written by its end, not at a log still in use.
  EXPECT_TRUE(call(R"({"operation":"shutdown","shutdown_budget_ms":3000})"));

  // The text of every .log file under the home is joined, so the checks depend on neither file
  // names nor how many files there are.
  std::string logs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path() + "/.brindlex")) {
    if (entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path());
    logs.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(logs.find("Desktop native resource summary captured"), std::string::npos) << logs;
  EXPECT_NE(logs.find(R"("operation":"desktop_native_resource_summary")"), std::string::npos) << logs;
}

}  // namespace
}  // namespace brindlex::shell
