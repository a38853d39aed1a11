#include "framework/termination.h"

#include <glib-unix.h>

#include <csignal>

#include "framework/internal/app_core.h"

namespace brindlex::framework {

namespace internal {

// Ends the run as the system's termination does: no ExitRequested, straight
// to the Exit event.
void Terminate(AppCore& core) {
  if (core.quitting) return;
  core.quitting = true;
  core.exit_code = 0;
  if (core.loop) g_main_loop_quit(core.loop);
}

namespace {

// The signal recorded before the application took the signals over; 0 for none.
volatile sig_atomic_t g_held_signal = 0;

void RecordSignal(int signal) { g_held_signal = signal; }

gboolean OnSignal(gpointer data) {
  Guard("termination signal", [&] { RequestTermination(*static_cast<AppCore*>(data)); });
  return G_SOURCE_CONTINUE;
}

}  // namespace

void RequestTermination(AppCore& core) {
  if (core.quitting) return;
  if (!core.termination_hook) {
    Terminate(core);
    return;
  }
  TerminationReply reply = core.termination_hook(core.handle());
  if (reply == TerminationReply::kNow) {
    Terminate(core);
  } else if (reply == TerminationReply::kLater) {
    core.termination_pending = true;
  }
}

void InstallTerminationSignals(AppCore& core) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, OnSignal, &core);
  // Checked after the sources replaced the recording handler, so no signal
  // falls between the two.
  if (g_held_signal != 0) {
    core.main_queue->Post([&core] { Guard("termination signal", [&] { RequestTermination(core); }); });
  }
}

}  // namespace internal

void HoldTerminationSignals() {
  struct sigaction action {};
  action.sa_handler = internal::RecordSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

Error SetTerminationHook(const AppHandle& app, TerminationHook hook) {
  internal::AppCore& core = *app.core();
  std::lock_guard lock(core.termination_mu);
  if (core.termination_hook_set) return NewError("a termination hook is already installed");
  core.termination_hook_set = true;
  std::shared_ptr<internal::AppCore> self = app.core();
  // The hook itself is read on the main thread only.
  core.main_queue->Post([self, hook = std::move(hook)] { self->termination_hook = hook; });
  return {};
}

void ReplyToTermination(const AppHandle& app, bool terminate) {
  std::shared_ptr<internal::AppCore> core = app.core();
  core->main_queue->Post([core, terminate] {
    if (!core->termination_pending) return;
    core->termination_pending = false;
    if (terminate) internal::Terminate(*core);
  });
}

}  // namespace brindlex::framework
