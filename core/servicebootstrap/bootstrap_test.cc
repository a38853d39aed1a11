/*
 * Checks that NewManager reports a missing home directory only when a default needs it, and pins
 * the exact JSON text of a Status.
 */
#include "core/servicebootstrap/bootstrap.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace brindlex::servicebootstrap {
namespace {

TEST(NewManagerTest, NeedsAHomeForTheDirectoriesThePolicyLeavesEmpty) {
  ::unsetenv("HOME");
  Result<std::shared_ptr<Manager>> manager = NewManager({});
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().text(), "resolve user home directory: $HOME is not defined");

  // system_apps_dir stays empty on purpose: its default is a fixed path, so these three are enough
  // to do without HOME.
  Policy complete;
  complete.state_dir = "/s";
  complete.user_apps_dir = "/u";
  complete.service_data_root = "/d";
  EXPECT_TRUE(NewManager(complete).has_value());
}

TEST(StatusTest, LeavesOutEmptyVersionPathAndSummary) {
  Status status = IdleStatus();
  json::Writer w;
  WriteJson(w, status);
  EXPECT_EQ(w.text(), R"({"phase":"idle","progress":0,"revision":0})");

  // With the three optional strings filled, they appear between progress and revision, in the
  // order StatusFields lists them.
  status.version = "1.2.0";
  status.install_path = "/Applications/Brindlex Service.app";
  status.error_summary = "s";
  status.revision = 4;
  json::Writer full;
  WriteJson(full, status);
  EXPECT_EQ(full.text(),
            R"({"phase":"idle","progress":0,"version":"1.2.0","install_path":"/Applications/Brindlex Service.app",)"
            R"("error_summary":"s","revision":4})");
}

}  // namespace
}  // namespace brindlex::servicebootstrap
