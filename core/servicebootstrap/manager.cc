/*
 * Installs the service bundle once per run, on the thread that calls Start, and keeps one status
 * that other threads can read meanwhile. A start first clears abandoned staging folders, then
 * decides under the mutex whether to run. A run fetches the index, downloads into a locked staging
 * folder, verifies the bundle, renames it into place and launches it. Two kinds of lock are at
 * work: the mutex guards the status, the running flag and the cancel function, while file locks
 * keep separate installers and their staging folders apart. Dismiss and Cancel reach a run through
 * its context.
 */
#include "core/servicebootstrap/manager.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "core/redaction/redact.h"
#include "core/selfupdate/store.h"
#include "core/servicebootstrap/detection.h"
#include "core/servicebootstrap/extract.h"
#include "core/servicebootstrap/feeds.h"
#include "core/servicebootstrap/install_lock.h"

namespace brindlex::servicebootstrap {

namespace {

constexpr std::string_view kSummaryContext = "install Brindlex Service failed";
constexpr std::string_view kStagingPrefix = ".brindlex-service-bootstrap-";
constexpr size_t kStagingSuffixLength = 16;

// One shared object, so recordOutcome can recognise this outcome with Is and report it as a status
// of its own instead of a failure. It is allocated once and not destroyed, so it stays valid
// during process exit.
const Error& ErrAlreadyInstalled() {
  static const Error* const err = new Error(NewError("Brindlex Service is already installed"));
  return *err;
}

// The revision is left at its default here; SetLocked stamps it when the status is published.
Status MakeStatus(std::string phase, int64_t progress = 0, std::string version = {}, std::string install_path = {},
                  std::string summary = {}) {
  Status status;
  status.phase = std::move(phase);
  status.progress = progress;
  status.version = std::move(version);
  status.install_path = std::move(install_path);
  status.error_summary = std::move(summary);
  return status;
}

// Decides what clean-up may delete, so it must match the names stagingDir::Create makes: the
// prefix plus exactly 16 lowercase hex digits. The suffix "0123456789abcdef" passes;
// "0123456789ABCDEF" or a suffix of 15 digits does not.
bool IsStagingName(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return false;
  const std::string_view suffix = name.substr(kStagingPrefix.size());
  return suffix.size() == kStagingSuffixLength && suffix.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The staging folders in folder, by their names.
std::vector<std::string> StagingNames(const std::string& folder) {
  // Names are gathered before anything is deleted, so the folder does not change while readdir
  // walks it. A folder that cannot be opened gives an empty list, the same as one with nothing to
  // clean.
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    if (IsStagingName(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return names;
}

// Removes the staging folders in folder that no live run holds: every run
// holds its own folder's lock for its whole life. The caller holds the
// install lock of the folder's target, under which runs make their folders.
void RemoveStaleStaging(const std::string& folder) {
  const std::vector<std::string> names = StagingNames(folder);
  if (names.empty()) return;
  const int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  selfupdate::File held_root(root);
  for (const std::string& name : names) {
    // Opened relative to root, so the check and the removal refer to the same parent folder even
    // if its path is changed meanwhile. O_NOFOLLOW makes a symbolic link with a matching name fail
    // here and be passed over.
    const int fd = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    selfupdate::File staging(fd);
    struct stat st {};
    // A folder of another user is left alone, even where permissions would allow its removal.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) continue;
    // The lock belongs to the open file description, so a live run in this same process also makes
    // this fail. Without LOCK_NB the clean-up would wait for that run to end.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
    (void)selfupdate::removeAllBeneath(root, name);
  }
}

// A private directory in folder that is removed with its content on every
// way out of the run. It is made under the install lock of the run's target,
// after the stale folders of earlier runs are gone, and locked for the run's
// life, so that a later run's clean-up never takes it.
class stagingDir {
 public:
  // The install lock is a local, held for the clean-up and for the gap between mkdir and flock,
  // when the new folder would look stale to another run. It is not kept for the download;
  // verifyAndCommit takes it again.
  static Result<stagingDir> Create(const std::string& folder, const std::string& target) {
    Result<installLock> lock = acquireInstallLock(target);
    if (!lock) return Fail(lock.error());
    RemoveStaleStaging(folder);
    Result<std::string> suffix = selfupdate::nonce();
    if (!suffix) return Fail(suffix.error());
    std::string path = folder + "/" + std::string(kStagingPrefix) + suffix->substr(0, kStagingSuffixLength);
    if (::mkdir(path.c_str(), 0700) != 0) return Fail(ErrnoFailure("mkdir", errno, path));
    // From here the object owns the folder, so a failed open or flock below removes it again
    // through the destructor.
    stagingDir made(std::move(path));
    const int fd = ::open(made.path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoFailure("open", errno, made.path_));
    made.held_ = selfupdate::File(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Fail(ErrnoFailure("flock", errno, made.path_));
    return made;
  }
  // Clearing the source's path leaves one owner. Otherwise the moved-from object in Create would
  // delete the folder as it goes out of scope.
  stagingDir(stagingDir&& other) noexcept : path_(std::move(other.path_)), held_(std::move(other.held_)) {
    other.path_.clear();
  }
  stagingDir(const stagingDir&) = delete;
  // The folder is removed while held_ is still open, since members are destroyed after this body,
  // so the lock covers the removal too.
  ~stagingDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  explicit stagingDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
  selfupdate::File held_;
};

class serviceManager final : public Manager {
 public:
  serviceManager(ChangeFunc on_change, Policy policy, ResolvedPaths paths, Tools tools)
      : policy_(std::move(policy)), paths_(std::move(paths)), tools_(std::move(tools)), on_change_(std::move(on_change)) {}

  Status CurrentStatus() override {
    std::lock_guard lock(mu_);
    return status_;
  }

  // Blocks until the run ends. run_ctx is set just when this call claimed the run, so a start that
  // found another run active returns here without calling finishRun and clearing that run's state.
  Status Start(const Context& ctx, bool retry) override {
    removeStaleStaging();
    std::optional<Context> run_ctx;
    Status decided = prepareStart(ctx, retry, run_ctx);
    if (!run_ctx) return decided;
    Status final_status = executeBootstrap(*run_ctx);
    finishRun();
    return final_status;
  }

  // A dismissal that could not be recorded would come back at the next
  // start, so it is reported as a failure rather than as "skipped"; the run
  // is cancelled either way.
  Status Dismiss() override {
    // The error is true when saving failed. The file is written before the mutex is taken, so
    // readers of the status do not wait for the disk.
    const Error saved = savePersistedState(paths_, true, false);
    CancelFunc cancel;
    Status published;
    {
      std::lock_guard lock(mu_);
      cancel = cancel_;
      published = SetLocked(saved ? MakeStatus("failed", 0, "", "", redaction::ErrorTextSummary(saved.text(), kSummaryContext))
                                  : SkippedStatus());
    }
    // Both calls come after the mutex is released, because it is not recursive: a callback that
    // asked for CurrentStatus would otherwise deadlock. The status is set before the cancel, so
    // the run already finds it when it stops.
    if (cancel) cancel(Error());
    if (on_change_) on_change_(published);
    return published;
  }

  void Cancel() override {
    CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      cancel = cancel_;
    }
    if (cancel) cancel(Error());
  }

 private:
  // Whether to run; sets run_ctx when the run starts.
  Status prepareStart(const Context& ctx, bool retry, std::optional<Context>& run_ctx) {
    // The mutex is held across all the checks, so two simultaneous starts cannot both claim the
    // run. The order matters: an installed bundle is reported even after a dismissal, and retry
    // overrides the saved state but neither detection nor missing feeds.
    std::lock_guard lock(mu_);
    if (running_) return status_;
    if (std::optional<std::string> found = DetectInstalled(paths_)) {
      return SetLocked(MakeStatus("already_installed", 0, "", *found));
    }
    if (!retry) {
      const persistedState state = loadPersistedState(paths_);
      if (state.dismissed || state.completed) return SetLocked(SkippedStatus());
    }
    if (DeriveServiceFeeds(policy_).empty()) return SetLocked(SkippedStatus());
    // The child context ends with the caller's or through cancel_, which is how Dismiss and Cancel
    // stop the run.
    auto [child, cancel] = Context::WithCancel(ctx);
    run_ctx = child;
    cancel_ = cancel;
    running_ = true;
    return SetLocked(MakeStatus("checking"));
  }

  // The staging folders that runs killed before their clean-up left in the
  // Applications folders, each folder under its target's install lock; a
  // folder whose lock another installer holds is left for a later start.
  void removeStaleStaging() const {
    // The unlocked look at the names avoids taking an install lock where there is nothing to
    // remove. RemoveStaleStaging lists them again once the lock is held.
    for (const std::string& folder : {paths_.system_apps_dir, paths_.user_apps_dir}) {
      if (folder.empty() || StagingNames(folder).empty()) continue;
      Result<installLock> lock = acquireInstallLock(folder + "/" + std::string(kServiceBundleName));
      if (lock) RemoveStaleStaging(folder);
    }
  }

  // Later steps rely on earlier ones: the index gives the version shown with failures, and the
  // chosen folder fixes both target and staging place. Each failure leaves through recordOutcome.
  Status executeBootstrap(const Context& ctx) {
    Result<ServiceIndex> index = fetchLatestIndex(ctx, policy_, tools_);
    if (!index) return recordOutcome(ctx, "", "", index.error());
    const std::string& version = index->version;
    Result<std::string> folder = chooseWritableAppsDir(paths_);
    if (!folder) return recordOutcome(ctx, version, "", folder.error());
    const std::string target = *folder + "/" + std::string(kServiceBundleName);
    // Staging lies in the same folder as the target so that the final rename stays within one file
    // system. As a local it also cleans up on each return below.
    Result<stagingDir> staging = stagingDir::Create(*folder, target);
    if (!staging) return recordOutcome(ctx, version, "", Wrap("create staging directory", staging.error()));

    update("downloading", 0, version, "", "");
    const std::string package = staging->path() + "/" + std::string(kStagedPackageName);
    const ProgressFunc progress = [&](int percent) { update("downloading", percent, version, "", ""); };
    if (Error err = downloadArchive(ctx, package, progress, *index, tools_)) {
      return recordOutcome(ctx, version, "", err);
    }
    update("installing", 100, version, "", "");
    auto [install_path, err] = verifyAndCommit(ctx, package, staging->path(), target);
    // The path can be set along with an error: the bundle found when another installer was first,
    // or the new one when only the launch failed. Completion is not recorded in either case.
    if (err) return recordOutcome(ctx, version, install_path, err);
    (void)savePersistedState(paths_, false, true);
    return update("installed", 100, version, install_path, "");
  }

  // Extraction and signature checks run before the install lock is taken, so slow tools do not
  // hold up other installers. The lock then covers detection, rename and launch.
  std::pair<std::string, Error> verifyAndCommit(const Context& ctx, const std::string& package,
                                                const std::string& staging, const std::string& target) {
    Result<std::string> bundle = extractServiceZip(package, staging);
    if (!bundle) return {"", bundle.error()};
    if (Error err = verifyServiceSignature(ctx, *bundle, policy_, tools_)) return {"", err};
    Result<installLock> lock = acquireInstallLock(target);
    if (!lock) return {"", lock.error()};
    // Looked up again because another installer may have finished since prepareStart; under the
    // lock the answer holds against others that take it.
    if (std::optional<std::string> found = DetectInstalled(paths_)) return {*found, ErrAlreadyInstalled()};
    // The last point where cancelling prevents the installation. After the rename the bundle
    // stays, even if the launch is cancelled.
    if (ctx.Done()) return {"", ctx.Err()};
    if (::rename(bundle->c_str(), target.c_str()) != 0) {
      return {"", Wrap("move verified Brindlex Service into Applications",
                                 ErrnoFailure("rename", errno, target))};
    }
    return {target, defaultLaunchServiceApp(ctx, target, tools_)};
  }

  Status recordOutcome(const Context& ctx, const std::string& version, const std::string& install_path,
                       const Error& err) {
    if (Is(err, ErrAlreadyInstalled())) {
      return update("already_installed", 0, "", install_path, "");
    }
    // A cancelled run publishes nothing, so the status that Dismiss set before cancelling is not
    // replaced by a failure.
    if (Is(err, ErrCancelled()) || ctx.Done()) return CurrentStatus();
    return update("failed", 0, version, install_path, redaction::ErrorTextSummary(err.text(), kSummaryContext));
  }

  // Cancelling a finished run's context releases it. cancel_ is reset explicitly, as a move need
  // not leave its source empty, and a later Cancel then has nothing to call.
  void finishRun() {
    CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      cancel = std::move(cancel_);
      cancel_ = nullptr;
      running_ = false;
    }
    if (cancel) cancel(Error());
  }

  // Publishes a run's step: the copy is taken under the mutex and handed to the callback after its
  // release.
  Status update(std::string phase, int progress, const std::string& version, const std::string& install_path,
                std::string summary) {
    Status published;
    {
      std::lock_guard lock(mu_);
      published = SetLocked(MakeStatus(std::move(phase), progress, version, install_path, std::move(summary)));
    }
    if (on_change_) on_change_(published);
    return published;
  }

  // Replaces the status, one revision higher.
  Status SetLocked(Status next) {
    // The caller holds mu_. The revision in next is overwritten, so a new manager's first change
    // carries 1 and readers can tell which of two statuses is later.
    next.revision = status_.revision + 1;
    status_ = std::move(next);
    return status_;
  }

  // These four are constant after construction and are read without the mutex.
  const Policy policy_;
  const ResolvedPaths paths_;
  const Tools tools_;
  const ChangeFunc on_change_;

  std::mutex mu_;
  Status status_ = IdleStatus();  // guarded by mu_
  bool running_ = false;          // guarded by mu_
  CancelFunc cancel_;             // guarded by mu_; the running run's
};

}  // namespace

// Paths are resolved once, and a failure there means no manager is made. The policy is copied, so
// later changes to the caller's object have no effect.
Result<std::shared_ptr<Manager>> NewManagerWith(ChangeFunc on_change, const Policy& policy, Tools tools) {
  Result<ResolvedPaths> paths = ResolvePaths(policy);
  if (!paths) return Fail(paths.error());
  return std::make_shared<serviceManager>(std::move(on_change), policy, std::move(*paths), std::move(tools));
}

// Without a callback, progress can be seen through CurrentStatus alone.
Result<std::shared_ptr<Manager>> NewManager(const Policy& policy) {
  return NewManagerWith(nullptr, policy, DefaultTools());
}

}  // namespace brindlex::servicebootstrap
