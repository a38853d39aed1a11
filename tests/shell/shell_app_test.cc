// The desktop shell end to end, inside a private desktop session. Each case
// runs in its own process: the built executables as child programs, or the
// application in-process (a death-test child) with a hook that reads the page.
#include <dirent.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/versioninfo/versioninfo.h"
#include "framework/app.h"
#include "framework/task_runtime.h"
#include "shell/context_tables.h"
#include "shell/lifecycle.h"
#include "shell/resource_observer.h"
#include "shell/startup.h"
#include "tests/shell/app_session.h"

namespace brindlex::shell {
namespace {

using namespace std::chrono_literals;

// The expected text comes from the stamp linked into this test, so the client and the test must be
// built with the same stamp. The whole output is compared, so the order of the lines and the final
// newline count too.
TEST(ShellCommandLine, VersionPrintsTheThreeBuildLinesWithoutADisplay) {
  const versioninfo::Info& build = versioninfo::Stamped();
  Outcome r = RunProgram({BRINDLEX_CLIENT_PATH, "--version"}, {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "tag: " + build.tag + "\ncommit: " + build.commit + "\nbuild time: " + build.build_time + "\n");
}

TEST(ShellCommandLine, VersionThatCannotBeWrittenFailsTheStart) {
  // The shell takes the argument after its script as $0, so that is the client's path. ">&-"
  // closes descriptor 1 and exec puts the client in the shell's place, so the exit code and the
  // error text are the client's own. Its write then fails with EBADF, which reads "Bad file
  // descriptor".
  Outcome r = RunProgram({"/bin/sh", "-c", "exec \"$0\" --version >&-", BRINDLEX_CLIENT_PATH});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("Desktop startup failed: write standard output: Bad file descriptor"), std::string::npos)
      << r.err;
}

// All three argument lists must give the same output, which pins the order of start-up: the builds
// are compared before the arguments take effect. "--version" therefore prints no version, and the
// file "x" is never complained about.
TEST(ShellCommandLine, CoreFromAnotherBuildStopsTheStart) {
  const std::string differs = "Desktop shell and embedded core build information differs";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{}, std::vector<std::string>{"--config=x"}}) {
    std::vector<std::string> argv{BRINDLEX_FOREIGN_CLIENT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome r = RunProgram(argv, {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    // The failure path: the emergency line, then the core's shutdown and
    // emergency flush with what is left of the 5 s, each once.
    std::string expected =
        "stand-in core call: \\{\"operation\":\"build_information\"\\}\n"
        "stand-in core emergency: Desktop startup failed: " + differs + "\n"
        "stand-in core call: \\{\"operation\":\"shutdown\",\"shutdown_budget_ms\":4[0-9]{3}\\}\n"
        "stand-in core emergency: Desktop startup cleanup: "
        "\\{\"error_code\":\"desktop_native_failed\",\"error_summary\":\"Desktop native host is not initialized\"\\}"
        "; original failure: " + differs + "\n"
        "stand-in core call: \\{\"operation\":\"emergency_flush\",\"shutdown_budget_ms\":4[0-9]{3}\\}\n";
    // A full match over the whole of standard error also fails on an extra line or a repeated
    // call. The pattern 4[0-9]{3} takes budgets from 4000 to 4999 ms, so some of the 5000 must be
    // used up, but no more than 1000. The text in differs goes into the pattern unescaped, which
    // works while it holds just letters and spaces.
    EXPECT_TRUE(RE2::FullMatch(r.err, expected)) << r.err;
  }
}

TEST(ShellCommandLine, ConfigOptionWithoutAPathFailsTheStart) {
  // The two spellings reach the error differently: the first has no argument after it, the second
  // has an empty value after the equals sign.
  for (const char* option : {"--config", "--config="}) {
    Outcome r = RunProgram({BRINDLEX_CLIENT_PATH, option});
    EXPECT_EQ(r.code, 1) << option;
    EXPECT_EQ(r.out, "") << option;
    EXPECT_NE(r.err.find("Desktop startup failed: --config requires a file path"), std::string::npos) << r.err;
  }
}

TEST(ShellCommandLine, MissingConfigurationFileFailsTheStart) {
  // Just the start of the message and the error code are pinned here; the wording between them may
  // change without breaking the test.
  Outcome r = RunProgram({BRINDLEX_CLIENT_PATH, "--config", "/nonexistent/desktop.toml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Desktop startup failed: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("desktop_native_failed"), std::string::npos) << r.err;
}

// Reads what the stand-in page shows and what the page can and cannot do,
// then reports it to the test's own application command.
constexpr const char* kProbe = R"JS((async () => {
  const ipc = window.__BRINDLEX_IPC__;
  const until = (test) => new Promise((resolve) => {
    const poll = () => (test() ? resolve() : setTimeout(poll, 10));
    poll();
  });
  const outcome = async (cmd, args) => {
    try { return { ok: await ipc.invoke(cmd, args) }; } catch (e) { return { err: e }; }
  };
  await until(() => document.documentElement.dataset.ready === 'true');
  const text = (id) => document.getElementById(id).textContent;
  const r = {};
  r.shown = { name: text('app-name'), version: text('app-version'), epoch: text('document-epoch'),
              cloud: text('cloud-origin') };
  r.globals = { desktop: globalThis.__BRINDLEX_DESKTOP__, base: globalThis.__BRINDLEX_CLOUD_BASE__,
                realm: globalThis.__BRINDLEX_CLOUD_REALM__ ?? 'absent', seeds: globalThis.__BRINDLEX_CLOUD_SEEDS__ ?? 'absent',
                chrome: globalThis.__BRINDLEX_WINDOW_CHROME__,
                flight: globalThis.__BRINDLEX_DESKTOP_FLIGHT_RECORDER__ ?? 'absent' };
  const d = Object.getOwnPropertyDescriptor(globalThis, '__BRINDLEX_CLOUD_BASE__');
  r.base_descriptor = { writable: d.writable, enumerable: d.enumerable, configurable: d.configurable };
  r.first_script_marks = performance.getEntriesByName('brindlex:first-script').length;
  r.titlebar_shown = !document.getElementById('titlebar').hidden;
  r.inner = [window.innerWidth, window.innerHeight];

  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
  const inline = document.createElement('script');
  inline.textContent = 'window.__inline_ran = true;';
  document.head.appendChild(inline);
  await new Promise((resolve) => setTimeout(resolve, 200));
  r.inline_ran = window.__inline_ran === true;
  r.script_violation = violations.some((v) => v.startsWith('script-src'));
  const root = getComputedStyle(document.getElementById('root'));
  r.nonce_style = [root.borderTopWidth, root.borderTopColor];

  const served = await fetch('/index.html');
  r.csp = served.headers.get('Content-Security-Policy');
  r.script_type = (await fetch('/assets/index.js')).headers.get('Content-Type');
  r.style_type = (await fetch('/assets/main.css')).headers.get('Content-Type');
  r.route_serves_index = (await (await fetch('/settings/profile')).text()).includes('id="app-name"');

  r.app_name = await outcome('plugin:app|name');
  r.app_version = await outcome('plugin:app|version');
  r.app_identifier = await outcome('plugin:app|identifier');
  r.push_register = await outcome('plugin:native-platform|push_register');
  r.window_set_title = await outcome('plugin:window|set_title', { title: 'x' });
  r.unknown_plugin = await outcome('plugin:nosuch|thing');
  r.shell_update_case = await outcome('Desktop_update', { action: 'status' });
  r.shell_attention_fraction = await outcome('desktop_attention', { badgeCount: 2.5, hasPendingInteraction: true });
  r.shell_attention_string = await outcome('desktop_attention', { badgeCount: '3', hasPendingInteraction: true });
  r.shell_update_no_action = await outcome('desktop_update', {});
  const update = await outcome('desktop_update', { action: 'status' });
  r.shell_update = update.ok ? update.ok.phase : update;
  r.shell_update_bad = await outcome('desktop_update', { action: 'Status' });
  r.shell_bootstrap_bad = await outcome('desktop_service_bootstrap', { action: 'Start' });
  r.shell_update_ready = await outcome('desktop_update_ready', { build: { tag: 'x' } });
  await ipc.invoke('shell_test_report', { results: r });
})();)JS";

// Makes a JSON string of s, quotes included, for expected values that are known at run time and
// cannot be written as literals in the table below.
std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// Follows a dotted path from root, one member name per step, and answers null as soon as a step is
// missing. An empty path answers root itself. The result points into the parsed document, so it
// must not outlive it, and a member whose own name contains a dot cannot be reached.
const json::Value* At(const json::Value& root, std::string_view path) {
  const json::Value* v = &root;
  while (v != nullptr && !path.empty()) {
    // For "globals.base" the first round looks up "globals" and leaves "base". The second finds no
    // dot, so substr(0, npos) takes the whole rest, and the emptied path ends the loop.
    size_t dot = path.find('.');
    v = v->Find(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return v;
}

// The failures of the page's report, one line each; empty when all hold.
std::string CheckReport(const std::string& report) {
  // Text that does not parse is itself a non-empty answer, so the caller counts it as a failure
  // like any other.
  Result<json::Document> doc = json::Document::Parse(report);
  if (!doc) return "report is not JSON: " + report;
  std::string identifier(GeneratedAppConfig().identifier);
  struct Expect {
    const char* path;
    std::string json;
  };
  // Values are compared as JSON text, so the order of an object's members matters as well as their
  // content. The probe writes 'absent' for undefined globals because JSON would drop such members,
  // and they would look the same as a wrong path. The nonce_style row needs the delimiter x, since
  // its text contains a parenthesis followed by a quote, which would end a plain raw string.
  const Expect expects[] = {
      {"shown.name", R"("Brindlex Desktop")"},
      {"shown.version", R"("1.0.2")"},
      {"shown.epoch", R"("1")"},
      {"shown.cloud", R"("https://cloud.example.test")"},
      {"globals.desktop", "true"},
      {"globals.base", R"("https://cloud.example.test")"},
      {"globals.realm", R"("absent")"},
      {"globals.seeds", R"("absent")"},
      {"globals.chrome", R"({"mode":"custom-controls","platform":"linux"})"},
      {"globals.flight", R"("absent")"},
      {"base_descriptor", R"({"writable":false,"enumerable":false,"configurable":false})"},
      {"first_script_marks", "1"},
      {"titlebar_shown", "true"},
      {"inner", "[1200,800]"},
      {"inline_ran", "false"},
      {"script_violation", "true"},
      {"nonce_style", R"x(["6px","rgb(29, 78, 137)"])x"},
      {"route_serves_index", "true"},
      {"script_type", R"("text/javascript")"},
      {"style_type", R"("text/css")"},
      {"app_name", R"({"ok":"Brindlex Desktop"})"},
      {"app_version", R"({"ok":"1.0.2"})"},
      {"app_identifier", R"({"ok":)" + Quoted(identifier) + "}"},
      {"push_register", R"({"err":"Command push_register not found"})"},
      {"window_set_title", R"({"err":"Command plugin:window|set_title not allowed by ACL"})"},
      {"unknown_plugin", R"({"err":"Command plugin:nosuch|thing not allowed by ACL"})"},
      {"shell_update_case", R"({"err":"Command Desktop_update not found"})"},
      {"shell_attention_fraction",
       R"({"err":"invalid args `badgeCount` for command `desktop_attention`: invalid type: floating point, expected i64"})"},
      {"shell_attention_string",
       R"({"err":"invalid args `badgeCount` for command `desktop_attention`: invalid type: string, expected i64"})"},
      {"shell_update_no_action",
       R"({"err":"invalid args `action` for command `desktop_update`: missing required key"})"},
      {"shell_update", R"("idle")"},
      {"shell_update_bad", R"({"err":{"error_summary":"unsupported Desktop update action"}})"},
      {"shell_bootstrap_bad", R"({"err":{"error_summary":"unsupported Desktop service bootstrap action"}})"},
      {"shell_update_ready", R"({"ok":null})"},
  };
  // Mismatches are collected rather than returned at the first one, so a single run shows them
  // all.
  std::string failures;
  for (const Expect& e : expects) {
    const json::Value* v = At(doc->root(), e.path);
    // A path that leads nowhere becomes "(missing)", which equals none of the expected texts and
    // so is reported like a wrong value.
    std::string got = v ? std::string(v->raw()) : "(missing)";
    if (got != e.json) failures += std::string(e.path) + ": got " + got + ", want " + e.json + "\n";
  }
  // The policy holds a nonce and a hash that are not known here, so it is matched by pattern
  // instead of being listed in the table. The match covers the full header: an added directive or
  // source fails it. A SHA-256 digest has 32 bytes, which base64 writes as 43 characters and one
  // "=".
  const json::Value* csp = At(doc->root(), "csp");
  std::string pattern =
      "default-src 'self'; img-src 'self' data: blob: https:; frame-src 'self' blob:; "
      "connect-src 'self' https: wss:; style-src 'self' 'unsafe-inline' 'nonce-[0-9]+'; "
      "script-src 'self' 'unsafe-inline' 'sha256-[A-Za-z0-9+/]{43}='";
  // The kind is tested before string_value() is used, and a missing policy stops at the null test.
  if (csp == nullptr || csp->kind() != json::Kind::kString || !RE2::FullMatch(csp->string_value(), pattern)) {
    failures += "csp: got " + (csp ? std::string(csp->raw()) : std::string("(missing)")) + "\n";
  }
  return failures;
}

// The screen must show the page: the heading's colour, not a blank web view.
long HeadingPixels(const std::string& png) {
  // First every pixel of another colour turns black, then the heading's own turn white. The mean
  // is now the white share of the picture, and times width and height it is a count: 300 such
  // pixels on a 1440x900 screen give a mean of 300/1296000 and print 300. The colour must match
  // exactly; it is the rgb(29, 78, 137) that the page's report expects for the root border.
  std::string cmd = "convert " + png +
                    " -fill black +opaque '#1d4e89' -fill white -opaque '#1d4e89' -format '%[fx:round(mean*w*h)]' info:";
  FILE* pipe = popen(cmd.c_str(), "r");
  // Stays 0 when convert cannot be started or prints no number, which the caller treats as a page
  // that is not visible.
  long pixels = 0;
  if (pipe != nullptr) {
    if (std::fscanf(pipe, "%ld", &pixels) != 1) pixels = 0;
    pclose(pipe);
  }
  return pixels;
}

// Runs in a death-test child, and its verdict is the exit status plus the closing line on standard
// error. The finished page load injects the probe, the probe ends by invoking shell_test_report,
// and the hook for that command checks the report, the window, the icons and the processes before
// it has the screen photographed.
void RunPageScenario() {
  StartupHooks hooks;
  hooks.on_page_load = [](const framework::Window& window, const framework::PageLoadEvent& event) {
    if (event.kind == framework::PageLoadEvent::Kind::kFinished) (void)window.EvaluateScript(kProbe);
  };
  hooks.extend_builder = [](framework::Builder& builder) { builder.AddPlugin(Watchdog()); };
  hooks.on_command = [](framework::Invoke& call) {
          // False leaves the command to the application. The probe's other calls need that,
          // because the report compares the answers the application gives them.
          if (call.command() != "shell_test_report") return false;
          auto results = call.args().Get<framework::RawJson>("results");
          call.responder().Resolve("null");
          // Arguments that cannot be read become a failure text too, so they end the run with
          // status 1 and a reason.
          std::string failures = results ? CheckReport(results->text) : results.error().text();
          framework::WindowSnapshot window = call.window().Snapshot();
          // The window must have no frame of its own, in keeping with the "custom-controls" mode
          // and the visible title bar that the page reports.
          if (window.title != "Brindlex Desktop" || window.decorated || call.window().label() != "main") {
            failures += "window: " + call.window().label() + " \"" + window.title + "\"\n";
          }
          GList* icons = gtk_window_get_default_icon_list();
          // Collects the widths in list order, each with a space after it, and puts "?" before one
          // that is not square or has no alpha channel. A faulty 48 pixel icon gives "32 ?48 64",
          // so one string comparison checks sizes, order, shape and transparency.
          std::string sides;
          for (GList* at = icons; at != nullptr; at = at->next) {
            GdkPixbuf* icon = GDK_PIXBUF(at->data);
            if (gdk_pixbuf_get_width(icon) != gdk_pixbuf_get_height(icon) || !gdk_pixbuf_get_has_alpha(icon)) {
              sides += "?";
            }
            sides += std::to_string(gdk_pixbuf_get_width(icon)) + " ";
          }
          if (sides != "16 24 32 48 64 128 256 512 ") {
            failures += "window icon: the sizes " + sides + "instead of the RGBA icon from 16 to 512 pixels\n";
          }
          // GTK hands over the list but not the pixbufs in it, so the links are freed and the
          // icons are left alone.
          g_list_free(icons);
          // The web view's own processes are found and classified.
          CpuMap cpu;
          // One sample with an empty CPU map is enough, since just the number of processes in each
          // class is looked at, not their load.
          const ResourceGroups groups = aggregate_resource_deltas(sample_resources(), cpu, 0);
          for (ProcessClass web : {ProcessClass::kWebContent, ProcessClass::kNetworking}) {
            if (groups[static_cast<size_t>(web)].count == 0) {
              failures += "resource observer: no process of class " + std::to_string(static_cast<int>(web)) + "\n";
            }
          }
          framework::AppHandle app = call.app();
          if (!failures.empty()) {
            std::fprintf(stderr, "page report failed:\n%s", failures.c_str());
            app.Exit(1);
            return true;
          }
          // Let the page paint, then photograph the screen.
          app.RunOnMainAfter(500ms, [app] {
            // The screenshot and the pixel count wait for child programs. On the main thread that
            // wait would stop the loop that keeps the window drawn, so they run as a blocking
            // task.
            app.Runtime().SpawnBlocking([app] {
              std::string cmd = std::string("import -window root ") + BRINDLEX_SCREENSHOT_PATH;
              // -1 in the message means that no screenshot was taken, 0 that none of the colour
              // was counted. Both are below the limit of 200 and fail the run.
              long pixels = std::system(cmd.c_str()) == 0 ? HeadingPixels(BRINDLEX_SCREENSHOT_PATH) : -1;
              if (pixels < 200) {
                std::fprintf(stderr, "the screenshot does not show the page (%ld heading pixels)\n", pixels);
                app.Exit(1);
                return;
              }
              std::fputs("page scenario passed\n", stderr);
              app.Exit(0);
            });
          });
          // The command counts as handled although the run goes on: the exit comes later, from the
          // blocking task.
          return true;
  };
  RunApplication({"--config", WriteConfig()}, hooks);
}

// A second launch finds the running application, asks it to show itself and
// leaves with 0 before its core is initialised.
void RunSecondLaunchScenario() {
  // Shared by the plugin's callbacks, the page-load hook and the detached thread. Each holds its
  // own shared_ptr, so the state lives until the last of them is gone.
  struct State {
    // Atomic because the run-event callback sets it while the detached thread polls it.
    std::atomic<bool> reopened{false};
    std::optional<framework::AppHandle> app;  // set on the main thread before any page loads
  };
  auto state = std::make_shared<State>();
  std::string config = WriteConfig();
  StartupHooks hooks;
  hooks.extend_builder = [state, config](framework::Builder& builder) {
    builder
        .AddPlugin(framework::Plugin{"shell-test", nullptr,
                                     [state](const framework::AppHandle& app) -> Error {
                                       state->app = app;
                                       // This plugin takes the place of the Watchdog() plugin that
                                       // the page scenario adds, so it has to run that plugin's
                                       // set-up itself.
                                       return Watchdog().on_setup(app);
                                     },
                                     [state](const framework::AppHandle&, const framework::RunEvent& event) {
                                       if (event.kind == framework::RunEvent::Kind::kReopen) state->reopened = true;
                                     }});
  };
  hooks.on_page_load = [state, config](const framework::Window&, const framework::PageLoadEvent& event) {
    if (event.kind != framework::PageLoadEvent::Kind::kFinished) return;
    // RunProgram waits for the second process, while this application must stay free to receive
    // its request. Waiting on the main thread would block the very event the test looks for, hence
    // a thread of its own with copies of all it uses.
    std::thread([app = *state->app, state, config] {
      Outcome second = RunProgram({BRINDLEX_CLIENT_PATH, "--config", config});
      // The second process may be gone before the reopen event arrives here, so the flag gets up
      // to 500 x 10 ms = 5 s more.
      for (int i = 0; i < 500 && !state->reopened.load(); ++i) std::this_thread::sleep_for(10ms);
      // The test looks for "exited 0; reopened true" as one piece. A failed start puts its words
      // between the two halves, so it breaks the match even if the exit code is 0.
      std::fprintf(stderr, "second launch exited %d%s; reopened %s\n", second.code,
                   second.err.find("Desktop startup failed") == std::string::npos ? "" : " after a failed start",
                   state->reopened.load() ? "true" : "false");
      // Exits with 0 whatever happened; the line printed above carries the verdict.
      app.Exit(0);
    }).detach();
  };
  RunApplication({"--config", config}, hooks);
}

// A failed setup runs the start-up failure path, not a bare exit.
void RunSetupFailureScenario() {
  // The error returned by the set-up callback must come out with the plugin's name in front, as
  // "plugin shell-test: refused by the test", and with exit status 1.
  StartupHooks hooks;
  hooks.extend_builder = [](framework::Builder& builder) {
    builder.AddPlugin(framework::Plugin{
        "shell-test", nullptr, [](const framework::AppHandle&) { return NewError("refused by the test"); }, nullptr});
  };
  RunApplication({"--config", WriteConfig()}, hooks);
}

// A SIGTERM during start-up, before the application exists, does not kill
// the process: the run starts and ends through its exit event.
void RunEarlyTerminationScenario() {
  StartupHooks hooks;
  hooks.extend_builder = [](framework::Builder& builder) {
    builder.AddPlugin(framework::Plugin{"shell-test", nullptr, [](const framework::AppHandle& app) {
                                          return Watchdog().on_setup(app);
                                        },
                                        [](const framework::AppHandle&, const framework::RunEvent& event) {
                                          if (event.kind == framework::RunEvent::Kind::kExit) {
                                            std::fputs("exit event delivered\n", stderr);
                                          }
                                        }});
    // Raised while the builder is still being filled. Under the signal's default action the
    // process would die here, so the test passes just when SIGTERM is already caught or held back
    // by this point and is acted on once the application runs.
    raise(SIGTERM);
  };
  RunApplication({"--config", WriteConfig()}, hooks);
}

TEST(ShellApp, MainWindowShowsTheStandInPage) {
  EXPECT_EXIT(RunPageScenario(), testing::ExitedWithCode(0), "page scenario passed");
}

TEST(ShellApp, SecondLaunchShowsTheRunningApplicationAndExitsZero) {
  EXPECT_EXIT(RunSecondLaunchScenario(), testing::ExitedWithCode(0), "second launch exited 0; reopened true");
}

TEST(ShellApp, TerminationSignalDuringStartupEndsTheRunInOrder) {
  EXPECT_EXIT(RunEarlyTerminationScenario(), testing::ExitedWithCode(0), "exit event delivered");
}

TEST(ShellApp, SetupFailureRunsTheStartupFailurePath) {
  EXPECT_EXIT(RunSetupFailureScenario(), testing::ExitedWithCode(1),
              "Desktop startup failed: plugin shell-test: refused by the test");
}

// Every core call of the exit, with its answer, on standard error.
StartupHooks LoggingCoreCalls(std::function<void(LifecycleSteps&)> more = nullptr) {
  StartupHooks hooks;
  hooks.adjust_lifecycle_steps = [more](LifecycleSteps& steps) {
    // The capture copies the present call step before the assignment replaces it; without that
    // copy the wrapper would have nothing but itself to call. The line is written after the reply,
    // so a call that never returns leaves no line, and a failed one shows its error.
    steps.call = [call = steps.call](std::string_view command) {
      CallResult reply = call(command);
      Note("core call: " + std::string(command) + " -> " + (reply ? *reply : reply.error()));
      return reply;
    };
    // Runs after the wrapping, so a test can replace further steps, or the logging call itself.
    if (more) more(steps);
  };
  return hooks;
}

// The log files of a log directory under the test configuration's folder,
// one after the other (not the link to the newest).
std::string ReadLogDir(const std::string& name) {
  std::string dir = std::string(std::getenv("HOME")) + "/shell-test/" + name;
  std::vector<std::string> files;
  // A directory that cannot be opened gives an empty text, and the caller's searches then fail.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // A symbolic link is not DT_REG, so the link to the newest file is passed over and its
      // records are not read twice.
      if (e->d_name[0] != '.' && e->d_type == DT_REG) files.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  // readdir promises no order; sorting by name makes the joined text the same on every run.
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) {
    std::ifstream in(f);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

TEST(ShellApp, SigtermDrainsThePageStopsTheCoreAndClosesTheLogs) {
  // Judges the child's standard error, in the parent process. A search that finds nothing gives
  // npos, the largest size_t, so the chain of "less than" tests together with flush != npos proves
  // that all four lines are there and in order. Error summaries count from the SIGTERM note on,
  // not from start-up.
  auto check = [](const std::string& err) {
    const size_t quit = err.find(R"(core call: {"operation":"native_log","text":"quit_requested"})");
    const size_t stop = err.find("test: page: desktop-logs-stop");
    const size_t shutdown = err.find(R"(core call: {"operation":"shutdown")");
    const size_t flush = err.find(R"(core call: {"operation":"emergency_flush")");
    // What the drain left of the 5 s, less 100 ms; the core's logs closed.
    RE2 stopped(R"re(core call: \{"operation":"shutdown","shutdown_budget_ms":(\d+)\} -> (.*)\n)re");
    // If the shutdown line is missing or has another form, the budget stays 0 and the reply empty,
    // and both fail the checks below. With a drain of 300 ms the budget would be about 5000 - 300
    // - 100 = 4600; the lower limit of 4000 leaves the drain some 900 ms.
    int budget_ms = 0;
    std::string reply;
    RE2::PartialMatch(err, stopped, &budget_ms, &reply);
    std::fprintf(stderr, "core shutdown budget: %d ms\n", budget_ms);
    // Exit status 0 says the page sealed its queue: an unsealed one is a
    // log error.
    return quit < stop && stop < shutdown && shutdown < flush && flush != std::string::npos &&
           budget_ms >= 4000 && budget_ms <= 4900 && reply.find(R"("closed":true)") != std::string::npos &&
           err.find("error_summary", err.find("test: SIGTERM")) == std::string::npos;
  };
  EXPECT_EXIT(RunWithPage(
                  [](const framework::AppHandle&) {
                    // The signal must wait until the page has attached its log queue, or there
                    // would be no queue to drain. If the note does not come, the signal is sent
                    // all the same, so the run still ends and its output tells why.
                    if (!AwaitPageNote("attached")) Note("the page did not attach its log queue");
                    SendSignal(SIGTERM);
                  },
                  std::string(kSealingLogQueuePage) + kLogQueuePage, LoggingCoreCalls(),
                  "[log]\ndir = \"logs-sigterm\"\n"),
              testing::ExitedWithCode(0), testing::Truly(check));
  // Read after the child has exited, so nothing is still being written to the files.
  std::string logs = ReadLogDir("logs-sigterm");
  const size_t quit = logs.find(R"("operation":"client_quit")");
  const size_t stopped = logs.find("native_resources_stopped");
  // Also catches an empty log, for which the last check would compare npos with npos and hold.
  EXPECT_NE(quit, std::string::npos) << logs;
  // Holds as well when "native_resources_stopped" is missing, because npos is larger than any
  // position. The check after it catches that case: the newline search from npos finds nothing,
  // which is not the last position of a log with text in it.
  EXPECT_LT(quit, stopped) << logs;
  // The last record before the logs closed.
  EXPECT_EQ(logs.find('\n', stopped), logs.size() - 1) << logs;
}

// After the core's emergency output is flushed, a late failure still reaches
// standard error.
TEST(ShellApp, ALateFailureAfterTheEmergencyFlushReachesStandardError) {
  auto check = [](const std::string& err) {
    const size_t flush = err.find(R"(core call: {"operation":"emergency_flush")");
    const size_t late = err.find("Desktop update shutdown: updater refused; resource summary: None");
    // late needs its own npos test, since a missing line would otherwise count as coming after the
    // flush.
    return flush != std::string::npos && late != std::string::npos && flush < late;
  };
  EXPECT_EXIT(RunWithPage([](const framework::AppHandle&) { SendSignal(SIGTERM); }, "",
                          LoggingCoreCalls([](LifecycleSteps& steps) {
                            // Replaces the update step with one that fails at once; the auto
                            // parameter takes whatever the step is given and ignores it. The
                            // failure must appear in the output and also turn the exit status from
                            // 0 to 1.
                            steps.shutdown_updates = [](auto) -> std::optional<std::string> {
                              return "updater refused";
                            };
                          })),
              testing::ExitedWithCode(1), testing::Truly(check));
}

}  // namespace
}  // namespace brindlex::shell

int main(int argc, char** argv) {
  return brindlex::shell::RunTestsInDesktopSession(argc, argv, BRINDLEX_XVFB_SCRIPT);
}
