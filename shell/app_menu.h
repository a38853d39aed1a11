// The application menu: the framework's default menu bar with the update
// check and the program's own quit item in the application submenu, and an
// item that brings the main window back to its default size in the middle
// of the screen at the end of the window submenu.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "framework/app_handle.h"
#include "framework/menu.h"
#include "framework/window.h"
#include "shell/lifecycle.h"

namespace brindlex::shell {

inline constexpr char kCheckForUpdatesItem[] = "check_for_updates";
inline constexpr char kResetWindowPositionItem[] = "brindlex_reset_window_position";

// The index of the first top-level submenu labelled exactly "Window" or
// "窗口", or none.
std::optional<size_t> find_window_submenu(const std::vector<framework::MenuItem>& items);

// The menu with the program's items: in the first submenu, the first
// predefined item whose label begins with "Quit" (or with the framework's
// word for it in the development region's language, "退出 " in Chinese)
// becomes "检查更新…", a separator and the quit item "退出 Brindlex Desktop";
// the window submenu ends with a separator and "重置窗口位置" (a new last
// submenu "窗口" holds only that item when there is none).
framework::Menu customize_app_menu(framework::Menu menu, std::string_view development_region = "en");

// Installs the customised default menu. Main thread, from the setup hook.
Error build_app_menu(const framework::AppHandle& app);

// The menu-event handler, on the main thread: the update check brings the
// main window back and starts the check; the reset gives the main window its
// default size, centred and focused. Failures become emergency records.
void handle_menu_event(const framework::AppHandle& app, const std::string& item_id);

// What the reset does to a window (framework::Window in the application).
class ResetTarget {
 public:
  virtual ~ResetTarget() = default;
  virtual framework::WindowSnapshot Snapshot() const = 0;
  virtual Error ExitFullscreen() = 0;
  virtual Error Unmaximize() = 0;
  virtual Error Unminimize() = 0;
  virtual Error Show() = 0;
  virtual Error SetInnerSize(double width, double height) = 0;
  virtual Error Center() = 0;
  virtual Error Focus() = 0;
  // Calls next once the window is neither fullscreen nor maximized (or a
  // short wait has passed).
  virtual void WhenModeLeft(std::function<void()> next) = 0;
  // Calls next once the window shows the default size (or a short wait has
  // passed): centring places the size the window has.
  virtual void WhenSized(std::function<void()> next) = 0;
  // Calls done with the window's state once the steps above have taken
  // effect (or a short wait has passed).
  virtual void WhenSettled(std::function<void(const framework::WindowSnapshot&)> done) = 0;
};

// The reset's steps on window: leave fullscreen or maximized, then (once
// left) unminimize, show, 1200 x 800, (once sized) centre, focus, and record
// the settled window. The first failing step becomes the emergency "<step>: <error>" and
// ends the reset without recording the new state.
void reset_window(const std::shared_ptr<ResetTarget>& window, const LifecycleSteps& steps);

}  // namespace brindlex::shell
