/*
 * Replaces an installed bundle from a second process, covering both the side that starts it and
 * the process itself. The arming side writes a launch record, copies the bundle, starts the copy
 * with a fixed set of descriptors and waits for its ready receipt. The helper proves what it
 * inherited, writes that receipt and waits on the exit pipe, whose status byte decides between the
 * replacement and a relaunch of the old bundle. Both sides share the transaction directory, its
 * journal and the lock files. An Error tests true on failure, so returning an empty one means
 * success.
 */
#include "core/selfupdate/helper.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/strings.h"
#include "core/selfupdate/apply_if_idle.h"
#include "core/selfupdate/bundle_tree.h"
#include "core/selfupdate/receipts.h"
#include "core/selfupdate/supervision.h"
#include "core/selfupdate/update_errors.h"
#include "core/selfupdate/updater.h"
#include "core/selfupdate/verify.h"

namespace brindlex::selfupdate {

namespace {

// The budgets apply in turn: arming allows 2 s for the receipt, the helper then allows the
// application 10 s to exit, and after that waits for the runtime lock, up to 10 s before a
// replacement or 3 s before a fallback relaunch.
constexpr std::chrono::seconds kHelperReadyBudget{2};
constexpr std::chrono::seconds kHelperStopBudget{1};
constexpr std::chrono::seconds kParentExitBudget{10};
constexpr std::chrono::seconds kFallbackLockBudget{3};
constexpr std::chrono::seconds kReplacementLockBudget{10};
constexpr size_t kMaxLogTailBytes = 4096;
constexpr size_t kMaxExitReceiptBytes = 1 + kMaxExitDiagnosticBytes;
constexpr int kMaxCopyDepth = 64;

// An empty left side adds no slash: "" and "Contents" give "Contents". That keeps the paths under
// the copied root relative.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() || a == ".") return std::string(b);
  return std::string(a) + "/" + std::string(b);
}

Error copyHelperFile(const Context& ctx, const Transaction& tx, const std::string& source, const std::string& target,
                     mode_t mode) {
  // O_NOFOLLOW makes the open fail if the file became a symbolic link after copyHelperEntry's
  // lstat.
  File in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return ErrnoFailure("open", errno, source);
  Result<File> out = tx.installation().openFile(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (!out) return Join({out.error(), in.Close()});
  auto copy = [&]() -> Error {
    char buffer[65536];
    for (;;) {
      if (ctx.Done()) return ctx.Cause();
      const ssize_t n = ::read(in.fd(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoFailure("read", errno, source);
      if (n == 0) break;
      // write may take fewer bytes than asked: if 40,000 of 65,536 go out, done is 40,000 and the
      // next round sends the remaining 25,536.
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out->fd(), buffer + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return ErrnoFailure("write", errno, target);
        done += w;
      }
    }
    return ::fsync(out->fd()) == 0 ? Error() : ErrnoFailure("sync", errno, target);
  };
  Error err = copy();
  // Both files are closed whatever the copy's outcome. A failed close of the target counts as a
  // failed copy, since a write error can surface that late.
  return Join({err, out->Close(), in.Close()});
}

Error copyHelperEntry(const Context& ctx, const Transaction& tx, const std::string& source_root,
                      const std::string& relative, int depth);

// The entries of a directory of the source, in lexical order.
Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(ErrnoFailure("open", errno, dir));
  std::vector<std::string> names;
  // readdir answers null both at the end and on failure, and only errno tells them apart. It is
  // cleared before the loop and saved before closedir can overwrite it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return Fail(ErrnoFailure("read directory", read_errno, dir));
  std::sort(names.begin(), names.end());
  return names;
}

Error copyHelperTree(const Context& ctx, const Transaction& tx, const std::string& source_root,
                     const std::string& relative, int depth) {
  // The root has depth 0 and each level adds one, so directories at depth 64 are still listed and
  // one at 65 fails. This bounds the mutual recursion with copyHelperEntry.
  if (depth > kMaxCopyDepth) return NewError("Desktop app has an entry outside Contents");
  Result<std::vector<std::string>> names = SortedNames(JoinPath(source_root, relative));
  if (!names) return names.error();
  for (const std::string& name : *names) {
    if (Error err = copyHelperEntry(ctx, tx, source_root, JoinPath(relative, name), depth + 1)) return err;
  }
  return {};
}

Error copyHelperEntry(const Context& ctx, const Transaction& tx, const std::string& source_root,
                      const std::string& relative, int depth) {
  if (!validBundlePath(relative)) return NewError("Desktop app has an entry outside Contents");
  const std::string source = source_root + "/" + relative;
  const std::string target = tx.helperApp() + "/" + relative;
  // lstat does not follow links, so a symbolic link counts as neither directory nor regular file
  // and is refused below.
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return ErrnoFailure("lstat", errno, source);
  if (S_ISDIR(st.st_mode)) {
    if (Error err = tx.installation().ensureDirectory(target)) return err;
    return copyHelperTree(ctx, tx, source_root, relative, depth);
  }
  if (!S_ISREG(st.st_mode) || !singleLink(st)) return NewError("Desktop app has a non-regular or hardlinked file");
  // Only the owner's execute bit survives, and group and others get nothing: 0755 becomes 0700,
  // 0644 becomes 0600.
  return copyHelperFile(ctx, tx, source, target, (st.st_mode & S_IXUSR) ? 0700 : 0600);
}

// One outcome of the exit pipe's reader, handed over once.
struct exitOutcome {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;  // guarded by mu
  std::string diagnostic;
  Error verdict;
};

Error RuntimeLockFailure(Transaction& tx, const Error& err) { return tx.failure(err); }

}  // namespace

Error copyHelper(const Context& ctx, const Transaction& tx) {
  const std::string source = tx.absolute(kBundleName);
  if (Error err = verifyTree(source)) return err;
  Result<bool> exists = existsBeneath(tx.installation().root(), tx.helperApp());
  if (!exists) return exists.error();
  // An existing copy is refused, not merged into, so leftover files cannot mix with the new tree.
  if (*exists) return ErrnoFailure("mkdir", EEXIST, tx.helperApp());
  if (Error err = tx.installation().ensureDirectory(tx.helperApp())) return err;
  if (Error err = copyHelperTree(ctx, tx, source, "", 0)) return err;
  if (Error err = verifyTree(tx.absolute(tx.helperApp()))) return err;
  Result<std::string> digest = fileSHA(tx.absolute(tx.helperExecutable()));
  if (!digest) return digest.error();
  // Ties the copy to the executable recorded in the journal; verifyHelperExecutable repeats the
  // comparison from inside the started helper.
  if (*digest != tx.journal().old_app.executable_sha256) {
    return NewError("Desktop update helper differs from the verified running executable");
  }
  return {};
}

Error helperExitSummary(const Transaction& tx, std::string_view log_name, std::string_view config_path) {
  Result<File> log = tx.installation().openFile(tx.location(log_name), O_RDONLY | O_CLOEXEC, 0600);
  if (!log) return WithCause("open Desktop update helper log: " + log.error().text(), log.error());
  auto tail = [&]() -> Result<std::string> {
    struct stat st {};
    if (::fstat(log->fd(), &st) != 0) return Fail(ErrnoFailure("stat", errno, std::string(kHelperLog)));
    const size_t size = static_cast<size_t>(st.st_size);
    // For a log of 5,000 bytes, from is 904 and the last 4,096 are read. What is appended after
    // the fstat is left out, and a file that shrank ends the loop early with the shorter text.
    const size_t from = size > kMaxLogTailBytes ? size - kMaxLogTailBytes : 0;
    std::string text(size - from, '\0');
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::pread(log->fd(), text.data() + got, text.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(ErrnoFailure("read", errno, std::string(kHelperLog)));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    // A tail that starts inside the file probably starts inside a line, so everything up to the
    // first newline is dropped. With no newline at all nothing is left, and the summary stays
    // empty.
    if (from > 0) {
      const size_t line_end = text.find('\n');
      text = line_end == std::string::npos ? std::string() : text.substr(line_end + 1);
    }
    return std::string(TrimAsciiSpace(text));
  };
  Result<std::string> text = tail();
  Error summary;
  if (text && !text->empty()) {
    summary = Private(NewError("helper.log: " + *text),
                      {std::string(config_path), tx.journal().package.url, tx.policy().fallback_feed, tx.policy().feed,
                       tx.installation().parent()});
  }
  return Join({summary, text ? Error() : text.error(), log->Close()});
}

Result<File> armHelper(const Context& ctx, const Transaction& tx, const launch& record) {
  const store& s = tx.installation();
  // The record must be on disk before the helper starts, because RunHelper reads it before it
  // writes its receipt.
  if (Error err = s.writeJSON(tx.location(kLaunchRecord), record)) return Fail(err);
  if (Error err = copyHelper(ctx, tx)) return Fail(err);
  Result<File> log = s.openFile(tx.location(kHelperLog), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!log) return Fail(log.error());
  int fds[2];
  // Neither end survives an exec by itself; the helper gets the read end only through fds. It must
  // not hold the write end too, or it would never see the pipe's end when the application goes
  // away.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Join({ErrnoFailure("pipe", errno), log->Close()}));
  File read_end(fds[0]);
  File write_end(fds[1]);
  // The position in fds is the descriptor number in the helper: 1 and 2 are its log, 3 the intent
  // lock, 4 the exit pipe, 5 and 6 this process's own stdout and stderr, kept for the application
  // started later. The order must match the kInherited constants.
  spawnRequest request{.program = tx.absolute(tx.helperExecutable()),
                       .args = {},
                       .env = updateEnvironment(),
                       .fds = {-1, log->fd(), log->fd(), tx.intent_fd(), read_end.fd(), 1, 2}};
  if (!record.config_path.empty()) request.args = {"--config", record.config_path};
  request.env.push_back(std::string(kHelperParentVariable) + "=" + s.parent());
  request.env.push_back(std::string(kHelperIdVariable) + "=" + tx.journal().id);
  Result<pid_t> started = spawnDetached(request);
  // A failed close is held back until the wait is over, because by then a started helper has to be
  // stopped as well.
  Error closed = Join({log->Close(), read_end.Close()});
  if (!started) return Fail(Join({started.error(), closed, write_end.Close()}));

  std::unique_ptr<childProcess> helper = watchChild(*started, "", App{});
  auto [budget, cancel] = Context::WithTimeout(ctx, kHelperReadyBudget);
  // Polls for the receipt, looking first whether the helper has ended so that an early exit is
  // reported with its log at once instead of after the 2 s. A receipt not yet written, or one with
  // another id, means keep waiting; any other read failure ends the wait.
  Error waited = waitFor(budget, [&]() -> Result<bool> {
    if (helper->end->Done()) {
      Error end;
      {
        std::lock_guard<std::mutex> lock(helper->end->mu);
        end = helper->end->err;
      }
      return Fail(Join({NewError("Desktop update helper exited before arming"), end,
                        helperExitSummary(tx, kHelperLog, record.config_path)}));
    }
    receipt ready;
    if (Error err = s.readJSON(tx.location(kHelperReadyReceipt), ready)) {
      if (Is(err, ErrNotExist())) return false;
      return Fail(err);
    }
    return ready.id == tx.journal().id && ready.success;
  });
  cancel(Error());
  if (Error err = Join({waited, closed})) {
    // The stop gets a fresh context, since ctx may be the very thing that ended the wait.
    auto [stop_ctx, stop_cancel] = Context::WithTimeout(Context::Background(), kHelperStopBudget);
    Error stopped = stopChild(stop_ctx, tx, helper.get());
    stop_cancel(Error());
    return Fail(Join({err, stopped, write_end.Close()}));
  }
  return write_end;
}

Error verifyInherited(const Transaction& tx) {
  struct stat inherited {};
  if (::fstat(tx.intent_fd(), &inherited) != 0) return ErrnoFailure("stat inherited Desktop update intent", errno);
  Result<File> lock = tx.installation().openFile(std::string(kControlDirectory) + "/" + std::string(kIntentLock),
                                                 O_RDWR | O_CLOEXEC, 0600);
  if (!lock) return lock.error();
  struct stat named {};
  Error stat_err = ::fstat(lock->fd(), &named) == 0 ? Error() : ErrnoFailure("stat", errno, std::string(kIntentLock));
  if (Error err = Join({stat_err, lock->Close()})) return err;
  // Device and inode together identify a file, so equal pairs prove that the inherited descriptor
  // refers to the file now found under the lock's name.
  if (inherited.st_dev != named.st_dev || inherited.st_ino != named.st_ino) {
    return NewError("Desktop helper inherited an unrelated lock");
  }
  return {};
}

Error verifyHelperExecutable(const Transaction& tx) {
  char buffer[4096];
  // readlink writes no terminating zero, so the string is built from n. A path cut at 4,095 bytes,
  // or one Linux marks as deleted, does not equal the expected path and fails below.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) return ErrnoFailure("readlink", errno, "/proc/self/exe");
  const std::string running(buffer, static_cast<size_t>(n));
  if (running != tx.absolute(tx.helperExecutable())) {
    return NewError("Desktop helper is outside its verified transaction directory");
  }
  Result<std::string> digest = fileSHA(running);
  if (!digest) return digest.error();
  if (*digest != tx.journal().old_app.executable_sha256) return NewError("Desktop helper executable identity mismatch");
  return {};
}

bool SameTrustedBuild(const Policy& a, const Policy& b) {
  return a.feed == b.feed && a.team == b.team && a.arch == b.arch;
}

// The launch record was written by the arming process, so its policy is compared with the one this
// process was given. bucket and early_access take no part, as they do not identify the build.
Error verifyHelperPolicy(const Policy& launch_policy, const Policy& trusted) {
  if (!SameTrustedBuild(launch_policy, trusted) || launch_policy.test_root != trusted.test_root) {
    return NewError("Desktop helper policy differs from its trusted build and profile");
  }
  return {};
}

Error parentExitError(std::string_view diagnostic) {
  const std::string sentence = "Desktop old app did not confirm successful resource shutdown and process exit";
  if (diagnostic.empty()) return NewError(sentence);
  return NewError(sentence + ": " + std::string(diagnostic));
}

// A detached thread does the blocking read while this one watches ctx. The outcome is shared
// between them, so when ctx ends first the reader can finish later without touching a dead stack
// frame.
std::pair<std::string, Error> waitParentExitWithDiagnostic(const Context& ctx, int pipe_fd) {
  struct stat st {};
  if (::fstat(pipe_fd, &st) != 0) return {"", ErrnoFailure("stat Desktop old-process exit pipe", errno)};
  if (!S_ISFIFO(st.st_mode)) return {"", NewError("Desktop helper inherited no parent-exit pipe")};
  // The reader owns a copy of the descriptor, so it may outlive this wait.
  const int own = ::fcntl(pipe_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return {"", ErrnoFailure("dup Desktop old-process exit pipe", errno)};
  auto outcome = std::make_shared<exitOutcome>();
  std::thread([own, outcome] {
    std::string bytes;
    Error read_err;
    char buffer[kMaxExitReceiptBytes];
    // Reads until the write end closes, not just until the first bytes, so the receipt is judged
    // only once the sender has let go of the pipe or the limit is reached.
    while (bytes.size() < kMaxExitReceiptBytes) {
      const ssize_t n = ::read(own, buffer, kMaxExitReceiptBytes - bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_err = ErrnoFailure("read Desktop old-process exit pipe", errno);
        break;
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(own);
    std::string diagnostic = bytes.size() > 1 ? sanitizeExitDiagnostic(std::string_view(bytes).substr(1)) : "";
    Error verdict;
    // Only a first byte of 1 counts as a clean exit. An application that dies without writing
    // leaves no bytes and fails here; a byte 0 followed by "disk full" fails with that text
    // appended. With a byte of 1 a diagnostic is still returned, but the verdict stays empty.
    if (read_err || bytes.empty() || bytes[0] != '\x01') verdict = Join({parentExitError(diagnostic), read_err});
    std::lock_guard<std::mutex> lock(outcome->mu);
    outcome->diagnostic = std::move(diagnostic);
    outcome->verdict = std::move(verdict);
    outcome->ready = true;
    outcome->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(outcome->mu);
  while (!outcome->ready) {
    if (ctx.Done()) return {"", ctx.Cause()};
    // The end of ctx does not signal cv, so the wait wakes every 25 ms to look at it.
    outcome->cv.wait_for(lock, std::chrono::milliseconds(25));
  }
  return {outcome->diagnostic, outcome->verdict};
}

Result<File> waitForRuntimeLock(const Context& ctx, const Transaction& tx) {
  File held;
  // Only a busy lock is worth another try; any other failure ends the wait at once.
  Error err = waitFor(ctx, [&]() -> Result<bool> {
    Result<File> lock = tx.installation().lock(kRuntimeLock, /*exclusive=*/true);
    if (lock) {
      held = std::move(*lock);
      return true;
    }
    if (isLockBusy(lock.error())) return false;
    return Fail(lock.error());
  });
  if (err) return Fail(err);
  return held;
}

Error launchFallbackApp(const Context& ctx, const std::string& bundle, const launch& record, const Policy& policy) {
  if (shouldLaunchViaLaunchServices(bundle, policy)) return launchViaLaunchServices(ctx, bundle, "", "", record);
  // The application gets descriptors 5 and 6 as its stdout and stderr, the ones the arming process
  // handed over, so its output does not go to the helper's log.
  spawnRequest request{.program = bundle + "/" + std::string(kExecutablePath),
                       .args = {},
                       .env = updateEnvironment(),
                       .fds = {-1, kInheritedStdoutFd, kInheritedStderrFd}};
  if (!record.config_path.empty()) request.args = {"--config", record.config_path};
  Result<pid_t> started = spawnDetached(request);
  ::close(kInheritedStdoutFd);
  ::close(kInheritedStderrFd);
  return started ? Error() : started.error();
}

Error relaunchOldAfterAbort(const Context& ctx, Transaction& tx, const launch& record) {
  // Getting the lock shows that no other process still holds it. If it stays busy for 3 s, the old
  // application is not started a second time.
  auto [budget, cancel] = Context::WithTimeout(ctx, kFallbackLockBudget);
  Result<File> runtime = waitForRuntimeLock(budget, tx);
  cancel(Error());
  if (!runtime) return runtime.error();
  // The installed executable's own digest, as the running application's
  // identity is taken: the build record carries none.
  const std::string bundle = tx.absolute(kBundleName);
  Result<App> installed = readAppRecord(bundle);
  Result<std::string> digest = installed ? fileSHA(bundle + "/" + std::string(kExecutablePath))
                                         : Result<std::string>(Fail(installed.error()));
  // The lock is released before the launch, and tx is closed further down for the same reason: the
  // new process should not meet locks still held here.
  Error closed = runtime->Close();
  if (Error err = Join({installed ? (digest ? Error() : digest.error()) : installed.error(), closed})) return err;
  installed->executable_sha256 = *digest;
  // The bundle must still be the one the journal recorded; one changed in the meantime is not
  // started.
  if (!sameApp(*installed, tx.journal().old_app)) return NewError("installed app changed before fallback relaunch");
  if (Error err = tx.Close()) return err;
  return launchFallbackApp(ctx, bundle, record, tx.policy());
}

Error handleParentExitFailure(const Context& ctx, Transaction& tx, const Error& err, const launch& record) {
  // The failure goes to the transaction first, because a successful relaunch closes tx. The result
  // stays this failure even when the old application is running again.
  Error result = tx.failure(err);
  if (record.no_relaunch) return result;
  if (Error skipped = relaunchOldAfterAbort(ctx, tx, record)) {
    const std::string text = Private(skipped, {tx.installation().parent(), record.config_path}).text();
    std::fprintf(stderr, "fallback relaunch skipped: %s\n", text.c_str());
    std::fflush(stderr);
  }
  return result;
}

Error runReplacement(const Context& ctx, Transaction& tx, const launch& record) {
  // These own descriptors 5 and 6 from here on. launchFallbackApp closes the same numbers
  // directly, so the two paths must remain alternatives; running both would close them twice.
  File out(kInheritedStdoutFd);
  File err_out(kInheritedStderrFd);
  auto [budget, cancel] = Context::WithTimeout(ctx, kReplacementLockBudget);
  Result<File> locked = waitForRuntimeLock(budget, tx);
  cancel(Error());
  if (!locked) return Join({RuntimeLockFailure(tx, locked.error()), out.Close(), err_out.Close()});
  File runtime = std::move(*locked);
  std::unique_ptr<childProcess> kept;

  // The hooks refer to locals of this function, so they may be called only while Replace runs.
  // They share runtime and kept: start gives up the lock and fills kept, stop ends that child and
  // takes the lock back, confirm looks at it.
  Hooks hooks;
  hooks.verify = [&tx](const Context& c, const std::string& bundle, const Package* expected) {
    return VerifyApp(c, bundle, expected, tx.policy());
  };
  hooks.start = [&](const Context& c, const std::string& bundle, std::string_view role, const App& expected) -> Error {
    // The lock is let go before the child starts, and on a repeated start there may be nothing
    // left to close.
    if (runtime) {
      if (Error closed = runtime.Close()) return closed;
    }
    if (role == kRoleNew && tx.policy().test_root.empty()) refreshMacOSBundleRegistration(c, bundle);
    if (record.no_relaunch) return {};
    auto [child, started] =
        startChild(c, bundle, tx.journal().id, role, out.fd(), err_out.fd(), record, tx.policy(), expected);
    // Stored before started is examined, so that stop can still reach a child whose start reported
    // a failure.
    kept = std::move(child);
    if (started) return started;
    return confirmChild(c, tx, kept.get(), role, expected);
  };
  // The child is stopped before the lock is asked for. This is a single try without polling, so a
  // lock still held elsewhere fails the stop.
  hooks.stop = [&](const Context& c) -> Error {
    if (record.no_relaunch) return {};
    if (Error err = stopChild(c, tx, kept.get())) return err;
    if (!runtime) {
      Result<File> lock = tx.installation().lock(kRuntimeLock, /*exclusive=*/true);
      if (!lock) return lock.error();
      runtime = std::move(*lock);
    }
    return {};
  };
  hooks.confirm = [&](const Context&, const App&) -> Error {
    if (record.no_relaunch) return {};
    return confirmRunning(tx, kept.get());
  };
  Error replaced = tx.Replace(ctx, hooks);
  return Join({replaced, runtime.Close(), out.Close(), err_out.Close()});
}

Error RunHelper(const Context& ctx, std::string_view parent, std::string_view id, const Policy& policy) {
  Result<store> opened = openStore(parent);
  if (!opened) return opened.error();
  std::unique_ptr<Transaction> tx = Transaction::adopt(std::move(*opened), File(kInheritedIntentFd), policy);
  auto run = [&]() -> Error {
    // Done before anything is started from here, so that later children do not inherit the
    // helper's descriptors by accident.
    if (Error err = closeHelperDescriptorsOnExec()) return err;
    if (Error err = verifyInherited(*tx)) return err;
    if (Error err = tx->read()) return err;
    // The journal must belong to the requested transaction and still be in the prepared phase; a
    // helper started for one that has moved on ends here.
    if (tx->journal().id != id || tx->journal().phase != kJournalPrepared) {
      return NewError("Desktop helper journal identity or phase mismatch");
    }
    if (Error err = verifyHelperExecutable(*tx)) return err;
    launch record;
    if (Error err = tx->installation().readJSON(tx->location(kLaunchRecord), record)) return err;
    if (Error err = verifyHelperPolicy(record.policy, policy)) return err;
    const receipt ready{.id = tx->journal().id, .role = "", .build = {}, .pid = 0, .success = true, .error_summary = ""};
    // Written only after every check above has passed, since armHelper takes it as the sign that
    // the application may exit. A failure before this point reaches the arming side as a helper
    // that ended early.
    if (Error err = tx->installation().writeJSON(tx->location(kHelperReadyReceipt), ready)) return err;

    File exit_pipe(kInheritedExitPipeFd);
    auto [budget, cancel] = Context::WithTimeout(ctx, kParentExitBudget);
    // The 10 s start right after the receipt, and running out of them counts as a failed exit,
    // just like a bad status byte.
    auto [diagnostic, exited] = waitParentExitWithDiagnostic(budget, exit_pipe.fd());
    cancel(Error());
    if (!diagnostic.empty()) {
      std::fprintf(stderr, "parent exit diagnostic: %s\n", diagnostic.c_str());
      std::fflush(stderr);
    }
    Error result = exited ? handleParentExitFailure(ctx, *tx, exited, record) : runReplacement(ctx, *tx, record);
    return Join({result, exit_pipe.Close()});
  };
  Error err = run();
  // After a fallback relaunch tx has already been closed, so Close has to accept a second call.
  return Join({err, tx->Close()});
}

}  // namespace brindlex::selfupdate
