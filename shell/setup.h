// The setup hook: runs once on the main thread when the run loop has started,
// creates the only window, "main", and starts the shell's long-lived services.
#pragma once

#include <string>

#include "core/base/error.h"
#include "framework/app_handle.h"
#include "shell/window_chrome.h"

namespace brindlex::shell {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kMainWindowTitle = "Brindlex Desktop";
inline constexpr double kDefaultWindowWidth = 1200;
inline constexpr double kDefaultWindowHeight = 800;
inline constexpr double kMinWindowWidth = 480;
inline constexpr double kMinWindowHeight = 360;

// What start-up hands to the setup hook.
struct SetupState {
  WindowChrome chrome;
  // Installed as the main window's initialisation script.
  std::string init_script;
};

// Creates the window "main" at "index.html" with the chrome's decorations and
// the initialisation script. Fails with the framework's error when the window
// cannot be made.
Error setup_app(const SetupState& state, const framework::AppHandle& app);

}  // namespace brindlex::shell
