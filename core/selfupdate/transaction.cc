/*
 * Carries an update from a downloaded package to a confirmed new application, and writes to a
 * journal what it is about to do before it moves or starts a bundle. Prepare takes the intent lock
 * and stages the new bundle; Replace then swaps it in, starts and confirms it and commits. An
 * error between the first move and the commit goes to rollback, and failure marks the journal
 * where a later recovery is needed. The methods share record_, which save changes only once the
 * new state is on disk.
 */
#include "core/selfupdate/transaction.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "core/selfupdate/extract.h"
#include "core/selfupdate/feed.h"
#include "core/selfupdate/path_names.h"
#include "core/selfupdate/update_errors.h"
#include "core/selfupdate/verify.h"

namespace brindlex::selfupdate {

namespace {

constexpr size_t kTransactionIDLength = 48;
constexpr std::chrono::seconds kRollbackBudget{30};

std::string JournalPath() { return std::string(kControlDirectory) + "/" + std::string(kJournalName); }

// Accepts exactly 48 lower-case hex digits: 47 fail on length, and a capital A fails on the
// alphabet. read and removeOrphans both decide by it what belongs to a transaction.
bool IsTransactionID(std::string_view id) {
  return id.size() == kTransactionIDLength && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// cause joined with "<context>: <err text>".
Error With(const Error& cause, std::string_view context, const Error& err) {
  return Join({cause, WithCause(std::string(context) + ": " + err.text(), err)});
}

std::function<void(std::string_view)>& JournalObserver() {
  static auto* const observer = new std::function<void(std::string_view)>();
  return *observer;
}

std::atomic<bool> exchange_refused{false};

}  // namespace

namespace internal {

void SetJournalObserver(std::function<void(std::string_view phase)> observer) {
  JournalObserver() = std::move(observer);
}

void SetExchangeRefused(bool refused) { exchange_refused.store(refused); }

}  // namespace internal

Transaction::~Transaction() { (void)Close(); }

std::pair<std::unique_ptr<Transaction>, Error> Transaction::begin(std::string_view parent, const Policy& policy) {
  Result<store> opened = openStore(parent);
  if (!opened) return {nullptr, opened.error()};
  Result<File> intent = opened->lock(kIntentLock, /*exclusive=*/true);
  if (!intent) {
    // The lock's error stays the cause, so that isWouldBlock can still tell a busy installation
    // from other failures.
    Error owned = WithCause("another Desktop update owns this installation: " + intent.error().text(), intent.error());
    return {nullptr, Join({owned, opened->Close()})};
  }
  return {std::unique_ptr<Transaction>(new Transaction(std::move(*opened), std::move(*intent), policy)), Error()};
}

std::unique_ptr<Transaction> Transaction::adopt(class store s, File intent, const Policy& policy) {
  return std::unique_ptr<Transaction>(new Transaction(std::move(s), std::move(intent), policy));
}

std::pair<std::unique_ptr<Transaction>, Error> Transaction::Resume(std::string_view parent, const Policy& policy) {
  auto [tx, err] = begin(parent, policy);
  if (err) return {nullptr, err};
  if (Error read_err = tx->read()) return {nullptr, Join({read_err, tx->Close()})};
  return {std::move(tx), Error()};
}

std::pair<std::unique_ptr<Transaction>, Error> Transaction::Prepare(const Context& ctx, std::string_view app_path,
                                                                    const Hooks& hooks, const Policy& policy,
                                                                    const Package& package) {
  if (BaseName(app_path) != kBundleName)
    return {nullptr, NewError("Desktop update target has a foreign app name")};
  if (!policy.test_root.empty()) {
    if (Error err = validFixtureRoot(policy.test_root)) return {nullptr, err};
  }
  auto [tx, begun] = begin(DirectoryOf(app_path), policy);
  if (begun) return {nullptr, begun};
  auto fail = [&](const Error& err) -> std::pair<std::unique_ptr<Transaction>, Error> {
    return {nullptr, Join({err, tx->Close()})};
  };
  // This must come before removeOrphans: record_.id is still empty here, so the sweep spares no
  // transaction directory, not even one that an unfinished journal names.
  Result<bool> journal = existsBeneath(tx->store_.root(), JournalPath());
  if (!journal) return fail(journal.error());
  if (*journal) return fail(NewError("Desktop update recovery must finish before another update"));
  if (Error err = tx->removeOrphans()) return fail(err);
  Result<App> installed = hooks.verify(ctx, tx->absolute(kBundleName), nullptr);
  if (!installed) return fail(installed.error());
  if (Error err = package.validate(*installed, policy.arch)) return fail(err);
  tx->record_ = record{};
  tx->record_.old_app = *installed;
  tx->record_.package = package;
  Result<std::string> id = nonce();
  if (!id) return fail(id.error());
  tx->record_.id = *id;
  // The directory is made before the journal names it. A crash between the two leaves a directory
  // without a journal, which the next Prepare sweeps away as an orphan.
  if (Error err = tx->store_.ensureDirectory(tx->directory())) return fail(err);
  if (Error err = tx->save(kJournalDownloading)) return fail(err);
  // failure records the cause before fail closes the transaction. The journal stays behind, so
  // another Prepare is refused until it is settled.
  if (Error err = tx->preparePackage(ctx, hooks)) return fail(tx->failure(err));
  return {std::move(tx), Error()};
}

Error Transaction::preparePackage(const Context& ctx, const Hooks& hooks) {
  const std::string archive = absolute(location("package.zip"));
  if (Error err = download(ctx, archive, policy_, record_.package)) return err;
  if (Error err = extractArchive(ctx, archive, absolute(staged()))) return err;
  Result<App> candidate = hooks.verify(ctx, absolute(staged()), &record_.package);
  if (!candidate) return candidate.error();
  // The identity reaches the disk in the same write as the phase, so a journal that says
  // "prepared" also names the new application.
  return save(kJournalPrepared, [&](record& r) { r.new_app = *candidate; });
}

Error Transaction::Replace(const Context& ctx, const Hooks& hooks) {
  if (record_.phase != kJournalPrepared) return NewError("Desktop update is not prepared");
  // Time may have passed since Prepare, so both bundles are checked again. Nothing has moved yet,
  // so a mismatch is recorded without a rollback.
  if (Error err = verify(ctx, kBundleName, hooks, record_.old_app)) return failure(err);
  if (Error err = verify(ctx, staged(), hooks, record_.new_app)) return failure(err);
  // replacement_started must be on disk before the first rename, because from then on
  // beforeReplacement has to answer false whatever phase a crash leaves. If this write fails,
  // nothing has moved and record_ stays "prepared".
  if (Error err = save(kJournalSavingOld, [](record& r) { r.replacement_started = true; })) return err;
  // The new bundle waits under the backup's name, so that the exchange below
  // leaves the old one exactly there.
  if (Error err = rename(staged(), backup())) return failure(err);

  // Each phase is written before its step. A journal left at "installing" therefore does not tell
  // whether the swap happened, while "new_starting" tells that it did.
  auto install = [&]() -> Error {
    if (Error err = save(kJournalInstalling)) return err;
    if (Error err = swapInstalled()) return err;
    if (Error err = save(kJournalNewStarting)) return err;
    if (hooks.start) return hooks.start(ctx, absolute(kBundleName), "new", record_.new_app);
    return {};
  };
  if (Error err = install()) return rollback(ctx, hooks, err);
  if (Error err = verify(ctx, kBundleName, hooks, record_.new_app)) return rollback(ctx, hooks, err);
  if (!hooks.confirm) return rollback(ctx, hooks, NewError("Desktop update has no live startup verifier"));
  if (Error err = hooks.confirm(ctx, record_.new_app)) return rollback(ctx, hooks, err);
  return commit();
}

Error Transaction::rollback(const Context& /*ctx*/, const Hooks& hooks, const Error& cause) {
  // The way back runs to its end even when the caller was cancelled.
  auto [rctx, cancel] = Context::WithTimeout(Context::Background(), kRollbackBudget);
  // This changes memory only. The next save, in restore or failure, takes it to disk, so a crash
  // during the way back still leaves the cause.
  record_.error_summary = redact(cause);
  // Without a stop hook nothing was started; without a start hook the old
  // bundle is put back and left for the user to open.
  if (hooks.stop) {
    // The new application may still be running after a failed stop, so the rollback ends here and
    // leaves the bundles where they are.
    if (Error err = hooks.stop(rctx)) {
      cancel(Error());
      return failure(With(cause, "stop failed Desktop candidate", err));
    }
  }
  if (Error err = restore(rctx, hooks)) {
    cancel(Error());
    return failure(With(cause, "restore Desktop app", err));
  }
  if (hooks.start) {
    if (Error err = hooks.start(rctx, absolute(kBundleName), "old", record_.old_app)) {
      cancel(Error());
      return failure(With(cause, "start restored Desktop app", err));
    }
  }
  cancel(Error());
  const std::string summary = redact(cause);
  return Join({cause, save(kJournalRecovered, [&](record& r) { r.error_summary = summary; })});
}

// Picks up wherever the swap stopped. If the backup's name does not hold the old bundle, the first
// check fails and nothing moves. If the installed path is empty, as between the two renames of
// swapInstalled, one rename is enough. Otherwise the two bundles change places.
Error Transaction::restore(const Context& ctx, const Hooks& hooks) {
  if (Error err = verify(ctx, backup(), hooks, record_.old_app)) return err;
  if (Error err = save(kJournalRollingBack)) return err;
  Result<bool> installed = existsBeneath(store_.root(), kBundleName);
  if (!installed) return installed.error();
  if (!*installed) return rename(backup(), kBundleName);
  if (Error err = verify(ctx, kBundleName, hooks, record_.new_app)) return err;
  // The old bundle goes back in one exchange; the new one then leaves the
  // backup's name for failed.app.
  Error exchanged = exchange(backup(), kBundleName);
  if (!exchanged) return rename(backup(), failed());
  if (!isExchangeRefused(exchanged)) return exchanged;
  // Without the exchange the installed name must be vacated first, since rename never overwrites.
  // No bundle is installed until the second rename.
  if (Error err = rename(kBundleName, failed())) return err;
  return rename(backup(), kBundleName);
}

Error Transaction::swapInstalled() {
  Error exchanged = exchange(backup(), kBundleName);
  // Only a refusal leads on to the renames. Another error may come from the syncs after a
  // completed exchange, when the bundles have already changed places.
  if (!exchanged || !isExchangeRefused(exchanged)) return exchanged;
  // Without the exchange: the new bundle back to its staging name, then the
  // two renames, between which no bundle is installed.
  if (Error err = rename(backup(), staged())) return err;
  if (Error err = rename(kBundleName, backup())) return err;
  return rename(staged(), kBundleName);
}

Error Transaction::exchange(std::string_view a, std::string_view b) {
  if (exchange_refused.load()) return ErrnoFailure("exchange", EINVAL, std::string(a));
  if (Error err = exchangeBeneath(store_.root(), a, b)) return err;
  // From here on the exchange has happened: a sync error means that it may not survive a power
  // loss, not that it was undone.
  Error a_synced = syncDirectory(store_.root(), ParentName(a));
  Error b_synced = syncDirectory(store_.root(), ParentName(b));
  return Join({a_synced, b_synced});
}

Error Transaction::commit() {
  // Once this write succeeds the update stands; an error from cleanup is returned but starts no
  // rollback.
  if (Error err = save(kJournalCommitted)) return err;
  return cleanup();
}

Error Transaction::failure(const Error& cause) {
  const std::string summary = redact(cause);
  return Join({cause, save(kJournalRecoveryNeeded, [&](record& r) { r.error_summary = summary; })});
}

Error Transaction::verify(const Context& ctx, std::string_view relative, const Hooks& hooks,
                          const App& expected) const {
  Result<App> app = hooks.verify(ctx, absolute(relative), nullptr);
  if (!app) return app.error();
  if (!sameApp(*app, expected)) return NewError("Desktop update path changed its verified app identity");
  return {};
}

Error Transaction::rename(std::string_view from, std::string_view to) {
  const Error overwrite = NewError("Desktop update refuses to overwrite an existing recovery path");
  // renameNoReplace still covers a target that appears after this look, and both cases get the
  // same answer.
  Result<bool> exists = existsBeneath(store_.root(), to);
  if (!exists) return exists.error();
  if (*exists) return overwrite;
  if (Error err = renameNoReplace(store_.root(), from, to)) return Is(err, ErrExist()) ? overwrite : err;
  Error from_synced = syncDirectory(store_.root(), ParentName(from));
  Error to_synced = syncDirectory(store_.root(), ParentName(to));
  return Join({from_synced, to_synced});
}

Error Transaction::cleanup() {
  // The directory goes while the journal still names it. After a crash at this point the journal
  // is still there, and read makes the directory anew.
  if (Error err = removeAllBeneath(store_.root(), directory())) return err;
  if (Error err = removeIfPresent(store_.root(), JournalPath())) return err;
  if (Error err = removeOrphans()) return err;
  return syncDirectory(store_.root(), kControlDirectory);
}

Error Transaction::removeOrphans() {
  Result<File> control = openBeneath(store_.root(), kControlDirectory, O_RDONLY | O_DIRECTORY, 0);
  if (!control) return control.error();
  // fdopendir takes over the descriptor it is given and closedir closes it, while control closes
  // its own; hence the copy.
  const int listing = ::dup(control->fd());
  DIR* stream = listing < 0 ? nullptr : ::fdopendir(listing);
  if (stream == nullptr) {
    if (listing >= 0) ::close(listing);
    return ErrnoFailure("open", errno, std::string(kControlDirectory));
  }
  const std::string temporary_prefix = std::string(kJournalName) + ".";
  std::vector<std::string> orphans;
  while (const dirent* e = ::readdir(stream)) {
    const std::string_view name = e->d_name;
    const bool directory = IsTransactionID(name) && name != record_.id;
    // For "current.json.", 48 digits and ".tmp", 65 - 13 - 4 leaves the 48 digits.
    // "current.json.tmp" passes both tests by sharing a dot; 16 - 13 - 4 then wraps round, substr
    // yields "tmp", which is no id, and the file is kept.
    const bool temporary = name.starts_with(temporary_prefix) && name.ends_with(".tmp") &&
                           IsTransactionID(name.substr(temporary_prefix.size(),
                                                       name.size() - temporary_prefix.size() - 4));
    if (directory || temporary) orphans.emplace_back(name);
  }
  ::closedir(stream);
  for (const std::string& name : orphans) {
    if (Error err = removeAllBeneath(store_.root(), std::string(kControlDirectory) + "/" + name)) return err;
  }
  return {};
}

Result<bool> Transaction::beforeReplacement() const {
  const std::string_view phase = record_.phase;
  // failure can record "recovery_needed" before or after the first move, so that phase counts only
  // together with replacement_started.
  if ((phase != kJournalPrepared && phase != kJournalDownloading && phase != kJournalRecoveryNeeded) ||
      record_.replacement_started) {
    return false;
  }
  for (const std::string& moved : {backup(), failed()}) {
    Result<bool> exists = existsBeneath(store_.root(), moved);
    if (!exists) return Fail(exists.error());
    if (*exists) return false;
  }
  return true;
}

Error Transaction::discardUnarmed() {
  Result<bool> untouched = beforeReplacement();
  if (!untouched) return untouched.error();
  // Stricter than beforeReplacement, which also accepts "downloading" and "recovery_needed".
  if (!*untouched || record_.phase != kJournalPrepared) {
    return NewError("Desktop update cannot discard a transaction that may have replaced the app");
  }
  return cleanup();
}

Error Transaction::read() {
  record loaded;
  if (Error err = store_.readJSON(JournalPath(), loaded)) return err;
  // The id becomes part of the path that cleanup deletes whole, so it is checked before it reaches
  // record_.
  if (!IsTransactionID(loaded.id)) return NewError("invalid Desktop update transaction identity");
  record_ = std::move(loaded);
  return store_.ensureDirectory(directory());
}

Error Transaction::Close() {
  // Braces evaluate from left to right: the intent lock is closed before the store, and an error
  // from the first does not skip the second.
  std::call_once(closed_, [this] { close_error_ = Join({intent_.Close(), store_.Close()}); });
  return close_error_;
}

// Needs the id that Prepare or read sets; with an empty one the path would be the control
// directory itself.
std::string Transaction::directory() const { return std::string(kControlDirectory) + "/" + record_.id; }

std::string Transaction::location(std::string_view name) const { return directory() + "/" + std::string(name); }

std::string Transaction::absolute(std::string_view relative) const {
  return store_.parent() + "/" + std::string(relative);
}

Error Transaction::save(std::string_view phase, const std::function<void(record&)>& change) {
  record next = record_;
  next.phase = phase;
  if (change) change(next);
  if (Error err = store_.writeJSON(JournalPath(), next)) return err;
  record_ = std::move(next);
  if (JournalObserver()) JournalObserver()(record_.phase);
  return {};
}

std::string Transaction::redact(const Error& cause) const {
  // The text ends up in the journal, so the installation's path, the feed and the package's
  // address go to Private to be kept out.
  return Private(cause, {store_.parent(), policy_.feed, record_.package.url}).text();
}

}  // namespace brindlex::selfupdate
