// The helper's watch over an application it started in a role ("new" after
// an installation, "old" after a rollback): the start, directly or through
// the launcher; the start-up confirmation through the application's receipts;
// whether it still runs; and its stop. Also the 25 ms poll every wait of the
// helper protocol uses.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/selfupdate/launch.h"
#include "core/selfupdate/transaction.h"
#include "core/selfupdate/update_records.h"

namespace brindlex::selfupdate {

// Evaluates condition at once and then every 25 ms until it answers done
// (success) or a failure, or ctx ends (its cause).
Error waitFor(const Context& ctx, const std::function<Result<bool>()>& condition);

// The end of a started process, set once by the task that waits for it.
struct childEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  Error err;          // guarded by mu; none after an exit with status 0
  bool ran = false;   // guarded by mu; the process ran and ended (exit or signal)

  bool Done();
  // Waits for the end or for ctx; true at the end.
  bool Wait(const Context& ctx);
};

// One started application, or the helper process on the arming side.
struct childProcess {
  pid_t pid = -1;                   // none through the launcher
  int pidfd = -1;                   // signals reach exactly the started process
  std::shared_ptr<childEnd> end;    // none through the launcher
  bool launched_by_open = false;
  std::string role;                 // empty for the helper process
  App app;                          // empty for the helper process
  dev_t exe_dev = 0;                // the executable the application runs,
  ino_t exe_ino = 0;                // to recognise its process id in a receipt

  childProcess() = default;
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;
  ~childProcess();
};

// Watches a started process: one background task waits for it (exactly once).
std::unique_ptr<childProcess> watchChild(pid_t pid, std::string role, App app);

// Starts the bundle's application in the role, through the launcher when
// shouldLaunchViaLaunchServices holds, else directly with out_fd and err_fd
// as its standard output and error.
std::pair<std::unique_ptr<childProcess>, Error> startChild(const Context& ctx, const std::string& bundle,
                                                           std::string_view id, std::string_view role, int out_fd,
                                                           int err_fd, const launch& record, const Policy& policy,
                                                           const App& expected);
// Waits up to 20 s for the role's matching ready receipt while the child
// lives.
Error confirmChild(const Context& ctx, const Transaction& tx, const childProcess* child, std::string_view role,
                   const App& expected);
Error childAlive(const Transaction& tx, const childProcess* child);
// Whether the child still runs when the transaction is about to commit.
Error confirmRunning(const Transaction& tx, const childProcess* child);
// Kills the child and waits for its end within ctx.
Error stopChild(const Context& ctx, const Transaction& tx, childProcess* child);
Error stopLaunchedChild(const Context& ctx, const Transaction& tx, childProcess* child);

// What the role's receipts say, each matched against the transaction id, the
// role and the expected build.
Error readChildFailure(const Transaction& tx, std::string_view role, const App& expected);
bool hasChildStarted(const Transaction& tx, std::string_view role, const App& expected);
pid_t readChildPID(const Transaction& tx, std::string_view role, const App& expected);
Error childFailure(const Transaction& tx, std::string_view role, const Error& cause, const App& expected);

// Whether some application of the installation holds "runtime.lock": probed
// by taking it exclusively for an instant.
bool isRuntimeLockHeld(const Transaction& tx);

}  // namespace brindlex::selfupdate
