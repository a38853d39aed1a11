/*
 * Counts captures from their start until their report has run, so that a shutdown can wait for the
 * last of them. Begin wraps the caller's report, the wrapped report lowers the count through
 * finish, and Wait sleeps until the count is zero or its context ends. Once Wait has set waiting_,
 * Begin returns null, so from then on the count can only fall.
 */
#include "core/nativep2p/path_capture_owner.h"

#include <atomic>

namespace brindlex::nativep2p {

std::shared_ptr<PathCaptureRecord> PathCaptureOwner::Begin(std::string_view side, std::string_view attempt,
                                                           std::string_view trace, PathCaptureReport report) {
  // Every report of a counted capture is followed by finish.
  auto counted = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<PathCaptureOwner> weak = weak_from_this();
  PathCaptureReport wrapped = [report = std::move(report), counted, weak](const PathCaptureResult& result) {
    if (report) report(result);
    if (counted->exchange(false)) {
      if (auto self = weak.lock()) self->finish();
    }
  };
  auto capture = BeginPathCapture(side, attempt, trace, std::move(wrapped));
  if (!capture) return nullptr;
  std::lock_guard lock(mu_);
  if (waiting_) return nullptr;
  ++pending_;
  // Set after the increment: a report made inside BeginPathCapture, as for an invalid
  // configuration, finds it false and leaves the count alone.
  counted->store(true);
  return capture;
}

void PathCaptureOwner::finish() {
  std::lock_guard lock(mu_);
  if (--pending_ == 0) cv_.notify_all();
}

Error PathCaptureOwner::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  waiting_ = true;
  if (pending_ == 0) return {};
  AfterDoneHandle woken = ctx.AfterDone([this] {
    std::lock_guard guard(mu_);
    cv_.notify_all();
  });
  cv_.wait(lock, [&] { return pending_ == 0 || ctx.Done(); });
  const bool drained = pending_ == 0;
  // The callback takes mu_: release it before the handle is stopped.
  lock.unlock();
  return drained ? Error() : ctx.Cause();
}

std::shared_ptr<PathCaptureOwner> NewPathCaptureOwner() { return std::make_shared<PathCaptureOwner>(); }

bool AcceptanceCaptureEnabled(const PathCaptureOwner* owner) { return owner && !ownedPathCaptureRoot().empty(); }

}  // namespace brindlex::nativep2p
