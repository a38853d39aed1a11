#include "core/selfupdate/apply_if_idle.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>

#include "build_settings/update_tools.h"
#include "core/base/tool_path.h"
#include "core/selfupdate/bundle_tree.h"
#include "core/selfupdate/feed.h"
#include "core/selfupdate/path_names.h"
#include "core/selfupdate/recovery.h"
#include "core/selfupdate/run_command.h"
#include "core/selfupdate/update_errors.h"
#include "core/selfupdate/updater.h"
#include "core/selfupdate/verify.h"

namespace brindlex::selfupdate {

namespace {

constexpr std::chrono::seconds kRegistrationBudget{5};

// The path cleaned by text: no empty, "." or ".." parts (".." removes the
// part before it), no trailing slash.
std::string Clean(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (part != ".." || !absolute) {
      parts.push_back(part);
    }
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string ContainingFolder(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

Hooks IdleHooks(const Verifier& verifier) {
  Hooks hooks;
  hooks.verify = verifier;
  hooks.start = [](const Context& ctx, const std::string& bundle, std::string_view role, const App&) {
    if (role == "new") refreshMacOSBundleRegistration(ctx, bundle);
    return Error();
  };
  hooks.stop = [](const Context&) { return Error(); };
  hooks.confirm = [](const Context&, const App&) { return Error(); };
  return hooks;
}

// The recovery of an interrupted transaction by this process, which runs
// from the installed bundle and holds the runtime lock: no page shows a
// diagnosis here.
Error settleInterrupted(const Context& ctx, const store& s, const App& installed, const Verifier& verifier,
                        const Policy& policy) {
  RecoveryInputs in{.parent = s.parent(),
                    .current = installed,
                    .frontend_ready = true,
                    .notice_pending = false,
                    .hooks = Hooks{.verify = verifier, .start = {}, .stop = {}, .confirm = {}},
                    .policy = policy};
  return clearFinished(ctx, in);
}

}  // namespace

bool isLockBusy(const Error& err) { return isWouldBlock(err); }

Result<IdleLock> acquireExclusiveIdleLock(const store& s, std::string_view name) {
  Result<File> file = s.lock(name, /*exclusive=*/true);
  if (file) return IdleLock{std::move(*file), false};
  if (isLockBusy(file.error())) return IdleLock{File(), true};
  return Fail(file.error());
}

Result<App> readIdleApp(const std::string& bundle, const Build& running, const Policy& policy) {
  Result<App> app = readAppRecord(bundle);
  if (!app) return app;
  if (app->build != running) return Fail(NewError("Desktop running build differs from its installed bundle"));
  const bool fixture = !policy.test_root.empty();
  if (app->source_state == "development" && !fixture) {
    return Fail(Join({ErrUnavailable(), NewError("Desktop development update requires its isolated profile")}));
  }
  if (Error err = validateApp(*app, policy.arch, fixture)) return Fail(err);
  Result<std::string> digest = fileSHA(bundle + "/" + std::string(kExecutablePath));
  if (!digest) return Fail(digest.error());
  app->executable_sha256 = *digest;
  return app;
}

Result<IdleInstallation> openIdleStore(std::string_view app_path, const Build& running, const Policy& policy) {
  if (BaseName(app_path) != kBundleName) {
    return Fail(Join({ErrUnavailable(), NewError("Desktop self-update requires its App bundle")}));
  }
  if (!policy.test_root.empty()) {
    if (Error err = validFixtureRoot(policy.test_root)) return Fail(err);
  }
  Result<store> opened = openStore(ContainingFolder(app_path));
  if (!opened) {
    Error err = Is(opened.error(), ErrPermission()) ? Join({ErrUnavailable(), opened.error()}) : opened.error();
    return Fail(Private(err, {std::string(app_path)}));
  }
  Result<App> installed = readIdleApp(opened->parent() + "/" + std::string(kBundleName), running, policy);
  if (!installed) return Fail(Join({installed.error(), opened->Close()}));
  return IdleInstallation{std::move(*opened), std::move(*installed)};
}

std::pair<ApplyIfIdleResult, Error> replaceIdleBundle(const Context& ctx, const std::string& bundle,
                                                      const Build& current, const Verifier& verifier,
                                                      const Policy& policy, const Package& package) {
  const std::vector<std::string> hidden = {ContainingFolder(bundle), policy.feed, package.url};
  const Hooks hooks = IdleHooks(verifier);
  auto [tx, prepared] = Transaction::Prepare(ctx, bundle, hooks, policy, package);
  if (prepared) {
    if (isLockBusy(prepared)) return {ApplyIfIdleResult{"busy_updating", current, std::nullopt}, Error()};
    return {ApplyIfIdleResult{"", current, std::nullopt}, Private(prepared, hidden)};
  }
  ApplyIfIdleResult result{"", current, std::nullopt};
  Error err = tx->Replace(ctx, hooks);
  if (err) {
    err = Private(err, hidden);
  } else {
    result.status = "updated";
    result.target = tx->journal().new_app.build;
  }
  return {result, Join({err, tx->Close()})};
}

std::pair<ApplyIfIdleResult, Error> applyIfIdleWithVerify(const Context& ctx, std::string_view app_path,
                                                          const Build& running, const Verifier& verifier,
                                                          const Policy& policy) {
  Result<IdleInstallation> idle = openIdleStore(app_path, running, policy);
  if (!idle) return {ApplyIfIdleResult{}, idle.error()};
  store& s = idle->installation;
  const Build current = idle->installed.build;
  IdleLock runtime;
  auto run = [&]() -> std::pair<ApplyIfIdleResult, Error> {
    Result<IdleLock> probed = acquireExclusiveIdleLock(s, kRuntimeLock);
    if (!probed) return {ApplyIfIdleResult{"", current, std::nullopt}, probed.error()};
    runtime = std::move(*probed);
    if (runtime.busy) return {ApplyIfIdleResult{"busy_running", current, std::nullopt}, Error()};
    Result<IdleLock> intent = acquireExclusiveIdleLock(s, kIntentLock);
    if (!intent) return {ApplyIfIdleResult{"", current, std::nullopt}, intent.error()};
    if (intent->busy) return {ApplyIfIdleResult{"busy_updating", current, std::nullopt}, Error()};
    if (Error err = intent->file.Close()) return {ApplyIfIdleResult{"", current, std::nullopt}, err};
    // An interrupted update is settled here as the application would settle
    // it, so that an installation updated only from the command line never
    // stays blocked by it; then the installed bundle is read again.
    if (Error err = settleInterrupted(ctx, s, idle->installed, verifier, policy)) {
      if (isLockBusy(err)) return {ApplyIfIdleResult{"busy_updating", current, std::nullopt}, Error()};
      return {ApplyIfIdleResult{"", current, std::nullopt}, Private(err, {s.parent(), policy.feed})};
    }
    Result<App> settled = readIdleApp(s.parent() + "/" + std::string(kBundleName), running, policy);
    if (!settled) return {ApplyIfIdleResult{"", current, std::nullopt}, Private(settled.error(), {s.parent()})};
    idle->installed = std::move(*settled);
    auto [package, checked] = Check(ctx, idle->installed, policy);
    if (checked) return {ApplyIfIdleResult{"", current, std::nullopt}, Private(checked, {s.parent(), policy.feed})};
    if (!package) return {ApplyIfIdleResult{"current", current, std::nullopt}, Error()};
    return replaceIdleBundle(ctx, s.parent() + "/" + std::string(kBundleName), current, verifier, policy, *package);
  };
  auto [result, err] = run();
  return {result, Join({err, runtime.file.Close(), s.Close()})};
}

std::pair<ApplyIfIdleResult, Error> ApplyIfIdle(const Context& ctx, std::string_view app_path, const Build& build,
                                                const Policy& policy) {
  const Verifier verifier = [policy](const Context& c, const std::string& bundle, const Package* expected) {
    return VerifyApp(c, bundle, expected, policy);
  };
  return applyIfIdleWithVerify(ctx, app_path, build, verifier, policy);
}

void touchBundleRoot(const std::string& bundle) { (void)::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0); }

bool isApplicationsBundle(std::string_view bundle) {
  const std::string path = Clean(bundle);
  if (!path.ends_with(".app")) return false;
  const std::string parent = ContainingFolder(path);
  if (parent == "/Applications") return true;
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' && parent == Clean(std::string(home) + "/Applications");
}

void refreshMacOSBundleRegistration(const Context& ctx, const std::string& bundle) {
  touchBundleRoot(bundle);
  if (!isApplicationsBundle(bundle)) return;
  auto [bounded, cancel] = Context::WithTimeout(ctx, kRegistrationBudget);
  (void)runCommand(bounded, ToolPath(kLsregisterTool), {"-f", bundle});
  cancel(Error());
}

}  // namespace brindlex::selfupdate
