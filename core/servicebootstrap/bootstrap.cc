#include "core/servicebootstrap/bootstrap.h"

#include <cstdlib>
#include <mutex>

namespace brindlex::servicebootstrap {

namespace {

class SkippingManager final : public Manager {
 public:
  explicit SkippingManager(Policy policy) : policy_(std::move(policy)) {}

  Status CurrentStatus() override {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }

  // Nothing here can fetch, verify or install the service application, so
  // every start decides not to run.
  Status Start(const Context& /*ctx*/, bool /*retry*/) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_.phase != "skipped") SetSkippedLocked();
    return status_;
  }

  Status Dismiss() override {
    std::lock_guard<std::mutex> lock(mu_);
    SetSkippedLocked();
    return status_;
  }

  // No run is ever in progress.
  void Cancel() override {}

 private:
  void SetSkippedLocked() {
    const uint64_t revision = status_.revision + 1;
    status_ = SkippedStatus();
    status_.revision = revision;
  }

  const Policy policy_;
  std::mutex mu_;
  Status status_ = IdleStatus();  // guarded by mu_
};

Status PhaseOnly(std::string phase) {
  Status status;
  status.phase = std::move(phase);
  return status;
}

}  // namespace

Status SkippedStatus() { return PhaseOnly("skipped"); }
Status IdleStatus() { return PhaseOnly("idle"); }

Error DecodeJson(const json::Value& v, Policy& out) {
  json::ObjectReader r(v, "Policy");
  r.Field("feed", out.feed)
      .Field("fallback_feed", out.fallback_feed)
      .Field("desktop_feed", out.desktop_feed)
      .Field("cloud_base_url", out.cloud_base_url)
      .Field("arch", out.arch)
      .Field("team", out.team)
      .Field("state_dir", out.state_dir)
      .Field("system_apps_dir", out.system_apps_dir)
      .Field("user_apps_dir", out.user_apps_dir)
      .Field("service_data_root", out.service_data_root);
  return r.Finish();
}

void WriteJson(json::Writer& w, const Status& status) {
  w.BeginObject().Key("phase").String(status.phase).Key("progress").Int(status.progress);
  if (!status.version.empty()) w.Key("version").String(status.version);
  if (!status.install_path.empty()) w.Key("install_path").String(status.install_path);
  if (!status.error_summary.empty()) w.Key("error_summary").String(status.error_summary);
  w.Key("revision").Uint(status.revision).EndObject();
}

Result<std::shared_ptr<Manager>> NewManager(const Policy& policy) {
  Policy resolved = policy;
  if (resolved.system_apps_dir.empty()) resolved.system_apps_dir = "/Applications";
  if (resolved.user_apps_dir.empty() || resolved.state_dir.empty() || resolved.service_data_root.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
      return Fail(NewError("resolve user home directory: $HOME is not defined"));
    }
    const std::string home_dir(home);
    if (resolved.user_apps_dir.empty()) resolved.user_apps_dir = home_dir + "/Applications";
    if (resolved.state_dir.empty()) resolved.state_dir = home_dir + "/.brindlex";
    if (resolved.service_data_root.empty()) resolved.service_data_root = home_dir + "/.brindlex";
  }
  return std::make_shared<SkippingManager>(std::move(resolved));
}

}  // namespace brindlex::servicebootstrap
