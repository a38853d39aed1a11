/*
 * Runs self-update inside the application, from admission at startup to the receipt at exit. Open
 * locks the installation's store and admits either an ordinary start or, when the environment
 * holds a child id, a start that must match the journal. Check, Preload and Install then move a
 * published status forward under mu_, and a prepared transaction passes from prepared_ through arm
 * to the helper. Readers of the status take no lock. CancelWork needs only action_mu_, so Shutdown
 * can stop running work before it waits for mu_.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "core/selfupdate/apply_if_idle.h"
#include "core/selfupdate/feed.h"
#include "core/selfupdate/helper.h"
#include "core/selfupdate/path_names.h"
#include "core/selfupdate/receipts.h"
#include "core/selfupdate/recovery.h"
#include "core/selfupdate/transaction.h"
#include "core/selfupdate/updater.h"
#include "core/selfupdate/verify.h"

namespace brindlex::selfupdate {

namespace {

// A relaunched application may meet the helper's instant probe of the
// runtime lock; its shared lock is tried again for this long.
constexpr std::chrono::milliseconds kChildLockRetry{100};
// Within the 100 ms above this allows about 20 further tries after the first.
constexpr std::chrono::milliseconds kChildLockRetryStep{5};

// An unset variable and an empty one give the same result, so an empty child id means an ordinary
// start.
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

std::string JournalPath() { return std::string(kControlDirectory) + "/" + std::string(kJournalName); }

const Error& AlreadyInProgress() {
  static const Error* const err = new Error(NewError("Desktop update is already in progress"));
  return *err;
}

Error MustCheckFirst() { return NewError("Desktop update must be checked before installation"); }

// Lock order: mu_ before action_mu_. Check, Preload and Install only try mu_.
class UpdateManager final : public Manager {
 public:
  UpdateManager(std::string app_path, std::string config_path, Build build, Policy policy)
      : app_path_(std::move(app_path)), config_path_(std::move(config_path)), build_(std::move(build)),
        policy_(std::move(policy)) {}

  // Must succeed before any other method is used: until it stores the first status,
  // PublishedStatus would dereference a null pointer. On failure it closes what it had opened.
  Error open(store s);

  Status PublishedStatus() override { return *status_.load(); }
  std::pair<Status, Error> Check(const Context& ctx) override;
  std::pair<Status, Error> Preload(const Context& ctx) override;
  std::pair<Status, Error> Install(const Context& ctx) override;
  Error Ready(std::string_view tag, std::string_view commit, std::string_view build_time) override;
  RecoveryNotice TakeRecoveryNotice() override;
  void CancelWork() override;
  Error Shutdown() override;
  Error ArmApplyOnQuit(const Context& ctx) override;
  Error ExitReceipt(bool success, std::string_view error_summary) override;
  Error StartupFailed(std::string_view error_summary) override;

 private:
  // A cancellable context of one piece of work that CancelWork reaches; the
  // work ends it when it goes.
  class work {
   public:
    work(UpdateManager& m, const Context& parent);
    ~work();
    const Context& ctx() const { return ctx_; }

   private:
    UpdateManager& m_;
    Context ctx_;
    CancelFunc cancel_;
  };

  Error readCurrent();
  Error admit();
  Error admitChild();
  void loadRecoveryNotice();
  Status publish(const Status& base, std::string_view phase, std::optional<Package> available,
                 std::string error_summary);
  std::pair<Status, Error> failed(const Error& err);
  std::vector<std::string> sensitive() const;
  RecoveryInputs recoveryInputs() const;
  Hooks hooks() const;
  // Call with mu_ held. closing_ is atomic because CancelWork sets it without that lock. An armed
  // transaction ends further work for the rest of this manager's life.
  bool idleForWork() const { return !closed_ && !closing_.load() && transaction_ == nullptr; }
  // Arms the helper with the transaction; on failure the transaction is
  // discarded and closed.
  Error arm(const Context& ctx, std::unique_ptr<Transaction> tx, bool no_relaunch);
  std::pair<std::unique_ptr<Transaction>, Error> prepare(const Context& ctx, const Package& package);
  void dropPrepared();
  Error writeChildReceipt(const std::string& name, bool success, std::string error_summary);
  Error closeFiles();

  std::mutex mu_;
  const std::string app_path_;     // guarded by mu_ once opened (fixed after open)
  const std::string config_path_;
  const Build build_;
  const Policy policy_;
  App current_;                    // guarded by mu_
  std::optional<store> store_;     // guarded by mu_; none after Shutdown
  File runtime_;                   // guarded by mu_
  std::unique_ptr<Transaction> transaction_;  // guarded by mu_; the armed one
  std::unique_ptr<Transaction> prepared_;     // guarded by mu_
  std::string parent_;             // the installation directory, fixed after open
  // -1 until arm succeeds. closeFiles leaves this descriptor open, so ExitReceipt can still write
  // to it after Shutdown.
  std::atomic<int> exit_pipe_{-1};
  std::mutex action_mu_;
  CancelFunc action_cancel_;       // guarded by action_mu_
  // Set by CancelWork and not cleared again, so a cancelled manager starts no new work.
  std::atomic<bool> closing_{false};
  std::string child_id_, child_role_;  // fixed after open
  // Set only once the ready receipt is written. If the write fails, a later Ready tries again, and
  // StartupFailed can still report.
  bool child_ready_ = false;       // guarded by mu_
  // The pointed-to Status is not changed after it is stored; publish swaps in a new one, so
  // readers see a consistent snapshot without mu_.
  std::atomic<std::shared_ptr<const Status>> status_;
  bool closed_ = false;            // guarded by mu_
  Error close_error_;              // guarded by mu_
  std::string recovery_notice_;    // guarded by mu_
  bool notice_pending_ = false;    // guarded by mu_
  bool recovery_restored_ = false; // guarded by mu_
  bool frontend_ready_ = false;    // guarded by mu_
};

UpdateManager::work::work(UpdateManager& m, const Context& parent) : m_(m) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  std::lock_guard<std::mutex> lock(m_.action_mu_);
  // One slot is enough, because a work is created only while mu_ is held.
  m_.action_cancel_ = cancel_;
  // CancelWork sets closing_ before it takes action_mu_. So either it finds the cancel function
  // stored above, or this test sees the flag; a cancellation between the two cannot be lost.
  if (m_.closing_.load()) cancel_(Error());
}

UpdateManager::work::~work() {
  {
    std::lock_guard<std::mutex> lock(m_.action_mu_);
    // Cleared under the lock so that CancelWork cannot call into a piece of work that has gone.
    m_.action_cancel_ = nullptr;
  }
  cancel_(Error());
}

Error UpdateManager::open(store s) {
  // Read before the store is moved away on the next line.
  parent_ = s.parent();
  store_.emplace(std::move(s));
  auto initial = std::make_shared<Status>();
  initial->phase = kPhaseIdle;
  initial->current = build_;
  status_.store(std::move(initial));
  Error err = readCurrent();
  // Admission comes second because it compares current_, which readCurrent has just filled, with
  // the builds in the journal.
  if (!err) err = admit();
  if (err) return Join({err, closeFiles()});
  return {};
}

Error UpdateManager::readCurrent() {
  Result<App> app = readIdleApp(app_path_, build_, policy_);
  if (!app) return app.error();
  current_ = std::move(*app);
  return {};
}

Error UpdateManager::admit() {
  child_id_ = Getenv(kChildIdVariable);
  child_role_ = Getenv(kChildRoleVariable);
  if (!child_id_.empty()) return admitChild();
  // The exclusive intent lock is a gate for ordinary starts. It is held only until this process
  // has its shared runtime lock, so whoever else holds the gate keeps new instances out. A child
  // does not pass through here.
  Result<File> intent = store_->lock(kIntentLock, /*exclusive=*/true);
  if (!intent) {
    return Join({ErrInstallationUpdating(),
                 WithCause("acquire Desktop update admission: " + intent.error().text(), intent.error())});
  }
  Result<File> runtime = store_->lock(kRuntimeLock, /*exclusive=*/false);
  // The gate is opened before the runtime result is looked at, so a failure there does not keep it
  // shut.
  Error released = intent->Close();
  if (!runtime) return Join({runtime.error(), released});
  // Stored before released is examined; if open then fails, closeFiles finds the lock and gives it
  // back.
  runtime_ = std::move(*runtime);
  if (released) return released;
  loadRecoveryNotice();
  return {};
}

