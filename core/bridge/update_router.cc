/*
 * Decodes an update command and carries it out, either on the process's one update manager or, for
 * the helper and apply-if-idle operations, without it. UpdateInitialize fills the shared owner
 * once, with a manager or with the reason there is none, and later actions depend on which of the
 * two it finds. Those actions copy the owner's fields under its lock and work after releasing it,
 * so a long download does not block a status request. The outside functions are reached through a
 * replaceable set of services, and page-facing statuses pass through one projection.
 */
#include "core/bridge/update_router.h"

#include "core/bridge/log_operations.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/bridge/host_state.h"
#include "core/bridge/log_operations.h"
#include "core/cloudroute/origin.h"
#include "core/config/load_config.h"
#include "core/redaction/core_summary.h"
#include "core/versioninfo/versioninfo.h"

namespace brindlex::bridge {

namespace {

// Limits the actions that are given the common context: check, install and preload.
constexpr std::chrono::seconds kActionBudget{60};
constexpr std::chrono::milliseconds kArmOnQuitBudget{1500};
constexpr std::chrono::seconds kApplyIfIdleBudget{120};

// A check that lost to another process updating this installation is an
// expected outcome, not a fault worth a diagnostic.
constexpr std::string_view kForeignUpdateText = "another Desktop update owns this installation";

// One input serves all the operations, each of which reads only the members it needs. A member
// left out keeps its default, so an exit receipt without "success" counts as unsuccessful.
struct updateInput {
  std::string app_path;
  std::string config_path;
  selfupdate::Policy policy;
  selfupdate::Build build;
  bool success = false;
  std::string parent;
  std::string id;
  std::string error_summary;
};

// The name given to the reader appears in decoding failures, as in "updateInput.policy.bucket", so
// changing it changes reply texts.
Error DecodeJson(const json::Value& v, updateInput& out) {
  json::ObjectReader r(v, "updateInput");
  r.Field("app_path", out.app_path)
      .Field("config_path", out.config_path)
      .Field("policy", out.policy)
      .Field("build", out.build)
      .Field("success", out.success)
      .Field("parent", out.parent)
      .Field("id", out.id)
      .Field("error_summary", out.error_summary);
  return r.Finish();
}

// Hands a diagnostic to the native log; without an open log owner it is
// dropped.
void recordUpdateDiagnostic(const NativeDiagnostic& d) {
  RecordNativeDiagnostic(d.level, d.event, d.operation, d.error_code, d.reason, d.message);
}

UpdateServices DefaultServices() {
  return UpdateServices{
      .open = selfupdate::Open,
      .apply_if_idle = selfupdate::ApplyIfIdle,
      .run_helper = selfupdate::RunHelper,
      .record_diagnostic = recordUpdateDiagnostic,
  };
}

// One per process, never destroyed. Lock order: mu before the host lock,
// never after. mu is held for the whole of "update_initialize" and otherwise
// only to read the fields.
struct updater {
  std::mutex mu;
  // Set by the first "update_initialize" that opened a manager or met the
  // "unavailable" failure; never cleared, so a second one is refused.
  std::shared_ptr<selfupdate::Manager> manager;  // guarded by mu
  Error initial_failure;                         // guarded by mu
  UpdateServices services = DefaultServices();   // guarded by mu
};

updater& Updater() {
  static updater* const u = new updater();
  return *u;
}

// Returns a copy, so that the service can be called without the lock; the helper and apply-if-idle
// calls may run for a long time.
UpdateServices CurrentServices() {
  updater& u = Updater();
  std::lock_guard<std::mutex> lock(u.mu);
  return u.services;
}

// The single source of the running build for the initialise, apply-if-idle and managerless status
// operations, so that they agree on it.
selfupdate::Build NormalizedBuild() {
  const versioninfo::Info info = versioninfo::Stamped().Normalized();
  return selfupdate::Build{info.tag, info.commit, info.build_time};
}

// Fills the gaps of the caller's policy from the configuration, with a different precedence for
// each member. A feed override in the configuration beats the caller's feed, while the cloud
// address is the caller's, then the configuration's, then the built-in origin. The bucket
// directory defaults to the configuration file's folder, so /x/desktop.toml gives /x. Early access
// is on if either side asks for it, and neither can switch off the other's choice.
void resolveUpdatePolicy(selfupdate::Policy& policy, const config::Config& config) {
  if (!config.update.feed_override.empty()) policy.feed = config.update.feed_override;
  if (policy.cloud_base_url.empty()) policy.cloud_base_url = config.cloud.base_url;
  if (policy.cloud_base_url.empty()) policy.cloud_base_url = cloudroute::ChinaProdOrigin();
  if (policy.bucket_dir.empty() && !config.path.empty()) policy.bucket_dir = DirName(config.path);
  policy.early_access = policy.early_access || config.update.early_access;
}

// The configuration file and the log directory, which are checked against the application path
// before an update is opened or applied.
std::vector<std::string> DataPaths(const config::Config& config) { return {config.path, config.log.dir}; }

// What the page is shown of an update status: never the package's location,
// digest or size.
void WriteUpdateProjection(json::Writer& w, const selfupdate::Status& status) {
  // Phase, current build and revision are always written, while the other members appear only when
  // they have something to say. A reader must therefore take a missing "available" as no update on
  // offer.
  w.BeginObject().Key("phase").String(status.phase).Key("current");
  selfupdate::WriteJson(w, status.current);
  w.Key("revision").Uint(status.revision);
  if (!status.error_summary.empty()) w.Key("error_summary").String(status.error_summary);
  if (status.available) {
    const selfupdate::Package& package = *status.available;
    w.Key("available");
    selfupdate::WriteJson(w, package.build);
    // The level is worked out against the current build, so the same package can be more pressing
    // for one installation than for another.
    w.Key("reminder_level").String(package.EffectiveReminderLevel(status.current));
    if (!package.min_supported_version.empty()) {
      w.Key("min_supported_version").String(package.min_supported_version);
    }
    const std::string notes = package.SanitizedReleaseNotes();
    if (!notes.empty()) w.Key("release_notes").String(notes);
  }
  w.EndObject();
}

// A failure does not replace the status: both go into the reply, and the page can show the phase
// reached beside the error.
Outcome ProjectionOutcome(const selfupdate::Status& status, Error err = {}) {
  return WithResult([&](json::Writer& w) { WriteUpdateProjection(w, status); }, std::move(err));
}

// The lock is held to the end so that two initialises at once cannot both open a manager. Only two
// endings are stored, an opened manager and the unavailable failure; after any other failure the
// owner is still empty and the shell may try again.
Outcome UpdateInitialize(const updateInput& input) {
  updater& u = Updater();
  std::lock_guard<std::mutex> lock(u.mu);
  if (u.manager || u.initial_failure) return Failed(NewError("Desktop update owner already initialized"));

  const selfupdate::Build build = NormalizedBuild();
  config::Config config;
  {
    hostState& h = Host();
    std::lock_guard<std::mutex> host_lock(h.mu);
    // Copied so that the host lock is released before the path checks and the opening of the
    // manager.
    config = h.config;
  }

  if (Error err = selfupdate::ProtectDataPaths(input.app_path, DataPaths(config))) {
    // Unavailable is a lasting property of the installation and is answered as a result with
    // "available": false. Other failures are returned as such and not stored.
    if (!Is(err, selfupdate::ErrUnavailable())) return Failed(err);
    u.initial_failure = err;
    return WithResult([&](json::Writer& w) {
      w.BeginObject()
          .Key("available").Bool(false)
          .Key("error_summary").String(desktopclient::ErrorSummary(err))
          .EndObject();
    });
  }

  // The updater must use the configuration the host runs with, not one the
  // shell names afresh.
  std::string config_path = input.config_path;
  if (!config_path.empty()) {
    // The given path only says that the caller wants a configuration; its text is replaced by the
    // host's. Without a host path there is nothing to replace it with, so the call is refused.
    if (config.path.empty()) return Failed(NewError("Desktop configuration must initialize before its updater"));
    config_path = config.path;
  }
  selfupdate::Policy policy = input.policy;
  resolveUpdatePolicy(policy, config);

  auto [manager, err] = u.services.open(input.app_path, config_path, build, policy);
  const bool unavailable = Is(err, selfupdate::ErrUnavailable());
  if (err && !unavailable) return Failed(err);
  u.manager = std::move(manager);
  // Empty when the manager opened, and otherwise the unavailable failure that later actions
  // repeat. One of the two fields thus marks the owner as initialised.
  u.initial_failure = err;
  return WithResult([&](json::Writer& w) {
    w.BeginObject();
    if (unavailable) {
      w.Key("available").Bool(false).Key("error_summary").String(desktopclient::ErrorSummary(err));
    } else {
      // Looks at the resolved policy, so a feed that comes only from the configuration's override
      // counts too.
      w.Key("available").Bool(true).Key("has_feed").Bool(!policy.feed.empty());
    }
    w.EndObject();
  });
}

// Works from the configuration file named in the command and touches neither the host's
// configuration nor the manager, so it can run in a process that has initialised neither. The data
// paths are checked before the service is called, and here even the unavailable failure is
// returned as a failure.
Outcome UpdateApplyIfIdle(const updateInput& input) {
  Result<config::Config> config = config::LoadConfig(input.config_path);
  if (!config) return Failed(config.error());
  if (Error err = selfupdate::ProtectDataPaths(input.app_path, DataPaths(*config))) return Failed(err);
  selfupdate::Policy policy = input.policy;
  resolveUpdatePolicy(policy, *config);
  const selfupdate::Build build = NormalizedBuild();
  const UpdateServices services = CurrentServices();

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kApplyIfIdleBudget);
  auto [result, err] = services.apply_if_idle(ctx, input.app_path, build, policy);
  cancel(Error());
  // The result is written even when the service failed, so the caller learns both.
  return WithResult([&](json::Writer& w) { selfupdate::WriteJson(w, result); }, err);
}

// Like apply-if-idle, this reads its own configuration and needs no manager. Failed is given the
// service's error as it comes; when that is empty, the reply has no error members.
Outcome UpdateHelper(const updateInput& input) {
  Result<config::Config> config = config::LoadConfig(input.config_path);
  if (!config) return Failed(config.error());
  selfupdate::Policy policy = input.policy;
  resolveUpdatePolicy(policy, *config);
  // The helper runs its transaction to the end: nothing here may cut it off.
  return Failed(CurrentServices().run_helper(Context::Background(), input.parent, input.id, policy));
}

// The revision stays at its default of 0, and no package or error is shown, even if an earlier
// initialise stored a failure.
Outcome UpdateStatusWithoutManager() {
  selfupdate::Status status;
  status.phase = "idle";
  status.current = NormalizedBuild();
  return ProjectionOutcome(status);
}

void ReportFailedCheck(const UpdateServices& services, const Error& err) {
  // The text is searched for anywhere in the message, so the failure is also recognised when other
  // errors wrap it. A successful check ends here as well.
  if (!err || err.text().find(kForeignUpdateText) != std::string::npos) return;
  services.record_diagnostic(NativeDiagnostic{
      .level = "warn",
      .event = "desktop.update.check",
      .operation = "background_update_check",
      .error_code = "desktop_update_check_failed",
      .reason = "update_check_failed",
      .message = desktopclient::ErrorSummary(err),
  });
}

// The caller must hold a reference to the manager for the whole call and must not hold the update
// lock, since an action may take up to a minute. Each branch only sets the outcome and falls
// through to the end, where the context is released.
Outcome dispatchUpdateAction(selfupdate::Manager& manager, const std::string& name, const updateInput& input,
                             const UpdateServices& services) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kActionBudget);
  Outcome outcome;
  if (name == "update_check") {
    auto [status, err] = manager.Check(ctx);
    // The failure goes to the native log as well as into the reply.
    ReportFailedCheck(services, err);
    outcome = ProjectionOutcome(status, err);
  } else if (name == "update_install") {
    auto [status, err] = manager.Install(ctx);
    outcome = ProjectionOutcome(status, err);
  } else if (name == "update_preload") {
    auto [status, err] = manager.Preload(ctx);
    outcome = ProjectionOutcome(status, err);
  } else if (name == "update_arm_on_quit") {
    // Starts from the background context instead of the common one, so it has its own limit of 1.5
    // seconds.
    auto [arm_ctx, arm_cancel] = Context::WithTimeout(Context::Background(), kArmOnQuitBudget);
    outcome = Failed(manager.ArmApplyOnQuit(arm_ctx));
    arm_cancel(Error());
  } else if (name == "update_ready") {
    // The recovery notice is taken only after Ready has succeeded; when it fails, the notice is
    // left for a later call.
    if (Error err = manager.Ready(input.build.tag, input.build.commit, input.build.build_time)) {
      outcome = Failed(err);
    } else {
      const selfupdate::RecoveryNotice notice = manager.TakeRecoveryNotice();
      outcome = WithResult([&](json::Writer& w) {
        w.BeginObject()
            .Key("recovery_error_summary").String(notice.error_summary)
            .Key("recovery_restored").Bool(notice.restored)
            .EndObject();
      });
    }
  } else if (name == "update_cancel") {
    // The outcome stays empty, which is answered as {}.
    manager.CancelWork();
  } else if (name == "update_shutdown") {
    outcome = Failed(manager.Shutdown());
  } else if (name == "update_exit_receipt") {
    outcome = Failed(manager.ExitReceipt(input.success, input.error_summary));
  } else if (name == "update_startup_failed") {
    outcome = Failed(manager.StartupFailed(input.error_summary));
  } else {
    outcome = Failed(NewError("unsupported Desktop self-update action"));
  }
  cancel(Error());
  return outcome;
}

}  // namespace

