/*
 * Builds the main window and then starts the services that depend on the application, in a fixed
 * order. Steps the application can't do without return their error at once, which skips everything
 * after them; the others report an emergency record and let setup go on. The window made here is
 * also what the pointer pacer is installed on at the end.
 */
#include "shell/setup.h"

#include "framework/window.h"
#include "shell/app_menu.h"
#include "shell/core_bridge.h"
#include "shell/dock_attention.h"
#include "shell/lifecycle.h"
#include "shell/native_termination.h"
#include "shell/network_path_monitor.h"
#include "shell/page_events.h"
#include "shell/pointer_pacer.h"
#include "shell/resource_observer.h"
#include "shell/service_bootstrap.h"
#include "shell/update_scheduler.h"

namespace brindlex::shell {

Error setup_app(const SetupState& state, const framework::AppHandle& app) {
  // The plan comes first because the builder takes its size from it, and restore_window_state
  // later applies the same plan to the finished window.
  const WindowRestorePlan plan = validate_window_state(app, state.saved_window);
  // The menu bar lives inside the window: it is in place before the window
  // is made, sized and placed.
  if (Error err = build_app_menu(app)) return err;
  Result<framework::Window> window = framework::WindowBuilder(app, kMainWindowLabel, "index.html")
                                         .Title(kMainWindowTitle)
                                         .InnerSize(plan.width, plan.height)
                                         .MinInnerSize(kMinWindowWidth, kMinWindowHeight)
                                         .Decorations(state.chrome.decorations)
                                         .InitializationScript(state.init_script)
                                         .Build();
  if (!window) return window.error();
  if (Error err = restore_window_state(*window, plan, state.window_state.get())) return err;
  if (Error err = spawn_update_scheduler(app_emitter(app))) return err;
  // This returns at once, since the run has its own threads. A thread that fails to start is
  // reported there and does not fail the setup.
  if (BOOTSTRAP_WANTED.load(std::memory_order_acquire)) start_service_bootstrap(app_emitter(app), false);
  if (Error err = register_termination_owner(app)) return err;
  if (Error err = watch_display_loss(app)) return err;
  if (Error err = start_resource_observer({.interaction_flight_recorder = state.interaction_flight_recorder,
                                           .running = state.running})) {
    emergency(err.text());
  }
  if (Error err = start_network_path_monitor(app_emitter(app))) emergency(err.text());

  if (std::optional<std::string> failure = register_dock_activation_observer(app)) emergency(*failure);
  // The flight recorder as the lifecycle has it now, or as configured at start
  // when there is no lifecycle.
  std::function<bool()> flight_recorder = [on = state.interaction_flight_recorder] { return on; };
  // Without a registered lifecycle the pointer is null and the configured value captured above
  // stays in use.
  if (std::shared_ptr<Lifecycle> lifecycle = app.State<Lifecycle>()) {
    // The weak reference keeps the pacer from prolonging the lifecycle's life. Once the lifecycle
    // is gone, lock() gives null and the recorder counts as off.
    flight_recorder = [lifecycle = std::weak_ptr<Lifecycle>(lifecycle)] {
      std::shared_ptr<Lifecycle> l = lifecycle.lock();
      return l && l->interaction_flight_recorder();
    };
  }
  PacerLifecycle pacer_lifecycle{state.running, std::move(flight_recorder)};
  if (std::optional<std::string> failure = install_mouse_pacer(app, *window, pacer_lifecycle)) emergency(*failure);
  return {};
}

}  // namespace brindlex::shell