Error UpdateManager::admitChild() {
  // The transaction takes over the store it is given and is closed again at once, so the journal
  // is read through a second store and store_ stays open.
  Result<store> reader = openStore(parent_);
  if (!reader) return reader.error();
  std::unique_ptr<Transaction> journal = Transaction::adopt(std::move(*reader), File(), policy_);
  Error read = journal->read();
  // Copied before the journal is closed. If the read failed, the copy goes unused because the
  // joined error returns first.
  const record r = journal->journal();
  if (Error err = Join({read, journal->Close()})) return err;
  if (child_role_ != kRoleNew && child_role_ != kRoleOld) return NewError("invalid Desktop update child role");
  // The role says which side of the update should be running: a "new" child must be the journal's
  // new_app, an "old" one its old_app. The id must match as well, so a stale variable from an
  // earlier update is refused.
  const App& expected = child_role_ == kRoleNew ? r.new_app : r.old_app;
  if (child_id_ != r.id || !sameApp(current_, expected)) {
    return NewError("Desktop update startup receipt identity mismatch");
  }
  // A child in the old role means the former build is running again, so the journal's reason
  // becomes the notice for the user.
  if (child_role_ == kRoleOld) {
    recovery_notice_ = r.error_summary;
    notice_pending_ = true;
    recovery_restored_ = true;
  }
  const auto until = std::chrono::steady_clock::now() + kChildLockRetry;
  Result<File> runtime = store_->lock(kRuntimeLock, /*exclusive=*/false);
  // Only a lock held by someone else is worth waiting for; any other error ends the loop at once.
  while (!runtime && isWouldBlock(runtime.error()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kChildLockRetryStep);
    runtime = store_->lock(kRuntimeLock, /*exclusive=*/false);
  }
  if (!runtime) return runtime.error();
  runtime_ = std::move(*runtime);
  // Written last, so a started receipt implies that the identity matched and the runtime lock is
  // held.
  return writeChildReceipt(startedReceipt(child_role_), true, "");
}

