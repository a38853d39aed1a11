#include "shell/setup.h"

#include "framework/window.h"

namespace brindlex::shell {

Error setup_app(const SetupState& state, const framework::AppHandle& app) {
  // Without a saved geometry the window opens at its default size, centred.
  Result<framework::Window> window = framework::WindowBuilder(app, kMainWindowLabel, "index.html")
                                         .Title(kMainWindowTitle)
                                         .InnerSize(kDefaultWindowWidth, kDefaultWindowHeight)
                                         .MinInnerSize(kMinWindowWidth, kMinWindowHeight)
                                         .Decorations(state.chrome.decorations)
                                         .InitializationScript(state.init_script)
                                         .Build();
  if (!window) return window.error();
  return window->Center();
}

}  // namespace brindlex::shell
