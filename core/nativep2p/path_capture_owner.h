// The owner of opt-in path captures, present when BRINDLEX_P2P_PATH_CAPTURE
// is set at "initialize" and shared by every peer owner of the host.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/nativep2p/path_capture_record.h"

namespace brindlex::nativep2p {

// Thread-safe. Counts the captures begun and not yet reported.
class PathCaptureOwner : public std::enable_shared_from_this<PathCaptureOwner> {
 public:
  // A capture counted until its report (BeginPathCapture otherwise); none
  // once Wait has begun.
  std::shared_ptr<PathCaptureRecord> Begin(std::string_view side, std::string_view attempt, std::string_view trace,
                                           PathCaptureReport report);
  // Waits until the pending captures have drained, or fails with the
  // context's cause once it ends first. With nothing pending it returns at
  // once, whatever the context. No capture begins afterwards.
  Error Wait(const Context& ctx);

 private:
  void finish();

  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
  bool waiting_ = false;
};

// An empty owner: no capture is pending.
std::shared_ptr<PathCaptureOwner> NewPathCaptureOwner();

// Whether isolated acceptance conditions may be used: an owner exists and
// the capture root is usable.
bool AcceptanceCaptureEnabled(const PathCaptureOwner* owner);

}  // namespace brindlex::nativep2p