void UpdateManager::loadRecoveryNotice() {
  record journal;
  // A missing journal is the normal case. One that cannot be read becomes a notice instead of an
  // error, so it does not keep the application from starting.
  if (Error err = store_->readJSON(JournalPath(), journal)) {
    if (Is(err, ErrNotExist())) return;
    recovery_notice_ = Private(err, sensitive()).text();
    notice_pending_ = true;
    return;
  }
  // A notice is due only if the journal's old build is still the one running. After a completed
  // update current_ differs from old_app and nothing is reported.
  if (!sameApp(current_, journal.old_app)) return;
  recovery_notice_ = journal.error_summary;
  notice_pending_ = true;
  recovery_restored_ = journal.phase == kJournalRecovered;
}

Error UpdateManager::writeChildReceipt(const std::string& name, bool success, std::string error_summary) {
  const receipt r{.id = child_id_,
                  .role = child_role_,
                  .build = build_,
                  .pid = static_cast<int64_t>(::getpid()),
                  .success = success,
                  .error_summary = std::move(error_summary)};
  // child_id_ comes from the environment but forms part of the path. admitChild has matched it
  // with the journal before any receipt is written.
  return store_->writeJSON(std::string(kControlDirectory) + "/" + child_id_ + "/" + name, r);
}

std::vector<std::string> UpdateManager::sensitive() const { return {parent_, config_path_, policy_.feed}; }

Hooks UpdateManager::hooks() const {
  Hooks h;
  // The hook captures a copy of the policy and not this, so it does not depend on how long the
  // manager lives.
  h.verify = [policy = policy_](const Context& ctx, const std::string& bundle, const Package* expected) {
    return VerifyApp(ctx, bundle, expected, policy);
  };
  return h;
}

