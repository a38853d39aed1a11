#include "shell/startup.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/base/standard_descriptors.h"
#include "framework/single_instance.h"
#include "framework/termination.h"
#include "plugins/native_platform/plugin/plugin.h"
#include "shell/app_commands.h"
#include "shell/app_context.h"
#include "shell/command_line.h"
#include "shell/context_tables.h"
#include "shell/core_bridge.h"
#include "shell/app_events.h"
#include "shell/app_menu.h"
#include "shell/dock_attention.h"
#include "shell/init_script.h"
#include "shell/lifecycle.h"
#include "shell/pointer_pacer.h"
#include "shell/service_bootstrap.h"
#include "shell/shutdown.h"
#include "shell/setup.h"
#include "shell/startup_failure.h"
#include "shell/update_exit.h"
#include "shell/update_modes.h"
#include "shell/update_scheduler.h"
#include "shell/version.h"
#include "shell/window_state.h"

namespace brindlex::shell {

namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

std::string InitializeCommand(const std::string& config_path) {
  json::Writer w;
  w.BeginObject()
      .Key("config_path")
      .String(config_path)
      .Key("credential_scope")
      .String("")
      .Key("operation")
      .String("initialize")
      .EndObject();
  return w.Take();
}

// The core's answer, or the failure path with the error object's compact text.
std::string CallOrFail(std::string_view command) {
  CallResult reply = call(command);
  if (!reply) run_startup_failure(compact_json_text(reply.error()));
  return std::move(*reply);
}

struct ContextJob {
  std::optional<framework::Context> context;
  std::string failure;
};

void* CreateContextOnThread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "desktop-context");
  try {
    job->context = create_app_context(EmbeddedFrontendAssets());
  } catch (const std::exception& e) {
    job->failure = e.what();
  }
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack, so its
// size never depends on the main thread's stack limit; a thread that cannot
// be started or a failed construction ends the process with 101.
framework::Context CreateContextOrExit() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    started = pthread_attr_setstacksize(&attr, kContextStackBytes) == 0 &&
              pthread_create(&thread, &attr, CreateContextOnThread, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    exit_process(101);
  }
  if (pthread_join(thread, nullptr) != 0 || !job.context) {
    std::fprintf(stderr, "creating the application context failed: %s\n",
                 job.failure.empty() ? "the thread did not finish" : job.failure.c_str());
    exit_process(101);
  }
  return std::move(*job.context);
}

}  // namespace

