// The shell's handlers for the framework's run events (reopen, exit request,
// exit) and for the events of the main window, and bringing that window back.
// All run on the main thread; each asks the lifecycle first and starts
// nothing new once the exit has begun.
#pragma once

#include <string>

#include "core/base/error.h"
#include "framework/app.h"
#include "framework/window.h"

namespace brindlex::shell {

// Reopen restores the main window; an exit request is held back and begins
// the ordered shutdown until the shutdown has finished; the exit ends the
// process at once when the shutdown's code is not 0.
void handle_run_event(const framework::AppHandle& app, framework::RunEvent& event);

// For the window "main" only: a close request hides the window until the
// shutdown has finished; a destroyed window starts a new document; focus,
// resize and move are reported while running.
void handle_main_window_event(const framework::Window& window, framework::WindowEvent& event);

// Shows, un-minimises and focuses the window "main" and logs
// "window_restored"; does nothing once the exit has begun. Fails with
// "Desktop main window is unavailable" or the framework's text.
Error restore_main_window(const framework::AppHandle& app);

}  // namespace brindlex::shell
