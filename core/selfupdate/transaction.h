// The install transaction: replaces "Brindlex Desktop.app" by a downloaded,
// verified bundle so that a crash at any step leaves a journal from which
// the installation is finished or rolled back. Bundles move only by renames
// inside the installation directory that never overwrite, and the installed
// bundle changes places with the other one in a single exchange, so that the
// installed path always holds a whole bundle (where the file system cannot
// exchange, two renames leave it empty for a moment). Every journal write is
// atomic and synced, and each move syncs both directories.
//
// The transaction owns the control directory's journal "current.json", the
// intent lock "intent.lock" (held for its whole life) and its transaction
// directory. It starts and stops no process: the caller's hooks do.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/selfupdate/store.h"
#include "core/selfupdate/update_records.h"

namespace brindlex::selfupdate {

inline constexpr std::string_view kJournalName = "current.json";
inline constexpr std::string_view kIntentLock = "intent.lock";
inline constexpr std::string_view kRuntimeLock = "runtime.lock";

// What the caller does with applications.
struct Hooks {
  // Verifies the bundle (absolute path) and answers its identity; with a
  // package, also checks the bundle against it.
  std::function<Result<App>(const Context& ctx, const std::string& bundle, const Package* expected)> verify;
  // Starts the bundle's application in the role ("new" or "old") and returns
  // once it confirmed its start, or at once when nothing is to be started.
  std::function<Error(const Context& ctx, const std::string& bundle, std::string_view role, const App& expected)>
      start;
  // Stops what start started; no application of the installation is left.
  std::function<Error(const Context& ctx)> stop;
  // Confirms that the started new application is still alive; may be empty.
  std::function<Error(const Context& ctx, const App& app)> confirm;
};

class Transaction {
 public:
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Begins a transaction for the bundle at app_path and stages the package:
  // download, extraction and verification with hooks.verify. On success the
  // caller owns the transaction in phase "prepared" and must Close it.
  static std::pair<std::unique_ptr<Transaction>, Error> Prepare(const Context& ctx, std::string_view app_path,
                                                                const Hooks& hooks, const Policy& policy,
                                                                const Package& package);
  // Opens the store on the installation directory and takes the intent lock.
  static std::pair<std::unique_ptr<Transaction>, Error> begin(std::string_view parent, const Policy& policy);
  // A transaction over an open store and an intent lock file that is
  // already held (the helper's inherited one, or none for a reader that only
  // looks at the journal); read() loads the journal.
  static std::unique_ptr<Transaction> adopt(class store s, File intent, const Policy& policy);
  // Reopens the journal of an interrupted transaction (begin, then read).
  static std::pair<std::unique_ptr<Transaction>, Error> Resume(std::string_view parent, const Policy& policy);

  // Replaces the installed bundle by the staged one, starts and confirms it,
  // and commits; or rolls back.
  Error Replace(const Context& ctx, const Hooks& hooks);
  // Settles an interrupted transaction whose installed bundle is the old
  // application, or rolls back to it.
  Error Recover(const Context& ctx, const Hooks& hooks);
  // Releases the intent lock and closes the store; later calls answer the
  // first call's result.
  Error Close();

  // Whether the installed bundle is certainly untouched by this transaction.
  Result<bool> beforeReplacement() const;
  // Removes a prepared transaction whose replacement never started.
  Error discardUnarmed();
  // Removes the transaction directory and the journal.
  Error cleanup();
  // Removes what transactions killed before their journal told of it left
  // in the control directory: transaction directories other than this one's
  // and temporary journal files. Only the owner of the intent lock writes
  // there, so no live transaction owns them.
  Error removeOrphans();
  // Stops the new application, puts the old bundle back and starts it; the
  // answer holds cause also when that worked.
  Error rollback(const Context& ctx, const Hooks& hooks, const Error& cause);
  // The bundle moves of a rollback.
  Error restore(const Context& ctx, const Hooks& hooks);
  // Records cause (redacted) and the phase "recovery_needed"; answers cause.
  Error failure(const Error& cause);
  // Whether the bundle at relative is the expected application.
  Error verify(const Context& ctx, std::string_view relative, const Hooks& hooks, const App& expected) const;
  // Moves from to to (relative names), never overwriting, syncing both
  // directories.
  Error rename(std::string_view from, std::string_view to);
  // Swaps the bundles at a and b (relative names) in one step, syncing both
  // directories; fails as isExchangeRefused says where the file system
  // cannot exchange.
  Error exchange(std::string_view a, std::string_view b);
  // Records the phase "committed" and removes the transaction area.
  Error commit();
  // Loads and checks the journal.
  Error read();

  // Paths relative to the installation directory.
  std::string directory() const;
  std::string location(std::string_view name) const;
  std::string staged() const { return location("new.app"); }
  std::string backup() const { return location("old.app"); }
  std::string failed() const { return location("failed.app"); }
  std::string helperApp() const { return location("helper.app"); }
  std::string helperExecutable() const { return helperApp() + "/Contents/MacOS/brindlex-client"; }
  // The absolute form of a relative path.
  std::string absolute(std::string_view relative) const;

  const record& journal() const { return record_; }
  const class store& installation() const { return store_; }
  const Policy& policy() const { return policy_; }
  int intent_fd() const { return intent_.fd(); }

 private:
  Transaction(class store s, File intent, Policy policy)
      : store_(std::move(s)), intent_(std::move(intent)), policy_(std::move(policy)) {}
  // Sets the phase and writes the journal; on a write failure the record in
  // memory keeps the phase on disk.
  Error save(std::string_view phase, const std::function<void(record&)>& change = {});
  std::string redact(const Error& cause) const;
  Error preparePackage(const Context& ctx, const Hooks& hooks);
  // Puts the new bundle, waiting under the backup's name, at the installed
  // path and the installed one under the backup's name.
  Error swapInstalled();

  class store store_;
  File intent_;
  Policy policy_;
  record record_;
  std::once_flag closed_;
  Error close_error_;
};

namespace internal {

// Tests only: called after every journal write with the phase written.
void SetJournalObserver(std::function<void(std::string_view phase)> observer);
// Tests only: every exchange is refused as by a file system without it.
void SetExchangeRefused(bool refused);

}  // namespace internal

}  // namespace brindlex::selfupdate
