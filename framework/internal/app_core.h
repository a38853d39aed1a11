// Shared state of one application, used across the framework's files.
//
// The AppCore lives until the process ends (the process ends with _exit), so
// raw AppCore pointers held by windows and replies never dangle.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/app.h"
#include "framework/main_queue.h"
#include "framework/menu.h"
#include "framework/event_filter.h"
#include "framework/task_runtime.h"
#include "framework/termination.h"

namespace brindlex::framework::internal {

struct WindowShared;

struct AppCore : std::enable_shared_from_this<AppCore> {
  Context context;
  std::vector<Plugin> plugins;  // framework plugins first, then the application's
  std::map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler invoke_handler;
  PageLoadHandler page_load;
  WindowEventHandler window_event;
  MenuEventHandler menu_event;
  SetupHook setup;
  SetupFailureHandler setup_failure;
  std::string cache_dir;
  std::string data_dir;
  std::unique_ptr<MainQueue> main_queue;
  std::unique_ptr<TaskRuntime> runtime;

  // Main thread only.
  RunEventHandler run_handler;
  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;
  bool quitting = false;
  int exit_code = 0;
  uint64_t next_listener_id = 1;
  std::vector<std::function<void(const AppHandle&, bool)>> activation_observers;
  bool activation_check_queued = false;
  std::function<TerminationReply(const AppHandle&)> termination_hook;
  bool termination_pending = false;
  std::shared_ptr<const Menu> app_menu;  // shown in every window
  EventFilter event_filter;

  // Any thread.
  std::atomic<bool> active{false};
  std::mutex termination_mu;
  bool termination_hook_set = false;  // guarded by termination_mu

  // Live windows by label. Lock order: windows_mu before WindowShared::mu.
  mutable std::mutex windows_mu;
  std::map<std::string, std::shared_ptr<WindowShared>, std::less<>> windows;  // guarded by windows_mu

  std::vector<std::shared_ptr<WindowShared>> WindowList() const {
    std::lock_guard lock(windows_mu);
    std::vector<std::shared_ptr<WindowShared>> out;
    for (auto& [label, w] : windows) out.push_back(w);
    return out;
  }
  AppHandle handle() { return AppHandle(shared_from_this()); }
};

struct Listener {
  uint64_t id;
  uint64_t handler;  // the page's callback id
};

struct WindowShared {
  AppCore* core = nullptr;
  std::weak_ptr<WindowShared> self;
  std::string label;
  std::atomic<bool> destroyed{false};
  // Counts committed page loads; channels and listeners belong to one document.
  std::atomic<uint64_t> document{0};

  mutable std::mutex mu;
  WindowSnapshot snapshot;  // guarded by mu

  // Main thread only.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* menu_slot = nullptr;  // holds the menu bar above the web view
  GtkAccelGroup* accel_group = nullptr;  // the menu bar's shortcuts
  std::string committed_uri;
  // The outer position and inner size the last Moved and Resized events
  // carried (physical pixels): a change is reported once, by whichever signal
  // sees it first.
  int reported_x = 0, reported_y = 0, reported_width = 0, reported_height = 0;
  // Set once the window is built: nothing is reported while it is made.
  bool reporting = false;
  // Maximised or fullscreen was entered or left and the resize it causes has
  // not been reported yet: the next allocation of the web view reports it.
  bool mode_resize_pending = false;
  struct Press {
    bool valid = false;
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
  } last_press;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners;
};

// An unanswered page call. The reply objects are touched and released on the
// main thread only.
struct ReplyState {
  AppCore* core = nullptr;
  std::string command;
  std::atomic<bool> answered{false};
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;

  void Answer(bool ok, std::string json_value);
  ~ReplyState();
};

// Delivers a run event to the handler and every plugin, catching exceptions.
void DeliverRunEvent(AppCore& core, RunEvent& event);
// Main thread: raises ExitRequested and, unless prevented, quits the loop.
void RequestExit(AppCore& core, std::optional<int> code);

// Main thread: sets up the asset scheme on the web context.
void RegisterAssetScheme(AppCore& core);
// Main thread: a web view for w with the IPC and initialisation scripts,
// navigation lock-down, page-message handler and page-load hook.
WebKitWebView* CreateWebView(AppCore& core, WindowShared& w, const std::string& init_script);
// Main thread: evaluates script in w's page (no result).
void EvaluateInPage(WindowShared& w, const std::string& script);
// The origin of a URI as the command authority sees it.
CommandOrigin OriginOf(const AppCore& core, std::string_view uri);
// Main thread: handles one page message (a JSON string {cmd, payload}).
void DispatchPageMessage(AppCore& core, const std::shared_ptr<WindowShared>& w, JSCValue* message,
                         WebKitScriptMessageReply* reply);
// Main thread: (re)builds w's menu bar from the application menu, resizing
// the window so the web view keeps its size.
void InstallMenuBar(AppCore& core, WindowShared& w);
// Main thread: the menu bar's height in logical units (0 without one).
int MenuBarHeight(WindowShared& w);
// Main thread: judges activation after focus events have settled.
void QueueActivationCheck(AppCore& core);
// Main thread: asks the termination hook and acts on its answer.
void RequestTermination(AppCore& core);
// Main thread: SIGTERM, SIGINT and SIGHUP become termination requests.
void InstallTerminationSignals(AppCore& core);
// Ends the run without ExitRequested (an answered termination request).
void Terminate(AppCore& core);
// Main thread: routes later launches' activations to core as Reopen events.
void AttachSingleInstance(AppCore& core);
// The framework's own plugins: event, app and window.
std::vector<Plugin> FrameworkPlugins();

// Runs f, printing instead of letting an exception cross a C callback.
template <typename F>
void Guard(const char* where, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    g_printerr("%s: %s\n", where, e.what());
  } catch (...) {
    g_printerr("%s: unknown exception\n", where);
  }
}

}  // namespace brindlex::framework::internal
