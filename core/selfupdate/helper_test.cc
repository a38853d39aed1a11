#include "core/selfupdate/helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/utf8.h"
#include "core/selfupdate/internal/update_scenario.h"
#include "core/selfupdate/receipts.h"

namespace brindlex::selfupdate {
namespace {

namespace fs = std::filesystem;
using internal::kNewBuild;
using internal::kOldBuild;
using internal::UpdateScenario;

std::vector<std::string> TransactionDirs(const std::string& control) {
  std::vector<std::string> dirs;
  for (const auto& e : fs::directory_iterator(control)) {
    if (e.is_directory()) dirs.push_back(e.path().string());
  }
  return dirs;
}

TEST(UpdateScenarioTest, SuccessLeavesTheNewBuildRunningAndNothingBehind) {
  UpdateScenario s;
  s.Script({{"main", {"install"}}, {"new", {"ready"}}});
  ASSERT_TRUE(s.StartOld());
  const auto ready = s.WaitForLine("new ready ");
  ASSERT_TRUE(ready) << s.Log();
  EXPECT_EQ(UpdateScenario::Field(*ready, "restored"), "0");
  EXPECT_EQ(UpdateScenario::Field(*ready, "error"), "");
  const auto done = s.WaitForLine("helper done ");
  ASSERT_TRUE(done) << s.Log();
  EXPECT_EQ(UpdateScenario::Field(*done, "error"), "") << s.Log();
  EXPECT_NE(s.Log().find("main exit "), std::string::npos);
  EXPECT_FALSE(fs::exists(s.installation().journal()));
  EXPECT_TRUE(TransactionDirs(s.installation().control()).empty());
  EXPECT_EQ(s.InstalledCommit(), kNewBuild.commit);
  EXPECT_TRUE(s.RuntimeLockHeld());
}

TEST(UpdateScenarioTest, AFailureReceiptRollsBackToTheOldBuildWhichShowsTheNotice) {
  UpdateScenario s;
  s.Script({{"main", {"install"}}, {"new", {"fail"}}, {"old", {"ready"}}});
  ASSERT_TRUE(s.StartOld());
  const auto ready = s.WaitForLine("old ready ");
  ASSERT_TRUE(ready) << s.Log();
  EXPECT_EQ(UpdateScenario::Field(*ready, "restored"), "1");
  EXPECT_NE(UpdateScenario::Field(*ready, "notice").find("scripted start failure"), std::string::npos) << *ready;
  const auto done = s.WaitForLine("helper done ");
  ASSERT_TRUE(done) << s.Log();
  EXPECT_NE(UpdateScenario::Field(*done, "error").find("Desktop update child exited before startup confirmation"),
            std::string::npos)
      << *done;
  EXPECT_NE(s.Journal().find("\"phase\":\"recovered\""), std::string::npos) << s.Journal();
  EXPECT_EQ(s.InstalledCommit(), kOldBuild.commit);
  EXPECT_TRUE(s.RuntimeLockHeld());
}

TEST(UpdateScenarioTest, AnOldAppThatDiesWithoutItsReceiptIsStartedAgain) {
  UpdateScenario s;
  s.Script({{"main", {"install-crash", "ready"}}});
  ASSERT_TRUE(s.StartOld());
  const auto done = s.WaitForLine("helper done ");
  ASSERT_TRUE(done) << s.Log();
  EXPECT_EQ(UpdateScenario::Field(*done, "error"),
            "Desktop old app did not confirm successful resource shutdown and process exit");
  // The first start's page came up before the installation; the second is
  // the fallback relaunch.
  const auto ready = s.WaitForLine("main ready ", 2);
  ASSERT_TRUE(ready) << s.Log();
  EXPECT_EQ(UpdateScenario::Field(*ready, "restored"), "0");
  EXPECT_NE(UpdateScenario::Field(*ready, "notice").find("did not confirm successful resource shutdown"),
            std::string::npos)
      << *ready;
  EXPECT_NE(s.Journal().find("\"phase\":\"recovery_needed\""), std::string::npos) << s.Journal();
  EXPECT_EQ(s.InstalledCommit(), kOldBuild.commit);
}

TEST(UpdateScenarioTest, AFailedExitReceiptReachesTheHelperLogRedacted) {
  UpdateScenario s;
  const std::string folder = s.installation().apps();
  std::string text = "resource close failed in " + folder + "/cache ";
  while (text.size() < 5000) text += "\xC3\xA9t\xC3\xA9 ";
  s.Script({{"main", {"install-fail-exit", "ready"}}}, text);
  ASSERT_TRUE(s.StartOld());
  const auto done = s.WaitForLine("helper done ");
  ASSERT_TRUE(done) << s.Log();
  EXPECT_TRUE(UpdateScenario::Field(*done, "error")
                  .starts_with("Desktop old app did not confirm successful resource shutdown and process exit: "))
      << *done;
  ASSERT_TRUE(s.WaitForLine("main ready ", 2)) << s.Log();
  const std::vector<std::string> dirs = TransactionDirs(s.installation().control());
  ASSERT_EQ(dirs.size(), 1u);
  std::ifstream log(dirs[0] + "/helper.log");
  std::string diagnostic;
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("parent exit diagnostic: ")) diagnostic = line.substr(24);
  }
  ASSERT_FALSE(diagnostic.empty());
  EXPECT_LE(diagnostic.size(), 1024u);
  EXPECT_TRUE(utf8::Valid(diagnostic));
  EXPECT_NE(diagnostic.find("[update-location]/cache"), std::string::npos) << diagnostic;
  EXPECT_EQ(diagnostic.find(folder), std::string::npos);
}

TEST(UpdateScenarioTest, ApplyOnQuitReplacesTheBundleAndStartsNothing) {
  UpdateScenario s;
  s.Script({{"main", {"arm-on-quit"}}});
  ASSERT_TRUE(s.StartOld());
  const auto done = s.WaitForLine("helper done ");
  ASSERT_TRUE(done) << s.Log();
  EXPECT_EQ(UpdateScenario::Field(*done, "error"), "") << s.Log();
  EXPECT_EQ(s.InstalledCommit(), kNewBuild.commit);
  EXPECT_FALSE(fs::exists(s.installation().journal()));
  // The helper has returned, and with no relaunch it starts nothing.
  EXPECT_EQ(s.Log().find("new "), std::string::npos) << s.Log();
  EXPECT_FALSE(s.RuntimeLockHeld());
}

}  // namespace
}  // namespace brindlex::selfupdate
