// The command-line update of an idle installation: when no application of
// the installation runs and no update owns it, and the feed offers a newer
// build, one whole install transaction in this process. No application is
// started; the new bundle is only registered again with the system.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/selfupdate/store.h"
#include "core/selfupdate/transaction.h"
#include "core/selfupdate/update_records.h"

namespace brindlex::selfupdate {

using Verifier = decltype(Hooks::verify);

// ApplyIfIdle (updater.h) with the bundle verifier given.
std::pair<ApplyIfIdleResult, Error> applyIfIdleWithVerify(const Context& ctx, std::string_view app_path,
                                                          const Build& running, const Verifier& verifier,
                                                          const Policy& policy);

// The store of the installation and the installed bundle's identity by its
// build record, which must be the running build.
struct IdleInstallation {
  store installation;
  App installed;
};
Result<IdleInstallation> openIdleStore(std::string_view app_path, const Build& running, const Policy& policy);
Result<App> readIdleApp(const std::string& bundle, const Build& running, const Policy& policy);

// The lock taken exclusively without waiting; busy (no file, no failure)
// when another process holds it.
struct IdleLock {
  File file;
  bool busy = false;
};
Result<IdleLock> acquireExclusiveIdleLock(const store& s, std::string_view name);
bool isLockBusy(const Error& err);

// Prepares and replaces the bundle with the idle hooks.
std::pair<ApplyIfIdleResult, Error> replaceIdleBundle(const Context& ctx, const std::string& bundle,
                                                      const Build& current, const Verifier& verifier,
                                                      const Policy& policy, const Package& package);

// Touches the bundle and, for a bundle in an Applications folder, registers
// it again through the registrar tool (5 s); never fails.
void refreshMacOSBundleRegistration(const Context& ctx, const std::string& bundle);
void touchBundleRoot(const std::string& bundle);
// Whether the bundle lies directly in /Applications or in ~/Applications.
bool isApplicationsBundle(std::string_view bundle);

}  // namespace brindlex::selfupdate
