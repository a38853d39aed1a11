#include "core/selfupdate/recovery.h"

#include "core/selfupdate/store.h"

namespace brindlex::selfupdate {

namespace {

Error ManualRecovery(const Error& cause) {
  return WithCause("Desktop update needs manual recovery: " + cause.text(), cause);
}

// The one failure of Recover that every later check would meet again.
const Error& UnexpectedBackup() {
  static const Error* const err =
      new Error(NewError("Desktop recovery found an unexpected backup beside the original app"));
  return *err;
}

// Whether the executable at path is the app's executable, by its digest.
bool RunsExecutable(const std::string& path, const App& app) {
  if (app.executable_sha256.empty()) return false;
  Result<std::string> digest = fileSHA(path);
  return digest && *digest == app.executable_sha256;
}

}  // namespace

Error Transaction::Recover(const Context& ctx, const Hooks& hooks) {
  if (!verify(ctx, kBundleName, hooks, record_.old_app)) {
    Result<bool> backup_exists = existsBeneath(store_.root(), backup());
    if (backup_exists && !*backup_exists) return cleanup();
    // The new bundle waits under the backup's name for its exchange with the
    // installed one, or came back there in a rollback: the original is
    // intact and the candidate is no backup of it.
    if (backup_exists && !record_.new_app.executable_sha256.empty() &&
        !verify(ctx, backup(), hooks, record_.new_app)) {
      return cleanup();
    }
    return failure(backup_exists ? UnexpectedBackup() : Join({UnexpectedBackup(), backup_exists.error()}));
  }
  if (Error err = verify(ctx, backup(), hooks, record_.old_app)) return failure(err);
  return rollback(ctx, hooks, NewError("Desktop update was interrupted before verified startup"));
}

Error finishInterrupted(const Context& ctx, Transaction& tx, const RecoveryInputs& in) {
  const record& journal = tx.journal();
  if (!sameApp(in.current, journal.old_app)) {
    Result<bool> untouched = tx.beforeReplacement();
    if (!untouched) return untouched.error();
    const bool supersedes = sameApp(in.current, journal.new_app) ||
                            (in.current.source_commit != journal.old_app.source_commit &&
                             in.current.build.build_time > journal.old_app.build.build_time);
    if (*untouched && supersedes) {
      if (Error err = tx.verify(ctx, kBundleName, in.hooks, in.current)) return err;
      return tx.cleanup();
    }
  }
  if (Error err = tx.verify(ctx, kBundleName, in.hooks, journal.old_app)) return err;
  return tx.Recover(ctx, in.hooks);
}

Error clearFinished(const Context& ctx, const RecoveryInputs& in) {
  Result<store> probe = openStore(in.parent);
  if (!probe) return probe.error();
  Result<bool> present = existsBeneath(probe->root(), std::string(kControlDirectory) + "/" + std::string(kJournalName));
  if (Error err = probe->Close(); err && present) present = Fail(err);
  if (!present) return present.error();
  if (!*present) return {};

  auto [tx, resumed] = Transaction::Resume(in.parent, in.policy);
  if (resumed) return resumed;
  auto settle = [&]() -> Error {
    if (!in.frontend_ready || in.notice_pending) {
      return NewError("Desktop previous update diagnosis must reach its frontend before cleanup");
    }
    const record& journal = tx->journal();
    if (journal.phase == kJournalCommitted && sameApp(in.current, journal.new_app)) {
      if (Error err = tx->verify(ctx, kBundleName, in.hooks, journal.new_app)) return err;
      return tx->cleanup();
    }
    // The new bundle was put in place and its application runs from it, but
    // the commit was never written (the process that owned the transaction
    // ended, or the write failed): the update is complete.
    const bool new_runs_in_place = sameApp(in.current, journal.new_app) && journal.phase != kJournalCommitted;
    if (new_runs_in_place && (journal.phase == kJournalInstalling || journal.phase == kJournalNewStarting) &&
        RunsExecutable(in.running_executable, journal.new_app)) {
      if (Error err = tx->verify(ctx, kBundleName, in.hooks, journal.new_app)) return err;
      return tx->commit();
    }
    // Any other journal whose new application runs in place, or an intact
    // original with a backup beside it, stays as it is on every later check:
    // only the user can settle it.
    Error err = finishInterrupted(ctx, *tx, in);
    if (err && (new_runs_in_place || Is(err, UnexpectedBackup()))) return ManualRecovery(err);
    return err;
  };
  Error err = settle();
  return Join({err, tx->Close()});
}

}  // namespace brindlex::selfupdate
