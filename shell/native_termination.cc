/*
 * Connects the framework's termination and display-lost hooks to the lifecycle. A termination
 * request that comes too early sets a pending flag, begins the shutdown and is answered later;
 * complete_native_termination takes the flag back and sends that answer. The display-lost hook
 * does not wait for a reply: it completes the exit on the spot and ends the process.
 */
#include "shell/native_termination.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "shell/lifecycle.h"
#include "shell/shutdown.h"
#include "shell/startup_failure.h"

namespace brindlex::shell {

namespace {

// Filled at most once, never emptied: the handle the hook acts through.
struct TerminationOwner {
  std::mutex mu;
  std::optional<framework::AppHandle> app;  // guarded by mu
};

TerminationOwner& TERMINATION_OWNER() {
  static auto* owner = new TerminationOwner;  // never destroyed
  return *owner;
}

// True while a termination request was answered later and waits for its reply.
std::atomic<bool> NATIVE_TERMINATION_PENDING{false};

}  // namespace

Error register_termination_owner(const framework::AppHandle& app) {
  TerminationOwner& owner = TERMINATION_OWNER();
  {
    std::lock_guard lock(owner.mu);
    if (owner.app) return NewError("Desktop native termination owner already registered");
    // Filled before the hook is installed, so the hook finds the handle from its first call. It
    // stays filled if installing fails, and a second attempt then gets the error above.
    owner.app = app;
  }
  if (Error err = framework::SetTerminationHook(app, [](const framework::AppHandle& hooked) {
        return application_should_terminate(hooked);
      })) {
    return NewError("Desktop delegate already owns native termination; refusing to overwrite it");
  }
  return {};
}

framework::TerminationReply application_should_terminate(const framework::AppHandle& app) {
  std::optional<framework::AppHandle> owner;
  {
    std::lock_guard lock(TERMINATION_OWNER().mu);
    // Copied out so that the lock is not held while the shutdown begins. Before registration the
    // caller's own handle serves instead.
    owner = TERMINATION_OWNER().app;
  }
  const framework::AppHandle& handle = owner ? *owner : app;
  if (lifecycle_of(handle)->phase() == LifecyclePhase::Finished) return framework::TerminationReply::kNow;
  // Set before the shutdown begins, since another thread may reach its end quickly: finding no
  // flag, it would send no reply and the request would stay unanswered.
  NATIVE_TERMINATION_PENDING.store(true, std::memory_order_seq_cst);
  begin_shutdown(handle);
  return framework::TerminationReply::kLater;
}

bool complete_native_termination(const framework::AppHandle& app) {
  // The exchange lets one caller take the flag, so concurrent calls cannot both reply.
  if (!NATIVE_TERMINATION_PENDING.exchange(false)) return false;
  // The framework queues the reply for the main thread; queuing cannot fail.
  framework::ReplyToTermination(app, true);
  return true;
}

Error watch_display_loss(const framework::AppHandle& app) {
  return framework::SetDisplayLostHook(app, [](const framework::AppHandle& lost) {
    std::shared_ptr<Lifecycle> lifecycle = lifecycle_of(lost);
    lifecycle->steps().emergency("Desktop display connection lost");
    // Read before the exit is completed, because afterwards the phase no longer tells whether a
    // quit came first. A loss while Running ends with 1 whatever the code; during a shutdown the
    // code itself is used.
    const bool quit_requested = lifecycle->phase() != LifecyclePhase::Running;
    const uint32_t code = complete_exit_event(lost);
    exit_process(quit_requested ? static_cast<int>(code) : 1);
  });
}

}  // namespace brindlex::shell
