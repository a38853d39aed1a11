// Opening the self-update machinery for an installed application, the
// manager that the bridge's "update_" operations drive, the command-line
// update of an idle installation and the update helper's run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/selfupdate/store.h"
#include "core/selfupdate/update_errors.h"
#include "core/selfupdate/update_records.h"

namespace brindlex::selfupdate {

// The recovery notice a relaunched application shows once.
struct RecoveryNotice {
  std::string error_summary;
  bool restored = false;
};

// The update manager of one running application. Thread-safe: the long
// actions run on the calling thread until their context ends, and CancelWork
// reaches them from another thread.
class Manager {
 public:
  virtual ~Manager() = default;

  // The most recently published status (a copy).
  virtual Status PublishedStatus() = 0;
  // The manager's new status is answered also beside a failure.
  virtual std::pair<Status, Error> Check(const Context& ctx) = 0;
  virtual std::pair<Status, Error> Preload(const Context& ctx) = 0;
  // Answers phase "restarting" on success.
  virtual std::pair<Status, Error> Install(const Context& ctx) = 0;
  // The front-end of that build has started.
  virtual Error Ready(std::string_view tag, std::string_view commit, std::string_view build_time) = 0;
  // The notice, cleared by the call.
  virtual RecoveryNotice TakeRecoveryNotice() = 0;
  // Marks the manager closing and cancels the running check, preload or
  // install.
  virtual void CancelWork() = 0;
  // A second call answers the first call's failure.
  virtual Error Shutdown() = 0;
  // Arms the helper to install a prepared update when the application quits.
  virtual Error ArmApplyOnQuit(const Context& ctx) = 0;
  virtual Error ExitReceipt(bool success, std::string_view error_summary) = 0;
  virtual Error StartupFailed(std::string_view error_summary) = 0;
};

// Opens the update manager of the application at app_path: the manager, or
// none, and the failure. An application whose bundle is not named "Brindlex
// Desktop.app" fails with the unavailable failure joined with "Desktop
// self-update requires its App bundle". The manager holds "runtime.lock"
// shared until Shutdown. A process started by the helper in a role
// (BRINDLEX_CLIENT_UPDATE_CHILD_ID and _ROLE) is admitted by the journal
// and leaves its started receipt.
std::pair<std::shared_ptr<Manager>, Error> Open(std::string_view app_path, std::string_view config_path,
                                                const Build& build, const Policy& policy);

// The command-line update of an idle installation (its result is answered
// also beside a failure): busy_running, busy_updating, current or updated,
// with VerifyApp under the policy as the verifier.
std::pair<ApplyIfIdleResult, Error> ApplyIfIdle(const Context& ctx, std::string_view app_path, const Build& build,
                                                const Policy& policy);
// The whole run of the update helper process (helper.h): parent is the
// installation directory, id the transaction, policy the trusted one.
Error RunHelper(const Context& ctx, std::string_view parent, std::string_view id, const Policy& policy);

}  // namespace brindlex::selfupdate
