/*
 * Checks which data paths ProtectDataPaths refuses, on a real folder tree under /tmp, and that
 * Open yields an error and no manager.
 */
#include "core/selfupdate/updater.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace brindlex::selfupdate {
namespace {

class ProtectDataPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the chosen name into it in place of the X's.
    char dir_template[] = "/tmp/selfupdate-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    root_ = dir_template;
    std::filesystem::create_directories(root_ + "/Apps/Brindlex Desktop.app/Contents");
    std::filesystem::create_directories(root_ + "/data");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
};

TEST_F(ProtectDataPathsTest, RefusesDataInsideTheBundleOrItsControlDirectory) {
  const std::string bundle = root_ + "/Apps/Brindlex Desktop.app";
  // Gives a path that reads as outside the bundle but resolves into its Contents.
  std::filesystem::create_directory_symlink(bundle + "/Contents", root_ + "/data/link");
  struct Case {
    const char* name;
    std::string data_path;
    bool conflict;
  };
  // A plain text prefix would get two rows wrong: "Brindlex Desktop.app2" begins like the bundle
  // but is a sibling, and "/../" leads out of it again.
  for (const Case& c : std::vector<Case>{
           {"outside", root_ + "/data/desktop.toml", false},
           {"empty entries are skipped", "", false},
           {"a sibling whose name starts like the bundle", root_ + "/Apps/Brindlex Desktop.app2/x", false},
           {"the bundle itself", bundle, true},
           {"inside the bundle, not yet existing", bundle + "/Contents/logs/new", true},
           {"inside in other letter case", root_ + "/APPS/brindlex desktop.APP/x.toml", true},
           {"inside through a symbolic link", root_ + "/data/link/desktop.toml", true},
           {"inside the control directory", root_ + "/Apps/.brindlex-desktop-update/desktop.toml", true},
           {"dot-dot out of the bundle", bundle + "/../elsewhere.toml", false},
       }) {
    // The empty entry in front shows that skipping it does not end the scan.
    Error err = ProtectDataPaths(bundle, {"", c.data_path});
    EXPECT_EQ(Is(err, ErrUnavailable()), c.conflict) << c.name << ": " << err.text();
    if (c.conflict) {
      EXPECT_EQ(err.text(),
                "Desktop self-update is unavailable for this installation\n"
                "Desktop update recovery area conflicts with selected configuration or logs")
          << c.name;
    }
  }
}

TEST(OpenTest, AnswersUnavailableWithoutAManager) {
  // The last path component is "brindlex", which takes the branch with the added reason; the text
  // is searched because the joined error holds both messages.
  auto [manager, err] = Open("/opt/brindlex", "", {}, {});
  EXPECT_EQ(manager, nullptr);
  EXPECT_TRUE(Is(err, ErrUnavailable()));
  EXPECT_NE(err.text().find("Desktop self-update requires its App bundle"), std::string::npos);
}

}  // namespace
}  // namespace brindlex::selfupdate
