#include <mutex>

#include "core/servicebootstrap/bootstrap.h"
#include "core/servicebootstrap/detection.h"

namespace brindlex::servicebootstrap {

namespace {

class SkippingManager final : public Manager {
 public:
  explicit SkippingManager(ResolvedPaths paths) : paths_(std::move(paths)) {}

  Status CurrentStatus() override {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }

  // Nothing here fetches the service application yet, so every start decides
  // not to run.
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

  void Cancel() override {}

 private:
  void SetSkippedLocked() {
    const uint64_t revision = status_.revision + 1;
    status_ = SkippedStatus();
    status_.revision = revision;
  }

  const ResolvedPaths paths_;
  std::mutex mu_;
  Status status_ = IdleStatus();  // guarded by mu_
};

}  // namespace

Result<std::shared_ptr<Manager>> NewManager(const Policy& policy) {
  Result<ResolvedPaths> paths = ResolvePaths(policy);
  if (!paths) return Fail(paths.error());
  return std::make_shared<SkippingManager>(std::move(*paths));
}

}  // namespace brindlex::servicebootstrap
