#include "core/nativep2p/preparation_owner.h"

namespace brindlex::nativep2p {

PreparationOwner::PreparationOwner(std::string dir, std::string component, DiagnosticFunc diagnostic)
    : dir_(std::move(dir)), component_(std::move(component)), diagnostic_(std::move(diagnostic)) {
  std::tie(context_, cancel_) = Context::WithCancel(Context::Background());
}

void PreparationOwner::MarkNetworkChanged() {
  if (Closed()) return;
  network_changes_.fetch_add(1, std::memory_order_relaxed);
}

Error PreparationOwner::Close() {
  std::lock_guard<std::mutex> lock(close_mu_);
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  cancel_(Error());
  return {};
}

std::shared_ptr<PreparationOwner> NewPreparationOwner(std::string dir, std::string component,
                                                      DiagnosticFunc diagnostic) {
  return std::make_shared<PreparationOwner>(std::move(dir), std::move(component), std::move(diagnostic));
}

}  // namespace brindlex::nativep2p
