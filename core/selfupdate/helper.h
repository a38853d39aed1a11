// The update helper: a second process, started from a copy of the installed
// bundle, that replaces the bundle once the armed application has exited.
// The arming side (armHelper) and the helper's whole run (RunHelper in
// updater.h) with the checks of what it inherited, the wait for the old
// application, the fallback relaunch after an aborted exit and the
// replacement with its hooks.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/selfupdate/launch.h"
#include "core/selfupdate/store.h"
#include "core/selfupdate/transaction.h"

namespace brindlex::selfupdate {

inline constexpr std::string_view kLaunchRecord = "launch.json";
inline constexpr std::string_view kHelperLog = "helper.log";
inline constexpr const char* kHelperParentVariable = "BRINDLEX_CLIENT_UPDATE_HELPER_PARENT";
inline constexpr const char* kHelperIdVariable = "BRINDLEX_CLIENT_UPDATE_HELPER_ID";
// The helper's inherited descriptors.
inline constexpr int kInheritedIntentFd = 3;
inline constexpr int kInheritedExitPipeFd = 4;
inline constexpr int kInheritedStdoutFd = 5;
inline constexpr int kInheritedStderrFd = 6;

// Writes "launch.json", copies the helper, starts it detached and waits up
// to 2 s (or ctx's earlier end) for its ready receipt. Answers the write end
// of the exit pipe, which the caller keeps open until its process ends; on
// failure the helper is stopped and nothing is left open.
Result<File> armHelper(const Context& ctx, const Transaction& tx, const launch& record);

// Copies the installed bundle to "helper.app" in the transaction directory
// and proves the copy's executable is the journal's old one.
Error copyHelper(const Context& ctx, const Transaction& tx);
// The redacted tail (at most 4096 bytes, from a whole line) of the log in
// the transaction directory; none when it holds only white space.
Error helperExitSummary(const Transaction& tx, std::string_view log_name, std::string_view config_path);

Error verifyInherited(const Transaction& tx);
Error verifyHelperExecutable(const Transaction& tx);
Error verifyHelperPolicy(const Policy& launch_policy, const Policy& trusted);
bool SameTrustedBuild(const Policy& a, const Policy& b);

// Reads the exit receipt from the pipe until its end (at most 1025 bytes)
// within ctx: the diagnostic, and a failure unless the status byte was 1.
std::pair<std::string, Error> waitParentExitWithDiagnostic(const Context& ctx, int pipe_fd);
Error parentExitError(std::string_view diagnostic);

// Records an aborted exit and, unless no_relaunch, starts the old
// application again; a relaunch that cannot happen is only logged.
Error handleParentExitFailure(const Context& ctx, Transaction& tx, const Error& err, const launch& record);
Error relaunchOldAfterAbort(const Context& ctx, Transaction& tx, const launch& record);
Error launchFallbackApp(const Context& ctx, const std::string& bundle, const launch& record, const Policy& policy);
// Takes "runtime.lock" exclusively, polling until ctx ends.
Result<File> waitForRuntimeLock(const Context& ctx, const Transaction& tx);
// The replacement with the helper's hooks, once no application runs.
Error runReplacement(const Context& ctx, Transaction& tx, const launch& record);

}  // namespace brindlex::selfupdate
