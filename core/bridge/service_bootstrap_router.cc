#include "core/bridge/service_bootstrap_router.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "core/bridge/host_state.h"
#include "core/servicebootstrap/bootstrap.h"

namespace brindlex::bridge {

namespace {

struct serviceBootstrapInput {
  servicebootstrap::Policy policy;
  bool retry = false;
};

Error DecodeJson(const json::Value& v, serviceBootstrapInput& out) {
  json::ObjectReader r(v, "serviceBootstrapInput");
  r.Field("policy", out.policy).Field("retry", out.retry);
  return r.Finish();
}

// One per process, never destroyed. mu guards the fields and is taken
// without the host lock held. It is never held while the manager works: the
// one manager call under it is the Cancel of a manager being replaced, which
// only signals its run.
struct serviceBootstrapOwner {
  std::mutex mu;
  std::shared_ptr<servicebootstrap::Manager> manager;
  ServiceBootstrapFactory factory = servicebootstrap::NewManager;
};

serviceBootstrapOwner& Owner() {
  static serviceBootstrapOwner* const owner = new serviceBootstrapOwner();
  return *owner;
}

std::shared_ptr<servicebootstrap::Manager> CurrentManager() {
  serviceBootstrapOwner& owner = Owner();
  std::lock_guard<std::mutex> lock(owner.mu);
  return owner.manager;
}

ServiceBootstrapFactory CurrentFactory() {
  serviceBootstrapOwner& owner = Owner();
  std::lock_guard<std::mutex> lock(owner.mu);
  return owner.factory;
}

void resolveServiceBootstrapPolicy(servicebootstrap::Policy& policy, const config::Config& config) {
  if (policy.cloud_base_url.empty()) policy.cloud_base_url = config.cloud.base_url;
  if (policy.state_dir.empty() && !config.path.empty()) policy.state_dir = DirName(config.path);
  // Lets a test or a staging installation name its own index (which still
  // must be https, and whose package must still pass the signature check).
  if (const char* feed = std::getenv(kServiceFeedVariable); feed != nullptr && feed[0] != '\0') {
    policy.feed = feed;
    policy.fallback_feed.clear();
  }
}

Outcome StatusOutcome(const servicebootstrap::Status& status) {
  return WithResult([&](json::Writer& w) { servicebootstrap::WriteJson(w, status); });
}

}  // namespace

Outcome DispatchServiceBootstrap(const Command& cmd) {
  serviceBootstrapInput input;
  if (!cmd.service_bootstrap.empty()) {
    Result<json::Document> doc = json::Document::Parse(cmd.service_bootstrap.text);
    if (!doc) return Failed(doc.error());
    if (Error err = json::Decode(doc->root(), input)) return Failed(err);
  }

  const std::string& name = cmd.operation;
  if (name == "service_bootstrap_initialize") {
    config::Config config;
    {
      hostState& h = Host();
      std::lock_guard<std::mutex> lock(h.mu);
      config = h.config;
    }
    resolveServiceBootstrapPolicy(input.policy, config);
    Result<std::shared_ptr<servicebootstrap::Manager>> manager = CurrentFactory()(input.policy);
    if (!manager) return Failed(manager.error());
    {
      // Once replaced, a manager is out of reach of "service_bootstrap_cancel"
      // and of "shutdown", so its run is cancelled first.
      serviceBootstrapOwner& owner = Owner();
      std::lock_guard<std::mutex> lock(owner.mu);
      if (owner.manager) owner.manager->Cancel();
      owner.manager = *manager;
    }
    return StatusOutcome((*manager)->CurrentStatus());
  }
  if (name == "service_bootstrap_start") {
    auto manager = CurrentManager();
    return StatusOutcome(manager ? manager->Start(Context::Background(), input.retry)
                                 : servicebootstrap::SkippedStatus());
  }
  if (name == "service_bootstrap_status") {
    auto manager = CurrentManager();
    return StatusOutcome(manager ? manager->CurrentStatus() : servicebootstrap::IdleStatus());
  }
  if (name == "service_bootstrap_cancel") {
    CancelServiceBootstrap();
    return {};
  }
  if (name == "service_bootstrap_dismiss") {
    auto manager = CurrentManager();
    return StatusOutcome(manager ? manager->Dismiss() : servicebootstrap::SkippedStatus());
  }
  return Failed(NewError("unsupported Desktop service bootstrap action"));
}

void SetServiceBootstrapFactoryForTesting(ServiceBootstrapFactory factory) {
  serviceBootstrapOwner& owner = Owner();
  std::lock_guard<std::mutex> lock(owner.mu);
  owner.factory = std::move(factory);
}

void CancelServiceBootstrap() {
  if (auto manager = CurrentManager()) manager->Cancel();
}

}  // namespace brindlex::bridge
