// The launcher stand-in (libexec/open) as the service bootstrap runs it.
#include <gtest/gtest.h>

#include <thread>

#include "core/servicebootstrap/package.h"
#include "tests/servicebootstrap/fixture.h"

namespace brindlex::servicebootstrap {
namespace {

using testing::TempDir;

// The argument is a raw plist fragment, key and value together, so an empty string leaves the
// executable key out altogether.
std::string InfoPlist(const std::string& executable_key) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>)" +
         executable_key + R"(<key>CFBundleIdentifier</key><string>com.brindlex.service</string></dict></plist>
)";
}

class LauncherTest : public ::testing::Test {
 protected:
  // Also called directly by RefusesWhatItCannotStart to rebuild the bundle, so it must be able to
  // run again over an existing, damaged one.
  void SetUp() override {
    tools_.open = BRINDLEX_OPEN_STANDIN;
    bundle_ = dir_ / "Brindlex Service.app";
    testing::WriteFile(bundle_ + "/Contents/Info.plist",
                       InfoPlist("<key>CFBundleExecutable</key><string>Brindlex</string>"));
    std::filesystem::create_directories(bundle_ + "/Contents/MacOS");
    // The script reports its arguments, its standard input and its session id, which is field 6 of
    // /proc/<pid>/stat. It writes to a temporary name and renames it, so WaitForLaunch never reads
    // a half-written report.
    testing::WriteScript(bundle_ + "/Contents/MacOS/Brindlex",
                         "echo \"args=$* stdin=$(readlink /proc/self/fd/0) sid=$(cut -d' ' -f6 /proc/$$/stat) "
                         "pid=$$\" > '" + (dir_ / "launched.tmp") + "'; mv '" + (dir_ / "launched.tmp") + "' '" +
                             (dir_ / "launched") + "'");
  }

  std::string WaitForLaunch() {
    // Polls for up to 500 times 10 ms, about 5 seconds. If nothing was launched the result is an
    // empty string, which fails the caller's comparison.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ / "launched"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return testing::ReadAll(dir_ / "launched");
  }

  TempDir dir_;
  Tools tools_ = DefaultTools();
  std::string bundle_;
};

TEST_F(LauncherTest, StartsTheBundleExecutableDetachedInItsOwnSession) {
  ASSERT_FALSE(defaultLaunchServiceApp(Context::Background(), bundle_, tools_));
  // The launcher returns without waiting for the program it started, so its success alone does not
  // prove that the program ran.
  const std::string launched = WaitForLaunch();
  EXPECT_TRUE(launched.starts_with("args= stdin=/dev/null sid=")) << launched;
  // A session leader's session id is its own process id; the program runs in
  // the session that the stand-in's child made, never in ours.
  EXPECT_EQ(launched.find("sid=" + std::to_string(::getsid(0)) + " "), std::string::npos) << launched;
}

TEST_F(LauncherTest, RefusesWhatItCannotStart) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string want_suffix;
  };
  // A missing key and a value that is a path get the same refusal, since the executable must be a
  // plain name inside Contents/MacOS. The last case passes the plist check and fails only when the
  // program is started.
  const std::vector<Case> cases = {
      {"no executable key", [&] { testing::WriteFile(bundle_ + "/Contents/Info.plist", InfoPlist("")); },
       "/Contents/Info.plist: no usable CFBundleExecutable"},
      {"a path as executable",
       [&] {
         testing::WriteFile(bundle_ + "/Contents/Info.plist",
                            InfoPlist("<key>CFBundleExecutable</key><string>../../x</string>"));
       },
       "/Contents/Info.plist: no usable CFBundleExecutable"},
      {"not executable", [&] { ::chmod((bundle_ + "/Contents/MacOS/Brindlex").c_str(), 0644); },
       "/Contents/MacOS/Brindlex: Permission denied"},
  };
  for (const Case& c : cases) {
    // Restores the plist and the script's 0755 mode, so each case carries its own damage only.
    SetUp();
    c.damage();
    // Root may execute any file with an execute bit; the "not executable"
    // case needs none to be set, which 0644 gives.
    const std::string text = defaultLaunchServiceApp(Context::Background(), bundle_, tools_).text();
    // The start and the end of the message are checked separately because the temporary bundle
    // path stands between them.
    EXPECT_TRUE(text.starts_with("launch Brindlex Service: exit status 1: open: ")) << c.name << ": " << text;
    EXPECT_TRUE(text.ends_with(c.want_suffix)) << c.name << ": " << text;
  }
}

}  // namespace
}  // namespace brindlex::servicebootstrap