// Reads fields guarded by mu_, so the caller must hold it.
RecoveryInputs UpdateManager::recoveryInputs() const {
  return RecoveryInputs{.parent = parent_,
                        .current = current_,
                        .frontend_ready = frontend_ready_,
                        .notice_pending = notice_pending_,
                        .hooks = hooks(),
                        .policy = policy_};
}

Status UpdateManager::publish(const Status& base, std::string_view phase, std::optional<Package> available,
                              std::string error_summary) {
  auto next = std::make_shared<Status>();
  // Callers hold mu_ and pass the latest status as base, which keeps revisions rising by one.
  // Passing an older base would give the same number twice.
  next->revision = base.revision + 1;
  next->phase = phase;
  next->current = base.current;
  next->available = std::move(available);
  next->error_summary = std::move(error_summary);
  // Copied before the pointer is moved into status_, as next is null after that.
  Status copy = *next;
  status_.store(std::move(next));
  return copy;
}

std::pair<Status, Error> UpdateManager::failed(const Error& err) {
  Error wrapped = Private(err, sensitive());
  const Status base = PublishedStatus();
  // If a package is already known, the phase returns to available, so Install can be tried again
  // without another Check. Without one the phase is failed.
  const std::string_view phase = base.available ? kPhaseAvailable : kPhaseFailed;
  return {publish(base, phase, base.available, wrapped.text()), wrapped};
}

// Errors are ignored because the transaction is being given up and must not stop the check or
// installation that replaces it.
void UpdateManager::dropPrepared() {
  if (!prepared_) return;
  (void)prepared_->discardUnarmed();
  (void)prepared_->Close();
  prepared_.reset();
}

std::pair<std::unique_ptr<Transaction>, Error> UpdateManager::prepare(const Context& ctx, const Package& package) {
  // Remains of an earlier update have to be dealt with before a new transaction is begun; if that
  // fails, nothing is prepared.
  if (Error err = clearFinished(ctx, recoveryInputs())) return {nullptr, err};
  return Transaction::Prepare(ctx, app_path_, hooks(), policy_, package);
}

std::pair<Status, Error> UpdateManager::Check(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  // A busy or closing manager is no error here: the caller gets the last published status, for
  // instance while an Install is downloading.
  if (!lock.owns_lock() || !idleForWork()) return {PublishedStatus(), Error()};
  work w(*this, ctx);
  if (Error err = clearFinished(w.ctx(), recoveryInputs())) return failed(err);
  // The namespace is needed, since a plain Check would find this member function.
  auto [package, err] = selfupdate::Check(w.ctx(), current_, policy_);
  if (err) return failed(err);
  const Status base = PublishedStatus();
  std::string_view phase = package ? kPhaseAvailable : kPhaseCurrent;
  if (prepared_) {
    // A prepared transaction is kept only if the feed still offers the same commit. If it offers
    // another one, or no package, the prepared files are dropped.
    if (package && prepared_->journal().package.source_commit == package->source_commit) {
      phase = kPhaseReady;
    } else {
      dropPrepared();
    }
  }
  return {publish(base, phase, package, ""), Error()};
}

std::pair<Status, Error> UpdateManager::Preload(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return {PublishedStatus(), Error()};
  const Status base = PublishedStatus();
  if (!idleForWork() || !base.available || base.phase != kPhaseAvailable) return {base, Error()};
  // Reached when a failed Check has set the phase back to available but left prepared_ alone. The
  // finished preparation is used again and only the phase changes.
  if (prepared_ && prepared_->journal().package.source_commit == base.available->source_commit) {
    return {publish(base, kPhaseReady, base.available, base.error_summary), Error()};
  }
  work w(*this, ctx);
  auto [tx, err] = prepare(w.ctx(), *base.available);
  // The error goes to the caller but the published status stays at available, so Install can still
  // prepare the package itself.
  if (err) return {base, Private(err, sensitive())};
  prepared_ = std::move(tx);
  return {publish(base, kPhaseReady, base.available, ""), Error()};
}