void run_main(int argc, char** argv, const StartupHooks& hooks) {
  // Termination signals are held from here on, before the core or any window
  // exists; the application takes over a signal that came meanwhile.
  framework::HoldTerminationSignals();
  // A closed standard output must fail the write of `--version`, not kill the
  // process; sockets of the core expect the same.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  Result<VersionRequest> version = print_version(args);
  if (!version) run_startup_failure(version.error().text());
  if (*version == VersionRequest::kPrinted) exit_process(0);
  // Before the core, a window or a log opens anything: a closed standard
  // descriptor would hand its number to that file, and standard output or
  // the peers' last-resort diagnostics on standard error would land in it.
  // (`--version` above still reports a closed standard output.)
  if (Error err = EnsureStandardDescriptors()) run_startup_failure(err.text());
  if (Error err = check_core_build_information()) run_startup_failure(err.text());

  Result<std::string> config_path = scan_config_path(args);
  if (!config_path) run_startup_failure(config_path.error().text());

  // The update helper and the update command line end here, before any window
  // or the core's "initialize".
  auto end_if_handled = [](const Result<bool>& handled) {
    if (!handled) run_startup_failure(handled.error().text());
    if (*handled) exit_process(0);
  };
  end_if_handled(run_update_helper(*config_path));
  end_if_handled(run_update_cli(args, *config_path));

  // Only the windowed run is single: a later launch shows this one and leaves
  // before the core is initialised.
  Result<bool> primary = framework::ClaimSingleInstance(std::string(GeneratedAppConfig().identifier));
  if (!primary) {
    emergency("Desktop single instance: " + primary.error().text());
  } else if (!*primary) {
    exit_process(0);
  }

  std::optional<std::string> window_state_file = window_state_path(*config_path);
  std::optional<WindowStateRecord> saved_window =
      window_state_file ? load_window_state(*window_state_file) : std::nullopt;
  std::shared_ptr<WindowStateManager> window_state =
      create_window_state_manager(window_state_file, true, saved_window.value_or(WindowStateRecord{}));
  spawn_window_state_saver(window_state);

  std::string config_json = CallOrFail(InitializeCommand(*config_path));
  if (Error err = initialize_self_update(*config_path)) run_startup_failure(err.text());
  if (Error err = initialize_service_bootstrap()) run_startup_failure(err.text());
  // The log owner starts before the first document; its answer is not used.
  CallOrFail(R"({"operation":"start_logging"})");

  Result<json::Document> config = json::Document::Parse(config_json);
  Result<StartupSettings> settings =
      config ? read_startup_settings(config->root()) : Result<StartupSettings>(Fail(config.error()));
  if (!settings) run_startup_failure(settings.error().text());
  WindowChrome chrome = window_chrome_for_platform(kChromePlatform, settings->use_system_title_bar);

  LifecycleSteps steps = shell_lifecycle_steps(window_state);
  if (hooks.adjust_lifecycle_steps) hooks.adjust_lifecycle_steps(steps);
  auto lifecycle = std::make_shared<Lifecycle>(std::move(steps));
  lifecycle->set_interaction_flight_recorder(settings->interaction_flight_recorder);
  // The observers run while the lifecycle does.
  SetupState setup{chrome,
                   compose_init_script(*settings, chrome),
                   saved_window,
                   window_state,
                   settings->interaction_flight_recorder,
                   [lifecycle = std::weak_ptr<Lifecycle>(lifecycle)] {
                     std::shared_ptr<Lifecycle> l = lifecycle.lock();
                     return l && l->phase() == LifecyclePhase::Running;
                   }};

  framework::Builder builder;
  // The plugin comes first: its set-up hook runs before the shell's.
  builder.AddPlugin(native_platform::init_plugin());
  builder.Manage(lifecycle);
  builder.Manage(window_state);
  // Every page load that starts opens a new document for the native side.
  builder.OnPageLoad([hook = hooks.on_page_load](const framework::Window& window,
                                                 const framework::PageLoadEvent& event) {
    if (event.kind == framework::PageLoadEvent::Kind::kStarted) {
      native_platform::begin_document();
      queue_pacer_signal(window.app(), 3);
    }
    if (hook) hook(window, event);
  });
  // The shell's five page commands; the bodies that exist are filled in here.
  AppCommandBodies bodies;
  bodies.update = [](const framework::AppHandle& app, const ActionRequest& request) {
    return desktop_update(UpdateHost{app_emitter(app), [app] { begin_shutdown(app); }}, request.action);
  };
  bodies.update_ready = [](const framework::AppHandle&, const UpdateReady& ready) {
    return desktop_update_ready(ready.build_json);
  };
  bodies.service_bootstrap = [](const framework::AppHandle& app, const ActionRequest& request) {
    return desktop_service_bootstrap(app_emitter(app), request.action);
  };
  bodies.pointer_down_ack = desktop_pointer_down_ack;
  bodies.attention = [](const framework::Window& caller, const AttentionRequest& request) {
    return request_dock_attention(caller, request.badge_count, request.has_pending_interaction);
  };
  builder.InvokeHandler([bodies = std::move(bodies), other = hooks.on_command](framework::Invoke& call) {
    return invoke_app_command(bodies, call) || (other && other(call));
  });
  builder.OnWindowEvent(handle_main_window_event);
  builder.OnMenuEvent(handle_menu_event);
  builder.Setup([setup](const framework::AppHandle& app) { return setup_app(setup, app); },
                [](const framework::AppHandle&, const Error& err) { run_startup_failure(err.text()); });
  if (hooks.extend_builder) hooks.extend_builder(builder);

  framework::Context context = CreateContextOrExit();
  Result<framework::App> app = builder.Build(std::move(context));
  if (!app) run_startup_failure(app.error().text());
  app->Run(handle_run_event);
}

}  // namespace brindlex::shell
