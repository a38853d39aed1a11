// How self-update starts processes: the environment it hands on, detached
// starts with exactly the descriptors named, the choice between a direct
// start and the launcher for a bundle in an Applications folder, the launcher
// run itself, and the helper's closing of what it inherited.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/selfupdate/update_records.h"

namespace brindlex::selfupdate {

// The arming application's instruction to the helper ("launch.json").
struct launch {
  Policy policy;  // compared with the helper's trusted policy, never used
  std::string config_path;
  bool no_relaunch = false;  // left out when false
};
Error DecodeJson(const json::Value& v, launch& out);
void WriteJson(json::Writer& w, const launch& l);

inline constexpr const char* kRelaunchDirectVariable = "BRINDLEX_DESKTOP_RELAUNCH_DIRECT";

// This process's environment without every entry whose name begins with
// "BRINDLEX_CLIENT_UPDATE_" (an entry without "=" is judged whole).
std::vector<std::string> updateEnvironment();
// updateEnvironment without SSH_TTY, SSH_CLIENT, SSH_CONNECTION and
// XPC_SERVICE_NAME: what the launcher receives.
std::vector<std::string> launchServicesEnvironment();
// Whether an application is opened through the launcher: never in fixture
// mode or with BRINDLEX_DESKTOP_RELAUNCH_DIRECT exactly "1"; otherwise when
// the bundle lies directly in an Applications folder.
bool shouldLaunchViaLaunchServices(std::string_view bundle, const Policy& policy);
// "-n", "-a", bundle; the child id and role as "--env" pairs when an id is
// given; "--args", "--config", config_path when that is not empty.
std::vector<std::string> buildLaunchServicesArgs(std::string_view bundle, std::string_view id, std::string_view role,
                                                 std::string_view config_path);
// Runs the launcher (a build setting) on the bundle within 10 s of ctx and
// waits for it, not for the application.
Error launchViaLaunchServices(const Context& ctx, std::string_view bundle, std::string_view id, std::string_view role,
                              const launch& record);

// A process to start as the leader of a new session (detachProcess). fds
// lists the descriptors it gets, in order 0, 1, 2...: each a descriptor of
// this process, or -1 for the null device; it inherits nothing else.
struct spawnRequest {
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;
  std::vector<int> fds;
};
// The started process id; a failed exec is reported as the start's failure.
Result<pid_t> spawnDetached(const spawnRequest& request);

// Marks descriptors 3 to 6 close-on-exec, in order; the first failure ends.
Error closeHelperDescriptorsOnExec();

// The launcher the relaunch runs; tests point it at a misbehaving fake.
void setLauncherForTesting(std::string path);

}  // namespace brindlex::selfupdate
