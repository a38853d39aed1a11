#include "shell/setup.h"

#include "framework/window.h"

namespace brindlex::shell {

Error setup_app(const SetupState& state, const framework::AppHandle& app) {
  const WindowRestorePlan plan = validate_window_state(app, state.saved_window);
  Result<framework::Window> window = framework::WindowBuilder(app, kMainWindowLabel, "index.html")
                                         .Title(kMainWindowTitle)
                                         .InnerSize(plan.width, plan.height)
                                         .MinInnerSize(kMinWindowWidth, kMinWindowHeight)
                                         .Decorations(state.chrome.decorations)
                                         .InitializationScript(state.init_script)
                                         .Build();
  if (!window) return window.error();
  return restore_window_state(*window, plan, state.window_state.get());
}

}  // namespace brindlex::shell
