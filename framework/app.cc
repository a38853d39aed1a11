/*
 * Collects plugins, state and hooks in a builder, turns them into one shared core, and drives that
 * core on the GTK main loop until the process ends. Build checks the names, initialises GTK and
 * fills the core; Run then queues the set-up and turns the loop. Emitting and exiting only post
 * tasks to the main queue, where DeliverEvent and RequestExit do the work, so other threads can
 * ask for both. An exit request passes through the run handler, which can prevent it; otherwise
 * the loop stops, and Run delivers the final event and leaves through _exit.
 */
#include "framework/app.h"

#include <unistd.h>

#include <cstdio>

#include "framework/internal/app_core.h"

namespace brindlex::framework {

using internal::AppCore;

namespace {

bool IsEventName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The '|' and ':' of "plugin:<name>|<command>" are refused along with capitals, so the name in a
// page's call ends in just one place: "fs" passes, "fs|read" does not.
bool IsPluginName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// payload_json goes into the script as it is, so it has to be one JSON value, while the event name
// is quoted here. Handler 7 with listener id 3 on "tick" and payload 5 gives
// runCallback(7,{event:"tick",id:3,payload:5}).
void DeliverEvent(AppCore& core, const std::string& event, const std::string& payload_json) {
  std::string event_quoted;
  json::AppendQuoted(event_quoted, event);
  for (const auto& w : core.WindowList()) {
    if (w->destroyed.load() || w->view == nullptr) continue;
    auto it = w->listeners.find(event);
    if (it == w->listeners.end()) continue;
    for (const auto& listener : it->second) {
      std::string script = "window.__BRINDLEX_IPC__.runCallback(" + std::to_string(listener.handler) +
                           ",{event:" + event_quoted + ",id:" + std::to_string(listener.id) +
                           ",payload:" + payload_json + "})";
      internal::EvaluateInPage(*w, script);
    }
  }
}

// The first failing plugin ends the sequence: the plugins after it and the application's own hook
// do not run. The return inside only leaves the lambda, and the failure is dealt with below it.
void RunSetup(const std::shared_ptr<AppCore>& core) {
  AppHandle handle(core);
  Error failure;
  internal::Guard("set-up", [&] {
    for (auto& plugin : core->plugins) {
      if (!plugin.on_setup) continue;
      if (Error err = plugin.on_setup(handle)) {
        failure = Wrap("plugin " + plugin.name, err);
        return;
      }
    }
    if (core->setup) failure = core->setup(handle);
  });
  if (!failure) return;
  if (core->setup_failure) {
    internal::Guard("set-up failure handler", [&] { core->setup_failure(handle, failure); });
    return;
  }
  std::fprintf(stderr, "application set-up failed: %s\n", failure.text().c_str());
  // Only queues the request, which then passes through RequestExit like any other, so the run
  // handler still sees it.
  handle.Exit(1);
}

}  // namespace

namespace internal {

// The run handler goes first and is the one that can prevent an exit; the plugins receive the same
// event as const and see its decision.
void DeliverRunEvent(AppCore& core, RunEvent& event) {
  AppHandle handle = core.handle();
  Guard("run-event handler", [&] {
    if (core.run_handler) core.run_handler(handle, event);
  });
  for (auto& plugin : core.plugins) {
    if (!plugin.on_run_event) continue;
    Guard("plugin run-event hook", [&] { plugin.on_run_event(handle, event); });
  }
}

void RequestExit(AppCore& core, std::optional<int> code) {
  // The first request that is not prevented wins: after Exit(3) a later Exit(0) is ignored and the
  // code stays 3. A prevented one leaves quitting unset, so an exit can be asked for again.
  if (core.quitting) return;
  RunEvent request{RunEvent::Kind::kExitRequested, code};
  DeliverRunEvent(core, request);
  if (request.prevented()) return;
  core.quitting = true;
  core.exit_code = code.value_or(0);
  if (core.loop) g_main_loop_quit(core.loop);
}

}  // namespace internal

// ---- AppHandle ----

Error AppHandle::Emit(std::string_view event, std::string_view payload_json) const {
  if (!IsEventName(event)) {
    return NewError("invalid event name: only alphanumeric characters, '-', '/', ':' and '_' are allowed");
  }
  std::shared_ptr<AppCore> core = core_;
  // Copies both views, since the task may run after the caller's text is gone. Success means
  // queued, not delivered.
  core->main_queue->Post([core, name = std::string(event), payload = std::string(payload_json)] {
    DeliverEvent(*core, name, payload);
  });
  return {};
}

void AppHandle::Exit(int code) const {
  std::shared_ptr<AppCore> core = core_;
  core->main_queue->Post([core, code] { internal::RequestExit(*core, code); });
}

void AppHandle::RunOnMain(std::function<void()> task) const { core_->main_queue->Post(std::move(task)); }

void AppHandle::RunOnMainAfter(std::chrono::steady_clock::duration delay, std::function<void()> task) const {
  core_->main_queue->PostAfter(delay, std::move(task));
}

bool AppHandle::IsMainThread() const { return core_->main_queue->IsMainThread(); }

std::optional<Window> AppHandle::GetWindow(std::string_view label) const {
  std::lock_guard lock(core_->windows_mu);
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::nullopt;
  return Window(it->second);
}

// Keyed by exact type: state registered as a base class is not found under a derived one. Read
// without a lock, so states must not change once handles are in use on other threads.
std::shared_ptr<void> AppHandle::StateByType(std::type_index type) const {
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

const std::string& AppHandle::CacheDir() const { return core_->cache_dir; }
const std::string& AppHandle::DataDir() const { return core_->data_dir; }
const AppInfo& AppHandle::Info() const { return core_->context.info; }
TaskRuntime& AppHandle::Runtime() const { return *core_->runtime; }

// ---- Builder ----

Builder& Builder::AddPlugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::InvokeHandler(CommandHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::OnPageLoad(PageLoadHandler handler) {
  page_load_ = std::move(handler);
  return *this;
}
Builder& Builder::OnWindowEvent(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}
Builder& Builder::OnMenuEvent(MenuEventHandler handler) {
  menu_event_ = std::move(handler);
  return *this;
}
Builder& Builder::Setup(SetupHook hook, SetupFailureHandler on_failure) {
  setup_ = std::move(hook);
  setup_failure_ = std::move(on_failure);
  return *this;
}

Result<App> Builder::Build(Context context) {
  const std::string& id = context.info.identifier;
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") {
    return Fail(NewError("invalid application identifier"));
  }
  // The framework's plugins come first, so their names are taken and an application plugin that
  // reuses one is refused.
  std::vector<Plugin> plugins = internal::FrameworkPlugins();
  for (auto& plugin : plugins_) {
    if (!IsPluginName(plugin.name)) return Fail(NewError("invalid plugin name \"" + plugin.name + "\""));
    for (const auto& other : plugins) {
      if (other.name == plugin.name) return Fail(NewError("plugin \"" + plugin.name + "\" is registered twice"));
    }
    plugins.push_back(plugin);
  }
  // The windows' class (WM_CLASS) is the identifier, which the desktop entry
  // names as its StartupWMClass, so that a task bar shows the windows under
  // the application's entry and icon.
  g_set_prgname(id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return Fail(NewError("failed to initialise GTK: cannot open display"));
  // Set after the initialisation, which derives a capitalised class from the
  // program name.
  gdk_set_program_class(id.c_str());

  if (!context.default_icons.empty()) {
    GList* list = nullptr;
    for (const WindowIcon& icon : context.default_icons) {
      // The pixbuf gets a bare pointer without a length, so the size is checked first: 32 by 32
      // needs 32 * 32 * 4 = 4096 bytes.
      if (icon.width <= 0 || icon.height <= 0 ||
          icon.rgba.size() != static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height) * 4) {
        g_list_free_full(list, g_object_unref);
        return Fail(NewError("invalid default window icon"));
      }
      // The pixels are static data: the images borrow them.
      list = g_list_append(list, gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()),
                                                          GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                          icon.width * 4, nullptr, nullptr));
    }
    gtk_window_set_default_icon_list(list);
    g_list_free_full(list, g_object_unref);
  }

