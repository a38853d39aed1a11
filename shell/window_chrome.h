// The main window's frame style, chosen once at start-up from the platform and
// the configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/window.h"

namespace brindlex::shell {

struct WindowChrome {
  enum class Mode { kMacosOverlay, kCustomControls, kSystem };
  struct Point {
    double x = 0;
    double y = 0;
  };

  // Where the system's window buttons sit, in logical units from the window's
  // top-left; only in macos-overlay.
  std::optional<Point> traffic_light_position;
  // "macos", "windows", "linux" or "other".
  std::string platform;
  bool decorations = true;
  bool hidden_title = false;
  bool overlay_title_bar = false;
  Mode mode = Mode::kSystem;
};

// The platform this executable is built for, as window_chrome_for_platform
// takes it.
inline constexpr std::string_view kChromePlatform = "linux";

// "system" when use_system_title_bar, else "macos-overlay" on "macos" and
// "custom-controls" anywhere else.
WindowChrome window_chrome_for_platform(std::string_view platform, bool use_system_title_bar);

// "macos-overlay", "custom-controls" or "system".
std::string_view window_chrome_mode_name(WindowChrome::Mode mode);

// The script that defines the read-only page global __BRINDLEX_WINDOW_CHROME__
// as {"mode":…,"platform":…}.
std::string window_chrome_init_script(const WindowChrome& chrome);

// The payload of "brindlex://window-chrome-state": {"fullscreen":…,"maximized":…}.
std::string window_chrome_state_json(bool fullscreen, bool maximized);

// Sends the page the window's fullscreen and maximized states of this moment;
// a failure to send is dropped. Any thread.
void emit_window_chrome_state(const framework::Window& window);

}  // namespace brindlex::shell
