// The owner of opt-in path captures, present when BRINDLEX_P2P_PATH_CAPTURE
// is set at "initialize" and shared by every peer owner of the host.
#pragma once

#include <memory>

#include "core/base/context.h"
#include "core/base/error.h"

namespace brindlex::nativep2p {

// Thread-safe. This build records no captures, so none is ever pending.
class PathCaptureOwner {
 public:
  // Waits until the pending captures have drained, or fails with the
  // context's cause once it ends first. With nothing pending it returns at
  // once, whatever the context.
  Error Wait(const Context& ctx);
};

// An empty owner: no capture is pending.
std::shared_ptr<PathCaptureOwner> NewPathCaptureOwner();

}  // namespace brindlex::nativep2p
