#include "core/nativep2p/path_capture_owner.h"

namespace brindlex::nativep2p {

Error PathCaptureOwner::Wait(const Context& /*ctx*/) {
  // No capture is ever pending here, so there is nothing to drain.
  return {};
}

std::shared_ptr<PathCaptureOwner> NewPathCaptureOwner() { return std::make_shared<PathCaptureOwner>(); }

}  // namespace brindlex::nativep2p
