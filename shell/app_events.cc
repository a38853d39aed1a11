/*
 * Translates framework events into lifecycle steps, with the lifecycle's phase deciding what an
 * event may still do. Closing the main window hides it, and a reopen brings it back through
 * restore_main_window. An exit request starts the shutdown and is held back until the phase is
 * Finished; the exit event then collects the shutdown's code. Failures of window calls go to the
 * emergency step, since an event handler has no caller to return them to.
 */
#include "shell/app_events.h"

#include "plugins/native_platform/plugin/plugin.h"
#include "shell/lifecycle.h"
#include "shell/network_path_monitor.h"
#include "shell/setup.h"
#include "shell/shutdown.h"
#include "shell/startup_failure.h"

namespace brindlex::shell {

void handle_run_event(const framework::AppHandle& app, framework::RunEvent& event) {
  switch (event.kind) {
    case framework::RunEvent::Kind::kReopen:
      if (Error err = restore_main_window(app)) lifecycle_of(app)->steps().emergency(err.text());
      return;
    case framework::RunEvent::Kind::kExitRequested:
      // Once Finished, the request is left alone so that the run loop can end. Until then each
      // request is prevented and reaches begin_shutdown, including one that arrives while a
      // shutdown is already under way.
      if (lifecycle_of(app)->phase() == LifecyclePhase::Finished) return;
      event.prevent();
      begin_shutdown(app);
      return;
    case framework::RunEvent::Kind::kExit:
      // The run loop has returned: no more network-path notifications.
      stop_network_path_monitor();
      // A failed shutdown turns into exit status 1 whichever way the run ends.
      if (uint32_t code = complete_exit_event(app); code != 0) exit_process(static_cast<int>(code));
      return;
  }
}

void handle_main_window_event(const framework::Window& window, framework::WindowEvent& event) {
  if (window.label() != kMainWindowLabel) return;
  std::shared_ptr<Lifecycle> lifecycle = lifecycle_of(window.app());
  const LifecycleSteps& steps = lifecycle->steps();
  // Close requests do not use this flag: between Running and Finished a close still hides the
  // window, while resize, move and focus are already ignored.
  const bool running = lifecycle->phase() == LifecyclePhase::Running;
  switch (event.kind) {
    case framework::WindowEvent::Kind::kResized:
    case framework::WindowEvent::Kind::kMoved:
      if (!running) return;
      if (steps.capture_window_state) steps.capture_window_state(window);
      if (steps.emit_window_chrome_state) steps.emit_window_chrome_state(window);
      return;
    case framework::WindowEvent::Kind::kCloseRequested:
      if (lifecycle->phase() == LifecyclePhase::Finished) return;
      // The window is hidden, not closed: the application keeps running and
      // a second launch brings the window back.
      event.prevent();
      // Capture comes before flush, so the flush follows the newest state, and both come before
      // the window is hidden.
      if (steps.capture_window_state) steps.capture_window_state(window);
      if (steps.flush_window_state) steps.flush_window_state(window.app());
      // If hiding fails, the close stays prevented: the window remains and "window_hidden" is not
      // recorded.
      if (Error err = window.Hide()) {
        steps.emergency(err.text());
        return;
      }
      record_lifecycle(*lifecycle, "window_hidden");
      return;
    case framework::WindowEvent::Kind::kDestroyed:
      // Commands still in flight from the destroyed page are then answered
      // as superseded.
      if (running) (void)native_platform::begin_document();
      return;
    case framework::WindowEvent::Kind::kFocused:
      if (!running || !lifecycle->interaction_flight_recorder()) return;
      (void)window.app().Emit("brindlex://window-focus-state", event.focused ? R"({"focused":true})"
                                                                             : R"({"focused":false})");
      return;
  }
}

Error restore_main_window(const framework::AppHandle& app) {
  std::shared_ptr<Lifecycle> lifecycle = lifecycle_of(app);
  // Returns success, so a caller cannot tell a skipped restore from a completed one.
  if (lifecycle->phase() != LifecyclePhase::Running) return {};
  std::optional<framework::Window> window = app.GetWindow(kMainWindowLabel);
  if (!window) return NewError("Desktop main window is unavailable");
  // The first failure ends the sequence without undoing the calls before it, and "window_restored"
  // is then not logged.
  if (Error err = window->Show()) return err;
  if (Error err = window->Unminimize()) return err;
  if (Error err = window->Focus()) return err;
  record_lifecycle(*lifecycle, "window_restored");
  return {};
}

}  // namespace brindlex::shell