// Affects the calls that read the services afterwards. A manager that is already open stays in
// place, so a test must set its services before the initialise.
void SetUpdateServicesForTesting(UpdateServices services) {
  updater& u = Updater();
  std::lock_guard<std::mutex> lock(u.mu);
  u.services = std::move(services);
}

Outcome DispatchUpdate(const Command& cmd) {
  // An absent member is an empty text, which fails like any empty JSON input;
  // null decodes to an empty input.
  updateInput input;
  // Decoding comes before any look at the name or the owner, so malformed input gets the same
  // error in every state.
  Result<json::Document> doc = json::Document::Parse(cmd.update.text);
  if (!doc) return Failed(doc.error());
  if (Error err = json::Decode(doc->root(), input)) return Failed(err);

  const std::string& name = cmd.operation;
  // These three are handled before the fields are read below: the helper and apply-if-idle need no
  // manager, and the initialise takes the update lock itself, which would deadlock if it were
  // already held.
  if (name == "update_helper") return UpdateHelper(input);
  if (name == "update_initialize") return UpdateInitialize(input);
  if (name == "update_apply_if_idle") return UpdateApplyIfIdle(input);

  std::shared_ptr<selfupdate::Manager> manager;
  Error initial_failure;
  UpdateServices services;
  {
    // One lock for all three fields gives a consistent picture, and the copied reference keeps the
    // manager alive for the action after the lock is released.
    updater& u = Updater();
    std::lock_guard<std::mutex> lock(u.mu);
    manager = u.manager;
    initial_failure = u.initial_failure;
    services = u.services;
  }
  if (name == "update_status") {
    // Answered before the manager is required, so a page can ask for the status at any time, also
    // when updates are unavailable.
    return manager ? ProjectionOutcome(manager->PublishedStatus()) : UpdateStatusWithoutManager();
  }
  if (manager) return dispatchUpdateAction(*manager, name, input, services);
  // The stored reason is more exact than the general text below, which remains for a process where
  // no initialise has stored anything. An unknown name is called unsupported only when there is a
  // manager to try it on.
  if (initial_failure) return Failed(initial_failure);
  return Failed(NewError("Desktop self-update is unavailable outside its packaged app"));
}

}  // namespace brindlex::bridge