std::pair<Status, Error> UpdateManager::Install(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  // Unlike Check and Preload, a request to install must not be dropped silently, so a held lock is
  // reported as an error.
  if (!lock.owns_lock()) return {PublishedStatus(), AlreadyInProgress()};
  const Status base = PublishedStatus();
  if (!idleForWork() || !base.available || (base.phase != kPhaseAvailable && base.phase != kPhaseReady)) {
    return {base, MustCheckFirst()};
  }
  std::unique_ptr<Transaction> tx;
  if (prepared_ && prepared_->journal().package.source_commit == base.available->source_commit) {
    tx = std::move(prepared_);
  } else {
    dropPrepared();
    // Published before the long step so that readers, who need no lock, see the download while mu_
    // is held.
    publish(base, kPhaseDownloading, base.available, "");
    // Ends with this block, so CancelWork reaches the preparation but not arm, which runs on the
    // caller's ctx.
    work w(*this, ctx);
    auto [made, err] = prepare(w.ctx(), *base.available);
    if (err) return failed(err);
    tx = std::move(made);
  }
  // When arming fails the transaction is gone and prepared_ is empty, so the next Install prepares
  // the package afresh.
  if (Error err = arm(ctx, std::move(tx), /*no_relaunch=*/false)) return failed(err);
  // Read again because the download may have published in between. From revision 4, downloading is
  // 5 and restarting must be 6; using base would give 5 a second time.
  const Status armed = PublishedStatus();
  return {publish(armed, kPhaseRestarting, armed.available, armed.error_summary), Error()};
}

Error UpdateManager::arm(const Context& ctx, std::unique_ptr<Transaction> tx, bool no_relaunch) {
  Result<File> pipe = armHelper(ctx, *tx, launch{.policy = policy_, .config_path = config_path_,
                                                 .no_relaunch = no_relaunch});
  if (!pipe) {
    Error discarded = tx->discardUnarmed();
    return Join({pipe.error(), discarded, tx->Close()});
  }
  // Release hands the descriptor over from the File, so it is not closed when pipe goes out of
  // scope.
  exit_pipe_.store(pipe->Release());
  transaction_ = std::move(tx);
  return {};
}

Error UpdateManager::ArmApplyOnQuit(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // Having nothing prepared is a success, as quitting needs no update. closing_ is not tested, so
  // this still works after CancelWork, though not after Shutdown.
  if (closed_ || transaction_ || !prepared_) return {};
  return arm(ctx, std::move(prepared_), /*no_relaunch=*/true);
}

// Must not take mu_: the work to be cancelled holds it until it ends.
void UpdateManager::CancelWork() {
  closing_.store(true);
  std::lock_guard<std::mutex> lock(action_mu_);
  if (action_cancel_) action_cancel_(Error());
}

Error UpdateManager::Shutdown() {
  // Cancelling comes first, or the lock below would be waited for until a running download
  // finished.
  CancelWork();
  std::lock_guard<std::mutex> lock(mu_);
  // A repeated call closes nothing twice and returns the first call's result.
  if (closed_) return close_error_;
  closed_ = true;
  close_error_ = closeFiles();
  return close_error_;
}

// Also runs when open fails part-way, so runtime_ may still be an empty File. Every step is
// carried out even if an earlier one fails, and the errors are joined.
Error UpdateManager::closeFiles() {
  Error runtime = runtime_.Close();
  Error prepared;
  if (prepared_) {
    prepared = Join({prepared_->discardUnarmed(), prepared_->Close()});
    prepared_.reset();
  }
  Error armed;
  if (transaction_) {
    // An armed transaction is closed but not discarded, because the helper still has to carry it
    // out.
    armed = transaction_->Close();
    transaction_.reset();
  }
  Error closed_store;
  if (store_) {
    closed_store = store_->Close();
    store_.reset();
  }
  return Join({runtime, prepared, armed, closed_store});
}

