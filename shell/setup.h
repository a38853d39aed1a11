// The setup hook: runs once on the main thread when the run loop has started,
// creates the only window, "main", and starts the shell's long-lived services.
#pragma once

#include <memory>
#include <optional>
#include <functional>
#include <string>

#include "core/base/error.h"
#include "framework/app_handle.h"
#include "shell/window_chrome.h"
#include "shell/window_state.h"

namespace brindlex::shell {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kMainWindowTitle = "Brindlex Desktop";
inline constexpr double kMinWindowWidth = 480;
inline constexpr double kMinWindowHeight = 360;
// The main window's content size without a saved state, and after a reset.
inline constexpr double kDefaultWindowWidth = 1200;
inline constexpr double kDefaultWindowHeight = 800;

// What start-up hands to the setup hook.
struct SetupState {
  WindowChrome chrome;
  // Installed as the main window's initialisation script.
  std::string init_script;
  // The record loaded at start, if any.
  std::optional<WindowStateRecord> saved_window;
  std::shared_ptr<WindowStateManager> window_state;
  // Whether the resource observer runs, and how it learns that the
  // application stopped running.
  bool interaction_flight_recorder = false;
  std::function<bool()> running;
};

// Creates the window "main" at "index.html" with the chrome's decorations and
// the initialisation script, installs the application menu, sizes, places and
// puts the window in its mode as the saved record allows on the monitors
// attached now, then starts the update scheduler, a service-bootstrap run
// when one is wanted, the termination hook and display-loss watch, the
// resource observer and the network-path monitor, the Dock activation
// observer and the pointer pacer (the last four fail as emergency records).
// Fails with the framework's error when the window cannot be made or shown,
// the menu cannot be set or the hook installed, or the scheduler's
// thread-creation error.
Error setup_app(const SetupState& state, const framework::AppHandle& app);

}  // namespace brindlex::shell
