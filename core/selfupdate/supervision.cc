/*
 * Starts an application, confirms that it came up, and stops it again, for two kinds of child. A
 * directly spawned child has a process id and a background thread that records its end in a shared
 * childEnd; one opened by the launcher has neither, and is judged by its receipts and by whether
 * the runtime lock is held. startChild makes either kind, confirmChild polls until the ready
 * receipt appears, confirmRunning repeats the liveness check, and stopChild ends the child. Code
 * that uses a child must look at launched_by_open before touching end, which is null for a
 * launcher child.
 */
#include "core/selfupdate/supervision.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/selfupdate/bundle_tree.h"
#include "core/selfupdate/receipts.h"
#include "core/selfupdate/store.h"

namespace brindlex::selfupdate {

namespace {

constexpr std::chrono::milliseconds kPollInterval{25};
constexpr std::chrono::seconds kConfirmBudget{20};

// The process-descriptor calls, which this C library declares without C
// linkage for C++.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdKill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

Error ChildExited() { return NewError("Desktop update child exited before startup confirmation"); }
Error NotStarted() { return NewError("Desktop update child was not started"); }
Error ForeignFailure() { return NewError("Desktop startup failure receipt has a foreign identity"); }

// Does not look at success: callers for which it matters test it themselves, and failure receipts
// are matched with the same function.
bool Matches(const receipt& r, const Transaction& tx, std::string_view role, const App& expected) {
  return r.id == tx.journal().id && r.role == role && r.build == expected.build;
}

// The receipt name in the transaction directory; a missing file fails with a
// failure matching ErrNotExist().
Error ReadReceipt(const Transaction& tx, const std::string& name, receipt& out) {
  return tx.installation().readJSON(tx.location(name), out);
}

// The end of a process as the wait reports it: none after exit status 0.
Error EndOf(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? Error() : NewError("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  // The wait is made without WUNTRACED or WCONTINUED, so a status that is not an exit means a
  // signal. SIGKILL is worded here, which keeps that text independent of strsignal.
  return NewError(std::string("signal: ") + (WTERMSIG(status) == SIGKILL ? "killed" : strsignal(WTERMSIG(status))));
}

// Sends SIGKILL to pid only when it still runs the executable (dev, ino): a
// process id that was given to another program is never signalled.
Error KillIfExecutable(pid_t pid, dev_t dev, ino_t ino) {
  // The descriptor is taken before the executable is checked. If the process ends after the check
  // and its id is reused, the signal fails with ESRCH instead of reaching the newcomer.
  const int fd = PidfdOpen(pid);
  // ESRCH means no process has this id, so there is nothing to kill and the call succeeds.
  if (fd < 0) return errno == ESRCH ? Error() : ErrnoFailure("pidfd_open", errno);
  struct stat st {};
  Error err;
  // stat follows the /proc link to the running file itself. A different file or a failed stat
  // sends no signal and is not reported as a failure.
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
    if (PidfdKill(fd) != 0 && errno != ESRCH) err = ErrnoFailure("kill", errno);
  }
  ::close(fd);
  return err;
}

}  // namespace

Error waitFor(const Context& ctx, const std::function<Result<bool>()>& condition) {
  for (;;) {
    Result<bool> done = condition();
    // The condition is asked before ctx is looked at, so a condition that already holds succeeds
    // even when ctx has ended.
    if (!done) return done.error();
    if (*done) return {};
    if (ctx.WaitFor(kPollInterval)) return ctx.Cause();
  }
}

bool childEnd::Done() {
  std::lock_guard<std::mutex> lock(mu);
  return done;
}

bool childEnd::Wait(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu);
  // done is tested before ctx, so an end already recorded is reported even if ctx has ended too.
  while (!done) {
    if (ctx.Done()) return false;
    // The watching thread's notification ends this wait early; the 25 ms limit is there to notice
    // the end of ctx, which does not signal cv.
    cv.wait_for(lock, kPollInterval);
  }
  return true;
}

childProcess::~childProcess() {
  // Neither kills nor waits for the process; the watching thread carries on with its own reference
  // to childEnd.
  if (pidfd >= 0) ::close(pidfd);
}

