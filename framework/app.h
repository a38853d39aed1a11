// The application: a builder with plugins, managed state and handlers, then
// the run loop on the main thread.
//
//   framework::Builder b;
//   b.AddPlugin(plugin).Manage(lifecycle).InvokeHandler(invoke_app_command)
//    .Setup(setup_app, on_setup_failure);
//   Result<App> app = b.Build(std::move(context));
//   app->Run(handle_run_event);   // never returns
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/base/error.h"
#include "framework/app_handle.h"
#include "framework/assets.h"
#include "framework/command_authority.h"
#include "framework/ipc.h"
#include "framework/window.h"

namespace brindlex::framework {

// Raw pixels of an icon: 8-bit RGBA, row by row, width * height * 4 bytes,
// in static data that outlives the application.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::string_view rgba;
};

// What the application is built from; immutable afterwards.
struct Context {
  AppInfo info;
  // The asset scheme: pages are <scheme>://localhost/<path>.
  std::string scheme = "brindlex";
  std::shared_ptr<const AssetProvider> assets;
  std::shared_ptr<const CommandAuthority> authority;
  // Every window's icon at the sizes it is published in, unless the window
  // sets its own; none when empty.
  std::vector<WindowIcon> default_icons;
};

// A run-loop event, delivered on the main thread to the run-event handler and
// to every plugin.
struct RunEvent {
  enum class Kind { kReopen, kExitRequested, kExit };
  explicit RunEvent(Kind k, std::optional<int> c = std::nullopt) : kind(k), code(c) {}
  Kind kind;
  // kExitRequested: the code asked for, or none when the last window went
  // away. kExit: the code the process ends with.
  std::optional<int> code;

  // kExitRequested only: keeps the application running.
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

// A page-command handler: true when it knows the command (the call is then
// answered, now or later); false leaves the call unanswered and the framework
// rejects it with "Command <name> not found".
using CommandHandler = std::function<bool(Invoke&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
using PageLoadHandler = std::function<void(const Window&, const PageLoadEvent&)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using MenuEventHandler = std::function<void(const AppHandle&, const std::string& item_id)>;
using SetupHook = std::function<Error(const AppHandle&)>;
using SetupFailureHandler = std::function<void(const AppHandle&, const Error&)>;

struct Plugin {
  // Pages call its commands as "plugin:<name>|<command>".
  std::string name;
  CommandHandler on_command;
  // Runs once on the main thread when the loop starts, before the
  // application's set-up hook; a failure goes to the set-up failure handler.
  SetupHook on_setup;
  std::function<void(const AppHandle&, const RunEvent&)> on_run_event;
};

class App;

class Builder {
 public:
  Builder& AddPlugin(Plugin plugin);
  // Registers shared state, looked up by its type through AppHandle::State<T>.
  template <typename T>
  Builder& Manage(std::shared_ptr<T> state) {
    states_[std::type_index(typeid(T))] = std::move(state);
    return *this;
  }
  // Handles bare command names from the application's own pages.
  Builder& InvokeHandler(CommandHandler handler);
  Builder& OnPageLoad(PageLoadHandler handler);
  Builder& OnWindowEvent(WindowEventHandler handler);
  Builder& OnMenuEvent(MenuEventHandler handler);
  // Runs once on the main thread after the loop starts; a failure goes to
  // on_failure (which may end the process itself); without one, the failure
  // is printed and the application exits with code 1.
  Builder& Setup(SetupHook hook, SetupFailureHandler on_failure);

  // Initialises GTK and the web context on the calling thread, which becomes
  // the main thread. Fails when there is no display, or for an invalid or
  // repeated plugin name or an empty identifier.
  Result<App> Build(Context context);

 private:
  std::vector<Plugin> plugins_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  CommandHandler invoke_handler_;
  PageLoadHandler page_load_;
  WindowEventHandler window_event_;
  MenuEventHandler menu_event_;
  SetupHook setup_;
  SetupFailureHandler setup_failure_;
};

class App {
 public:
  explicit App(std::shared_ptr<internal::AppCore> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }

  // Turns the main loop until the application exits, then ends the process
  // with the exit code (_exit after flushing the standard streams).
  [[noreturn]] void Run(RunEventHandler handler);

 private:
  std::shared_ptr<internal::AppCore> core_;
};

}  // namespace brindlex::framework
