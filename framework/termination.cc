#include "framework/termination.h"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>

#include "framework/internal/app_core.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers must not see.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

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

struct DisplayLost {
  std::mutex mu;
  std::optional<AppHandle> app;  // guarded by mu
  DisplayLostHook hook;          // guarded by mu
};

DisplayLost& TheDisplayLost() {
  static auto* lost = new DisplayLost;  // never destroyed
  return *lost;
}

// Xlib ends the process if this returns, so it never does.
int OnDisplayIOError(Display*) {
  std::optional<AppHandle> app;
  DisplayLostHook hook;
  {
    std::lock_guard lock(TheDisplayLost().mu);
    app = TheDisplayLost().app;
    hook = TheDisplayLost().hook;
  }
  if (app && hook) Guard("display-lost hook", [&] { hook(*app); });
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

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

Error SetDisplayLostHook(const AppHandle& app, DisplayLostHook hook) {
  if (!app.IsMainThread()) return NewError("the display-lost hook is set on the main thread");
  internal::DisplayLost& lost = internal::TheDisplayLost();
  {
    std::lock_guard lock(lost.mu);
    if (lost.app) return NewError("a display-lost hook is already installed");
    lost.app = app;
    lost.hook = std::move(hook);
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(internal::OnDisplayIOError);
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