std::unique_ptr<childProcess> watchChild(pid_t pid, std::string role, App app) {
  auto child = std::make_unique<childProcess>();
  child->pid = pid;
  // May be -1 if the call fails; stopChild then signals by process id.
  child->pidfd = PidfdOpen(pid);  // before anyone can reap the process
  child->end = std::make_shared<childEnd>();
  child->role = std::move(role);
  child->app = std::move(app);
  // Holds copies of pid and of the shared end, never the childProcess, so the child object may be
  // destroyed while the detached thread still waits.
  std::thread([pid, end = child->end] {
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(end->mu);
    // Both results end up in err, so ran tells them apart: true if the process ended, false if the
    // wait itself failed.
    if (waited == pid) {
      end->err = EndOf(status);
      end->ran = true;
    } else {
      end->err = ErrnoFailure("wait", errno);
    }
    // Set under the same lock as err and ran, so whoever sees done under mu also sees their final
    // values.
    end->done = true;
    end->cv.notify_all();
  }).detach();
  return child;
}

std::pair<std::unique_ptr<childProcess>, Error> startChild(const Context& ctx, const std::string& bundle,
                                                           std::string_view id, std::string_view role, int out_fd,
                                                           int err_fd, const launch& record, const Policy& policy,
                                                           const App& expected) {
  const std::string executable = bundle + "/" + std::string(kExecutablePath);
  // Taken before the start, so the recorded identity is that of the file at this path at launch
  // time. If stat fails, both numbers stay 0.
  struct stat st {};
  (void)::stat(executable.c_str(), &st);
  std::unique_ptr<childProcess> child;
  if (shouldLaunchViaLaunchServices(bundle, policy)) {
    if (Error err = launchViaLaunchServices(ctx, bundle, id, role, record)) return {nullptr, err};
    // No process id comes back from the launcher, so nothing is watched: pid and pidfd stay -1 and
    // end stays null.
    child = std::make_unique<childProcess>();
    child->launched_by_open = true;
    child->role = std::string(role);
    child->app = expected;
  } else {
    spawnRequest request{.program = executable, .args = {}, .env = updateEnvironment(), .fds = {-1, out_fd, err_fd}};
    if (!record.config_path.empty()) request.args = {"--config", record.config_path};
    request.env.push_back(std::string(kChildIdVariable) + "=" + std::string(id));
    request.env.push_back(std::string(kChildRoleVariable) + "=" + std::string(role));
    Result<pid_t> pid = spawnDetached(request);
    if (!pid) return {nullptr, pid.error()};
    child = watchChild(*pid, std::string(role), expected);
  }
  child->exe_dev = st.st_dev;
  child->exe_ino = st.st_ino;
  return {std::move(child), Error()};
}

Error confirmChild(const Context& ctx, const Transaction& tx, const childProcess* child, std::string_view role,
                   const App& expected) {
  // Derived from ctx, so whichever ends first stops the wait: a caller's 200 ms limit cuts the 20
  // s short.
  auto [budget, cancel] = Context::WithTimeout(ctx, kConfirmBudget);
  Error err = waitFor(budget, [&]() -> Result<bool> {
    // Liveness is checked before the receipt, so a child that wrote its ready receipt and then
    // ended is still a failure.
    if (Error dead = childAlive(tx, child)) return Fail(childFailure(tx, role, dead, expected));
    receipt ready;
    if (Error read = ReadReceipt(tx, readyReceipt(role), ready)) {
      // Only a missing receipt keeps the polling going. A receipt that cannot be read, does not
      // match or lacks success ends the wait at once.
      if (Is(read, ErrNotExist())) return false;
      return Fail(read);
    }
    if (Matches(ready, tx, role, expected) && ready.success) return true;
    return Fail(NewError("Desktop new window startup receipt mismatch"));
  });
  cancel(Error());
  return err;
}

Error childAlive(const Transaction& tx, const childProcess* child) {
  if (child == nullptr) return NotStarted();
  if (child->launched_by_open) {
    if (Error err = readChildFailure(tx, child->role, child->app)) return err;
    // A free lock means an end only once the started receipt exists. Without the receipt the child
    // counts as alive, as it may not have reached the lock yet; with it, a held lock means alive
    // and a free one exited.
    if (hasChildStarted(tx, child->role, child->app) && !isRuntimeLockHeld(tx)) return ChildExited();
    return {};
  }
  if (!child->end->Done()) return {};
  std::lock_guard<std::mutex> lock(child->end->mu);
  // An end counts as a failure even with exit status 0. In that case err is none and the message
  // is the first text alone.
  return Join({ChildExited(), child->end->err});
}

Error confirmRunning(const Transaction& tx, const childProcess* child) {
  if (child == nullptr) return NotStarted();
  if (!child->launched_by_open) return childAlive(tx, child);
  if (Error err = readChildFailure(tx, child->role, child->app)) return err;
  // Stricter than childAlive: a free lock is a failure here even without a started receipt.
  return isRuntimeLockHeld(tx) ? Error() : ChildExited();
}

