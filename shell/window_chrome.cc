/*
 * Decides how the main window is framed and tells the page about it. window_chrome_for_platform
 * makes the choice, the init script hands mode and platform to the page as a global, and later
 * fullscreen or maximized changes travel as events.
 */
#include "shell/window_chrome.h"

#include "core/base/json.h"

namespace brindlex::shell {

WindowChrome window_chrome_for_platform(std::string_view platform, bool use_system_title_bar) {
  WindowChrome chrome;
  // The match is case-sensitive: "Linux" becomes "other", which still gets custom controls below.
  chrome.platform = platform == "windows" || platform == "macos" || platform == "linux" ? std::string(platform)
                                                                                        : std::string("other");
  if (use_system_title_bar) {
    chrome.mode = WindowChrome::Mode::kSystem;
  } else if (chrome.platform == "macos") {
    chrome.mode = WindowChrome::Mode::kMacosOverlay;
    chrome.hidden_title = true;
    chrome.overlay_title_bar = true;
    chrome.traffic_light_position = WindowChrome::Point{16.0, 18.0};
  } else {
    chrome.mode = WindowChrome::Mode::kCustomControls;
    chrome.decorations = false;
  }
  return chrome;
}

std::string_view window_chrome_mode_name(WindowChrome::Mode mode) {
  switch (mode) {
    case WindowChrome::Mode::kMacosOverlay:
      return "macos-overlay";
    case WindowChrome::Mode::kCustomControls:
      return "custom-controls";
    case WindowChrome::Mode::kSystem:
      break;
  }
  return "system";
}

std::string window_chrome_init_script(const WindowChrome& chrome) {
  json::Writer w;
  w.BeginObject().Key("mode").String(window_chrome_mode_name(chrome.mode)).Key("platform").String(chrome.platform);
  w.EndObject();
  // defineProperty leaves the global non-writable and non-configurable, so running the script
  // twice in one page global would throw.
  return "Object.defineProperty(globalThis,'__BRINDLEX_WINDOW_CHROME__',{value:" + w.Take() + "});";
}

std::string window_chrome_state_json(bool fullscreen, bool maximized) {
  json::Writer w;
  w.BeginObject().Key("fullscreen").Bool(fullscreen).Key("maximized").Bool(maximized).EndObject();
  return w.Take();
}

void emit_window_chrome_state(const framework::Window& window) {
  if (window.destroyed()) return;
  // One snapshot supplies both values, so they belong to the same moment.
  const framework::WindowSnapshot s = window.Snapshot();
  (void)window.app().Emit("brindlex://window-chrome-state", window_chrome_state_json(s.fullscreen, s.maximized));
}

}  // namespace brindlex::shell