Error UpdateManager::Ready(std::string_view tag, std::string_view commit, std::string_view build_time) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return NewError("Desktop update startup arrived after shutdown");
  // The frontend reports the build it was made from. All three parts must equal the native build,
  // so an application with a mismatched frontend does not get its ready receipt.
  if (tag != build_.tag || commit != build_.commit || build_time != build_.build_time) {
    return NewError("Desktop H5 startup build differs from native app: H5=" + std::string(tag) + "/" +
                    std::string(commit) + "/" + std::string(build_time) + " native=" + build_.tag + "/" +
                    build_.commit + "/" + build_.build_time);
  }
  // Set for ordinary starts too, since recoveryInputs passes it on; only a child goes on to write
  // a receipt.
  frontend_ready_ = true;
  if (child_id_.empty() || child_ready_) return {};
  if (Error err = writeChildReceipt(readyReceipt(child_role_), true, "")) return err;
  child_ready_ = true;
  return {};
}

RecoveryNotice UpdateManager::TakeRecoveryNotice() {
  std::lock_guard<std::mutex> lock(mu_);
  RecoveryNotice notice{.error_summary = std::move(recovery_notice_), .restored = recovery_restored_};
  // A moved-from string has an unspecified value, so it is cleared to make sure a second call
  // returns no summary.
  recovery_notice_.clear();
  notice_pending_ = false;
  return notice;
}

Error UpdateManager::StartupFailed(std::string_view error_summary) {
  std::lock_guard<std::mutex> lock(mu_);
  // Once the ready receipt is out, a later problem no longer counts as a failed startup.
  if (closed_ || child_id_.empty() || child_ready_) return {};
  const std::string summary = Private(NewError(std::string(error_summary)), sensitive()).text();
  return writeChildReceipt(failureReceipt(child_role_), false, summary);
}

Error UpdateManager::ExitReceipt(bool success, std::string_view error_summary) {
  const int pipe = exit_pipe_.load();
  if (pipe < 0) return {};
  std::vector<std::string> hidden;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // After Shutdown the store is gone. Open built app_path_ from the store's parent and the
    // bundle name, so its directory is the same one.
    hidden = {store_ ? store_->parent() : DirectoryOf(app_path_), config_path_, policy_.feed};
  }
  const std::string bytes = formatExitReceipt(success, error_summary, hidden);
  ssize_t n;
  // Done without mu_, so a slow pipe does not hold up other calls. Only an interrupted write is
  // repeated.
  while ((n = ::write(pipe, bytes.data(), bytes.size())) < 0 && errno == EINTR) {
  }
  if (n < 0) return ErrnoFailure("write Desktop update exit receipt", errno);
  if (static_cast<size_t>(n) != bytes.size()) return NewError("short write of Desktop update exit receipt");
  return {};
}

}  // namespace

std::pair<std::shared_ptr<Manager>, Error> Open(std::string_view app_path, std::string_view config_path,
                                                const Build& build, const Policy& policy) {
  if (BaseName(app_path) != kBundleName) {
    return {nullptr, Join({ErrUnavailable(), NewError("Desktop self-update requires its App bundle")})};
  }
  if (!policy.test_root.empty()) {
    if (Error err = validFixtureRoot(policy.test_root)) return {nullptr, err};
  }
  Result<store> opened = openStore(DirectoryOf(app_path));
  if (!opened) {
    Error err = opened.error();
    // Lack of permission also carries ErrUnavailable, so a caller can tell an installation it may
    // not update from one that is broken.
    if (Is(err, ErrPermission())) err = Join({ErrUnavailable(), err});
    return {nullptr, Private(err, {std::string(app_path)})};
  }
  // The path is rebuilt from the directory the store reports, so later comparisons and messages
  // use that form and not the caller's spelling.
  const std::string canonical = opened->parent() + "/" + std::string(kBundleName);
  auto manager = std::make_shared<UpdateManager>(canonical, std::string(config_path), build, policy);
  if (Error err = manager->open(std::move(*opened))) return {nullptr, err};
  return {manager, Error()};
}

}  // namespace brindlex::selfupdate