Error stopChild(const Context& ctx, const Transaction& tx, childProcess* child) {
  if (child == nullptr) return {};
  if (child->launched_by_open) return stopLaunchedChild(ctx, tx, child);
  if (child->end->Done()) return {};
  Error sent;
  if (child->pidfd >= 0) {
    // ESRCH is not a failure, because the process has already ended.
    if (PidfdKill(child->pidfd) != 0 && errno != ESRCH) {
      sent = ErrnoFailure("kill", errno);
    }
  } else if (::kill(child->pid, SIGKILL) != 0 && errno != ESRCH) {
    sent = ErrnoFailure("kill", errno);
  }
  // A failed signal does not skip the wait, since the process may end by itself; if it does, the
  // signal's failure is dropped.
  if (!child->end->Wait(ctx)) return Join({sent, ctx.Cause()});
  std::lock_guard<std::mutex> lock(child->end->mu);
  // An end by signal or with a nonzero status is what stopping aims at and counts as success. Only
  // a failed wait is reported, as the end is then not known.
  if (child->end->err && !child->end->ran) return Join({sent, child->end->err});
  return {};
}

Error stopLaunchedChild(const Context& ctx, const Transaction& tx, childProcess* child) {
  if (!isRuntimeLockHeld(tx)) return {};
  Error sent;
  // Without a usable process id nothing is signalled, and the call only waits for the lock to
  // become free.
  if (const pid_t pid = readChildPID(tx, child->role, child->app); pid > 0) {
    sent = KillIfExecutable(pid, child->exe_dev, child->exe_ino);
  }
  // The free lock stands for the child's end, so any other holder keeps this waiting until ctx
  // ends.
  Error waited = waitFor(ctx, [&]() -> Result<bool> { return !isRuntimeLockHeld(tx); });
  return Join({sent, waited});
}

Error readChildFailure(const Transaction& tx, std::string_view role, const App& expected) {
  receipt failure;
  // A missing receipt means no failure was reported. One with another identity is an error in
  // itself and is not skipped.
  if (Error err = ReadReceipt(tx, failureReceipt(role), failure)) return Is(err, ErrNotExist()) ? Error() : err;
  if (!Matches(failure, tx, role, expected)) return ForeignFailure();
  if (failure.error_summary.empty()) return NewError("Desktop update child reported startup failure");
  return NewError(failure.error_summary);
}

bool hasChildStarted(const Transaction& tx, std::string_view role, const App& expected) {
  receipt started;
  // A read failure of any kind counts as not started, so childAlive goes on treating the child as
  // alive.
  if (ReadReceipt(tx, startedReceipt(role), started)) return false;
  return Matches(started, tx, role, expected) && started.success;
}

pid_t readChildPID(const Transaction& tx, std::string_view role, const App& expected) {
  for (const std::string& name : {startedReceipt(role), readyReceipt(role), failureReceipt(role)}) {
    receipt r;
    if (ReadReceipt(tx, name, r) || !Matches(r, tx, role, expected)) continue;
    // Ids up to 1 and the reader's own are passed over, and the next receipt is tried. success is
    // not required, so a failure receipt can supply the id as well.
    if (r.pid > 1 && r.pid != ::getpid()) return static_cast<pid_t>(r.pid);
  }
  return 0;
}

Error childFailure(const Transaction& tx, std::string_view role, const Error& cause, const App& expected) {
  receipt failure;
  if (Error err = ReadReceipt(tx, failureReceipt(role), failure)) {
    // The cause always comes first and is never replaced; what the receipt adds is joined after
    // it.
    return Is(err, ErrNotExist()) ? cause : Join({cause, err});
  }
  if (!Matches(failure, tx, role, expected)) return Join({cause, ForeignFailure()});
  if (failure.error_summary.empty()) return cause;
  return Join({cause, NewError(failure.error_summary)});
}

bool isRuntimeLockHeld(const Transaction& tx) {
  Result<File> probe = tx.installation().lock(kRuntimeLock, /*exclusive=*/true);
  // Getting the lock proves that nobody held it; closing the file at once gives it back.
  if (probe) {
    (void)probe->Close();
    return false;
  }
  // Only a would-block refusal counts as held; any other failure of the probe reads as not held.
  return isWouldBlock(probe.error());
}

}  // namespace brindlex::selfupdate
