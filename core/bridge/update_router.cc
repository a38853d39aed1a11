#include "core/bridge/update_router.h"

#include <chrono>
#include <mutex>
#include <string>

#include "core/bridge/host_state.h"
#include "core/config/load_config.h"
#include "core/redaction/core_summary.h"
#include "core/selfupdate/update_records.h"
#include "core/selfupdate/updater.h"
#include "core/versioninfo/versioninfo.h"

namespace brindlex::bridge {

namespace {

constexpr std::chrono::seconds kApplyIfIdleBudget{120};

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

// One per process, never destroyed. mu is taken before the host lock, never
// after. Set once by the first "update_initialize" that gets past its checks.
struct updater {
  std::mutex mu;
  bool initialized = false;
  Error initial_failure;  // the "unavailable" failure that Open answered
};

updater& Updater() {
  static updater* const u = new updater();
  return *u;
}

selfupdate::Build NormalizedBuild() {
  versioninfo::Info info = versioninfo::Stamped().Normalized();
  return selfupdate::Build{info.tag, info.commit, info.build_time};
}

Outcome UpdateInitialize(const updateInput& input) {
  updater& u = Updater();
  std::lock_guard<std::mutex> lock(u.mu);
  if (u.initialized) return Failed(NewError("Desktop update owner already initialized"));
  const selfupdate::Build build = NormalizedBuild();
  std::string host_config_path;
  {
    hostState& h = Host();
    std::lock_guard<std::mutex> host_lock(h.mu);
    host_config_path = h.config.path;
  }
  std::string config_path = input.config_path;
  if (!config_path.empty()) {
    if (host_config_path.empty()) return Failed(NewError("Desktop configuration must initialize before its updater"));
    config_path = host_config_path;
  }
  Error err = selfupdate::Open(input.app_path, config_path, build, input.policy);
  if (!Is(err, selfupdate::ErrUnavailable())) return Failed(err);
  u.initialized = true;
  u.initial_failure = err;
  return WithResult([&](json::Writer& w) {
    w.BeginObject()
        .Key("available").Bool(false)
        .Key("error_summary").String(desktopclient::ErrorSummary(err))
        .EndObject();
  });
}

Outcome UpdateApplyIfIdle(const updateInput& input) {
  Result<config::Config> config = config::LoadConfig(input.config_path);
  if (!config) return Failed(config.error());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kApplyIfIdleBudget);
  Error err = selfupdate::ApplyIfIdle(ctx, input.app_path, NormalizedBuild(), input.policy);
  cancel(Error());
  return Failed(err);
}

Outcome UpdateHelper(const updateInput& input) {
  Result<config::Config> config = config::LoadConfig(input.config_path);
  if (!config) return Failed(config.error());
  return Failed(selfupdate::RunHelper(Context::Background(), input.parent, input.id, input.policy));
}

Outcome UpdateStatus() {
  const selfupdate::Build build = NormalizedBuild();
  return WithResult([&](json::Writer& w) {
    w.BeginObject().Key("phase").String("idle").Key("current");
    selfupdate::WriteJson(w, build);
    w.Key("revision").Uint(0).EndObject();
  });
}

}  // namespace

Outcome DispatchUpdate(const Command& cmd) {
  updateInput input;
  Result<json::Document> doc = json::Document::Parse(cmd.update.text);
  if (!doc) return Failed(doc.error());
  if (Error err = json::Decode(doc->root(), input)) return Failed(err);

  const std::string& name = cmd.operation;
  if (name == "update_helper") return UpdateHelper(input);
  if (name == "update_initialize") return UpdateInitialize(input);
  if (name == "update_apply_if_idle") return UpdateApplyIfIdle(input);
  if (name == "update_status") return UpdateStatus();

  Error initial_failure;
  {
    updater& u = Updater();
    std::lock_guard<std::mutex> lock(u.mu);
    initial_failure = u.initial_failure;
  }
  // Every other action needs a manager, and none is ever opened.
  if (initial_failure) return Failed(initial_failure);
  return Failed(NewError("Desktop self-update is unavailable outside its packaged app"));
}

}  // namespace brindlex::bridge