  auto core = std::make_shared<AppCore>();
  core->context = std::move(context);
  core->plugins = std::move(plugins);
  core->states = states_;
  core->invoke_handler = invoke_handler_;
  core->page_load = page_load_;
  core->window_event = window_event_;
  core->menu_event = menu_event_;
  core->setup = setup_;
  core->setup_failure = setup_failure_;
  core->cache_dir = std::string(g_get_user_cache_dir()) + "/" + id;
  core->data_dir = std::string(g_get_user_data_dir()) + "/" + id;
  core->main_queue = std::make_unique<MainQueue>();
  core->runtime = std::make_unique<TaskRuntime>();
  internal::RegisterAssetScheme(*core);
  internal::AttachSingleInstance(*core);
  internal::InstallTerminationSignals(*core);
  return App(core);
}

// ---- App ----

void App::Run(RunEventHandler handler) {
  std::shared_ptr<AppCore> core = core_;
  core->run_handler = std::move(handler);
  core->loop = g_main_loop_new(nullptr, FALSE);
  // Posted, not called, so that set-up runs inside the turning loop: a quit issued before the loop
  // starts would be lost.
  core->main_queue->Post([core] { RunSetup(core); });
  g_main_loop_run(core->loop);

  RunEvent exit_event{RunEvent::Kind::kExit, core->exit_code};
  internal::DeliverRunEvent(*core, exit_event);
  // _exit runs no exit handlers or static destructors and does not flush stdio, hence the explicit
  // flushes.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(core->exit_code);
}

}  // namespace brindlex::framework
