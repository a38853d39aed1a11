/*
 * Checks the manager's decisions that need no network: starts that end before a run, and
 * dismissals that can or cannot be saved. Each test keeps its folders and state in a temporary
 * directory and follows the phase and revision of the statuses.
 */
#include "core/servicebootstrap/manager.h"

#include <gtest/gtest.h>

#include "core/servicebootstrap/detection.h"
#include "core/servicebootstrap/internal/test_support.h"

namespace brindlex::servicebootstrap {
namespace {

using testing::TempDir;

// The feed is a loopback address that these tests do not get as far as fetching. The folders are
// named but not created.
Policy PolicyIn(const TempDir& dir) {
  Policy policy;
  policy.feed = "https://127.0.0.1:9/service/latest.json";
  policy.system_apps_dir = dir / "system";
  policy.user_apps_dir = dir / "user";
  policy.state_dir = dir / "state";
  policy.service_data_root = dir / "data";
  return policy;
}

// EXPECT is used because ASSERT cannot return from a function with a result.
std::shared_ptr<Manager> Make(const Policy& policy) {
  Result<std::shared_ptr<Manager>> manager = NewManagerWith(nullptr, policy, DefaultTools());
  EXPECT_TRUE(manager.has_value());
  return manager ? *manager : nullptr;
}

TEST(ManagerTest, StartsThatDecideNotToRun) {
  TempDir dir;
  Policy policy = PolicyIn(dir);
  auto manager = Make(policy);
  EXPECT_EQ(manager->CurrentStatus().phase, "idle");
  EXPECT_EQ(manager->CurrentStatus().revision, 0u);

  // An Error is false on success. This writes the completed mark that the start without retry then
  // reads.
  ASSERT_FALSE(savePersistedState(*ResolvePaths(policy), false, true));
  Status completed = manager->Start(Context::Background(), false);
  EXPECT_EQ(completed.phase, "skipped");
  EXPECT_EQ(completed.revision, 1u);

  // The first manager holds its own copy of the policy and keeps its feed; the new one has none,
  // so even a retry is skipped.
  policy.feed.clear();
  auto unconfigured = Make(policy);
  EXPECT_EQ(unconfigured->Start(Context::Background(), true).phase, "skipped") << "no index location";

  testing::MakeServiceBundle(dir / "system/Brindlex Service.app");
  // Detection comes before the saved state, and this is the first manager's second status, hence
  // revision 2.
  Status installed = manager->Start(Context::Background(), true);
  EXPECT_EQ(installed.phase, "already_installed");
  EXPECT_EQ(installed.install_path, dir / "system/Brindlex Service.app");
  EXPECT_EQ(installed.revision, 2u);
}

TEST(ManagerTest, DismissalThatCannotBeRecordedIsAFailure) {
  TempDir dir;
  Policy policy = PolicyIn(dir);
  // A regular file in place of the parent directory makes creating the state folder fail even for
  // root, which permission bits would not.
  testing::WriteFile(dir / "file");
  policy.state_dir = dir / "file/state";
  auto manager = Make(policy);
  Status dismissed = manager->Dismiss();
  EXPECT_EQ(dismissed.phase, "failed");
  EXPECT_TRUE(dismissed.error_summary.starts_with("install Brindlex Service failed: create Service bootstrap state "
                                                  "directory: "))
      << dismissed.error_summary;
  EXPECT_EQ(dismissed.revision, 1u);

  // With a usable state folder the dismissal is saved, and the following start reads it back from
  // there.
  auto recorded = Make(PolicyIn(dir));
  EXPECT_EQ(recorded->Dismiss().phase, "skipped");
  EXPECT_EQ(recorded->Start(Context::Background(), false).phase, "skipped");
}

}  // namespace
}  // namespace brindlex::servicebootstrap
