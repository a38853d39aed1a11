/*
 * Exercises process starts with real processes and the test's own environment. Small shell scripts
 * in a temporary directory stand in for the launcher, so its exit status, error output and hanging
 * can be chosen row by row. Environment variables and the launcher path belong to the whole
 * process, so the tests that change them reset them at the end and cannot share a process with
 * others running at the same time.
 */
#include "core/selfupdate/launch.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "build_settings/update_tools.h"
#include "core/selfupdate/internal/temp_dir.h"

namespace brindlex::selfupdate {
namespace {

using internal::TempDir;

// Compares the whole "NAME=value" entry, so a variable passed on with a changed value counts as
// missing.
bool Has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

TEST(UpdateEnvironmentTest, DropsTheUpdateVariablesAndForTheLauncherTheSessionOnes) {
  // BRINDLEX_CLIENT_UPDATE lacks the underscore that ends the filtered prefix and must survive in
  // both lists. The SSH and XPC names are dropped for the launcher only.
  const std::vector<std::pair<const char*, const char*>> set = {
      {"BRINDLEX_CLIENT_UPDATE_CHILD_ID", "abc"}, {"BRINDLEX_CLIENT_UPDATE_HELPER_PARENT", "/x"},
      {"BRINDLEX_CLIENT_UPDATE", "kept"},         {"BRINDLEX_DESKTOP_RELAUNCH_DIRECT", "1"},
      {"SSH_TTY", "/dev/pts/1"},                  {"XPC_SERVICE_NAME", "svc"},
  };
  for (const auto& [name, value] : set) ::setenv(name, value, 1);
  struct Case {
    const char* entry;
    bool direct;
    bool launcher;
  };
  // Both lists are copies taken while the variables are set, so they can be compared entry by
  // entry afterwards.
  const std::vector<std::string> direct = updateEnvironment();
  const std::vector<std::string> launcher = launchServicesEnvironment();
  for (const Case& c : std::vector<Case>{
           {"BRINDLEX_CLIENT_UPDATE_CHILD_ID=abc", false, false},
           {"BRINDLEX_CLIENT_UPDATE_HELPER_PARENT=/x", false, false},
           {"BRINDLEX_CLIENT_UPDATE=kept", true, true},
           {"BRINDLEX_DESKTOP_RELAUNCH_DIRECT=1", true, true},
           {"SSH_TTY=/dev/pts/1", true, false},
           {"XPC_SERVICE_NAME=svc", true, false},
       }) {
    EXPECT_EQ(Has(direct, c.entry), c.direct) << c.entry;
    EXPECT_EQ(Has(launcher, c.entry), c.launcher) << c.entry;
  }
  for (const auto& [name, value] : set) ::unsetenv(name);
}

TEST(LaunchServicesArgsTest, EnvironmentPairsOnlyInARoleAndArgsOnlyWithAConfiguration) {
  struct Case {
    const char* name;
    const char* id;
    const char* role;
    const char* config;
    std::vector<std::string> want;
  };
  // The blank in the path shows that the bundle stays a single argument; no shell splits it.
  const std::string app = "/Applications/Brindlex Desktop.app";
  for (const Case& c : std::vector<Case>{
           {"fallback relaunch", "", "", "", {"-n", "-a", app}},
           {"fallback with a configuration", "", "", "/c.toml", {"-n", "-a", app, "--args", "--config", "/c.toml"}},
           {"a start in a role",
            "abc",
            "new",
            "",
            {"-n", "-a", app, "--env", "BRINDLEX_CLIENT_UPDATE_CHILD_ID=abc", "--env",
             "BRINDLEX_CLIENT_UPDATE_CHILD_ROLE=new"}},
           {"a role with a configuration",
            "abc",
            "old",
            "/c.toml",
            {"-n", "-a", app, "--env", "BRINDLEX_CLIENT_UPDATE_CHILD_ID=abc", "--env",
             "BRINDLEX_CLIENT_UPDATE_CHILD_ROLE=old", "--args", "--config", "/c.toml"}},
       }) {
    EXPECT_EQ(buildLaunchServicesArgs(app, c.id, c.role, c.config), c.want) << c.name;
  }
}

TEST(ShouldLaunchViaLaunchServicesTest, OnlyApplicationsFoldersOutsideFixtureModeAndWithoutTheSwitch) {
  // HOME points into an empty directory for the test. The Applications folder below it is not
  // created, so the expected answer has to follow from the path alone.
  TempDir home;
  const char* saved = std::getenv("HOME");
  const std::string saved_home = saved == nullptr ? "" : saved;
  ::setenv("HOME", home.path().c_str(), 1);
  Policy fixture;
  // Any test root that is not empty turns fixture mode on; this directory need not exist.
  fixture.test_root = "/tmp/brindlex-acceptance/x";
  struct Case {
    const char* name;
    std::string bundle;
    const char* direct;  // BRINDLEX_DESKTOP_RELAUNCH_DIRECT, null for unset
    bool fixture_mode;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"/Applications", "/Applications/Brindlex Desktop.app", nullptr, false, true},
           {"the home Applications folder", home / "Applications/Brindlex Desktop.app", nullptr, false, true},
           {"another folder", "/opt/Brindlex Desktop.app", nullptr, false, false},
           {"fixture mode", "/Applications/Brindlex Desktop.app", nullptr, true, false},
           {"the switch", "/Applications/Brindlex Desktop.app", "1", false, false},
           {"the switch as true", "/Applications/Brindlex Desktop.app", "true", false, true},
           {"the switch as 01", "/Applications/Brindlex Desktop.app", "01", false, true},
           {"the switch with a blank", "/Applications/Brindlex Desktop.app", "1 ", false, true},
       }) {
    // The variable is set or removed for every row, so a value from the row before cannot decide
    // the next one.
    if (c.direct == nullptr) {
      ::unsetenv(kRelaunchDirectVariable);
    } else {
      ::setenv(kRelaunchDirectVariable, c.direct, 1);
    }
    EXPECT_EQ(shouldLaunchViaLaunchServices(c.bundle, c.fixture_mode ? fixture : Policy{}), c.want) << c.name;
  }
  ::unsetenv(kRelaunchDirectVariable);
  ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(LaunchViaLaunchServicesTest, TheLauncherFailureTexts) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string script;  // the fake launcher's body
    Duration budget;
    std::string want;
  };
  // With 30 s the launcher's own 10 s limit is the tighter one. The hanging row passes 300 ms, so
  // the caller's deadline ends the run first, and the joined cause appears as a second line,
  // "deadline exceeded". The other rows show that the reason is trimmed, and that white space
  // alone adds no trailing colon.
  for (const Case& c : std::vector<Case>{
           {"success", "exit 0", std::chrono::seconds(30), ""},
           {"a failure with a reason", "echo '  no such app ' >&2; exit 1", std::chrono::seconds(30),
            "launch Desktop via LaunchServices: exit status 1: no such app"},
           {"a failure with white space only", "printf ' \\n ' >&2; exit 3", std::chrono::seconds(30),
            "launch Desktop via LaunchServices: exit status 3"},
           {"a launcher that hangs is killed", "exec sleep 60", std::chrono::milliseconds(300),
            "launch Desktop via LaunchServices: signal: killed\ndeadline exceeded"},
       }) {
    const std::string path = dir / "open";
    // Removing the old script first means each row gets a new file instead of rewriting the one
    // the previous launcher ran from.
    std::filesystem::remove(path);
    dir.Write("open", "#!/bin/sh\n" + c.script + "\n");
    ::chmod(path.c_str(), 0755);
    setLauncherForTesting(path);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), c.budget);
    EXPECT_EQ(launchViaLaunchServices(ctx, "/Applications/Brindlex Desktop.app", "abc", "new", launch{}).text(),
              c.want)
        << c.name;
    cancel(Error());
  }
  // The build's own launcher is put back before the last check, which runs that real tool on a
  // bundle that does not exist.
  setLauncherForTesting(std::string(kOpenTool));
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the tool's wording open.
  EXPECT_EQ(launchViaLaunchServices(Context::Background(), "/nonexistent/Brindlex Desktop.app", "", "", launch{})
                .text()
                .rfind("launch Desktop via LaunchServices: exit status 1: open: ", 0),
            0u);
}

TEST(SpawnDetachedTest, AFailedExecIsTheStartsFailure) {
  // With no descriptors to place, the missing program makes the exec fail in the child after the
  // fork has succeeded. ErrNotExist can therefore only have come back through the report pipe.
  Result<pid_t> pid = spawnDetached(spawnRequest{.program = "/nonexistent/program", .args = {}, .env = {}, .fds = {}});
  ASSERT_FALSE(pid);
  EXPECT_TRUE(Is(pid.error(), ErrNotExist())) << pid.error().text();
}

}  // namespace
}  // namespace brindlex::selfupdate
