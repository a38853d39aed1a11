// The framework end to end: a test application under Xvfb serving its pages
// from the asset scheme. Each case runs the application in a child process
// (the run loop ends the process), and checks its exit status and output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/single_instance.h"
#include "framework/activation.h"
#include "framework/badge.h"
#include "framework/termination.h"
#include "framework/menu.h"
#include "framework/event_filter.h"
#include <gtk/gtk.h>
#include <gio/gio.h>
#include <csignal>
#include "framework/task_runtime.h"

namespace brindlex::framework {
namespace {

using namespace std::chrono_literals;

// Scripts may come from the app's own origin and nowhere else, so the inline script in kIndexHtml
// must not run, and main.js reports inline_ran as false. Inline styles stay allowed because the
// heading colour that RunPageScenario looks for in the screenshot comes from a style element.
constexpr const char* kPolicy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// The h1 colour #1d4e89 is repeated in the convert command of RunPageScenario, so the two must
// change together. The element with id log is where main.js writes its results, which makes them
// readable in the screenshot.
constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>framework test</title>
<script>window.__inline_ran = true;</script>
<script type="module" src="/main.js"></script>
<style>body { font: 16px sans-serif; background: #f4f1ea; } h1 { color: #1d4e89; }</style>
</head><body><h1>Brindlex framework test page</h1><pre id="log"></pre></body></html>
)";

// Runs every page-command case, then reports the outcomes to the bare
// application command "report".
constexpr const char* kMainJs = R"JS(
const ipc = window.__BRINDLEX_IPC__;
const log = (t) => { document.getElementById('log').textContent += t + '\n'; };
async function outcome(cmd, args) {
  try { return { ok: await ipc.invoke(cmd, args) }; } catch (e) { return { err: e }; }
}
function until(test) {
  return new Promise((resolve) => { const poll = () => test() ? resolve() : setTimeout(poll, 10); poll(); });
}
(async () => {
  const r = {};
  r.label = window.__TEST_LABEL__;
  r.init_saw_ipc = window.__TEST_INIT_SAW_IPC__;
  r.inline_ran = !!window.__inline_ran;
  r.echo = await outcome('plugin:test|echo', { value: 5 });
  r.forbidden = await outcome('plugin:test|forbidden', {});
  r.missing = await outcome('plugin:test|missing', {});
  r.bare_missing = await outcome('nosuch', {});
  r.negative = await outcome('plugin:test|echo', { value: -1 });
  r.fraction = await outcome('plugin:test|echo', { value: 1.5 });
  r.no_value = await outcome('plugin:test|echo', {});
  r.task = await outcome('plugin:test|task_echo', { value: 9 });
  r.error_object = await outcome('plugin:test|fail', {});
  r.app_name = await outcome('plugin:app|name');
  if (r.label === 'main') {
    const events = [];
    await ipc.listen('test:tick/a', (e) => events.push(e.payload));
    await ipc.invoke('plugin:test|emit_from_worker', { count: 3 });
    await until(() => events.length >= 3);
    r.events = events;
    const messages = [];
    const channel = new ipc.Channel((m) => messages.push(m));
    await ipc.invoke('plugin:test|stream', { on_event: channel, count: 3 });
    await until(() => messages.length >= 3);
    r.channel = messages;
    r.window_open_refused = window.open('https://example.com/') === null;
  }
  for (const [k, v] of Object.entries(r)) log(k + ': ' + JSON.stringify(v));
  await ipc.invoke('report', { results: r });
})();
)JS";

// The report is scheduled before the navigation is tried. If the navigation is refused, this page
// is still alive 1.5 s later and reports its own address; if the page is replaced, its timer goes
// with it and no good report arrives.
constexpr const char* kNavJs = R"JS(
const ipc = window.__BRINDLEX_IPC__;
setTimeout(() => ipc.invoke('report', { results: { href: location.href } }), 1500);
location.href = 'https://example.com/';
)JS";

// The button number is the DOM's: 0 for left, 2 for right. RunEventFilterScenario joins it to the
// kind, so a left press is recorded as "mousedown0".
constexpr const char* kMouseJs = R"JS(
const ipc = window.__BRINDLEX_IPC__;
for (const kind of ['mousedown', 'mouseup']) {
  window.addEventListener(kind, (e) => ipc.invoke('page_mouse', { kind, button: e.button }));
}
)JS";

// Serves the test pages from memory. It keeps no state of its own, so one instance can be shared
// through the context by the windows of a scenario.
class TestAssets : public AssetProvider {
 public:
  // Looks the path up exactly as given; the keys begin with a slash. An unknown path is an
  // ordinary 404 response, not an Error.
  Result<AssetResponse> Serve(const std::string& path) const override {
    static const std::map<std::string, std::pair<std::string, std::string>> kFiles = {
        {"/index.html", {"text/html", kIndexHtml}},
        {"/main.js", {"text/javascript", kMainJs}},
        {"/nav.html",
         {"text/html", "<!doctype html><html><head><script type=\"module\" src=\"/nav.js\"></script></head>"
                       "<body>nav</body></html>"}},
        {"/nav.js", {"text/javascript", kNavJs}},
        {"/mouse.html",
         {"text/html", "<!doctype html><html><head><script type=\"module\" src=\"/mouse.js\"></script></head>"
                       "<body style=\"height:100vh;margin:0\">mouse</body></html>"}},
        {"/mouse.js", {"text/javascript", kMouseJs}},
    };
    auto it = kFiles.find(path);
    if (it == kFiles.end()) return AssetResponse{404, "text/plain", {}, "not found"};
    AssetResponse response{200, it->second.first, {}, it->second.second};
    // The policy governs a document, so it goes out with the HTML pages and not with the scripts
    // they load.
    if (it->second.first == "text/html") response.headers.emplace_back("Content-Security-Policy", kPolicy);
    return response;
  }
};

// Builds the context that the scenarios share. The permissions are chosen to give each kind of
// refusal: "forbidden" is listed nowhere and must fail at the access check, while "missing" is
// permitted but unknown to the plugin, so it must get past the check and fail as not found.
Context TestContext() {
  // The label list decides which windows may call. The window "second" is not in this one, so the
  // plugin:test commands are refused there, which is what ExpectedOther spells out.
  ResolvedCommand main_only{true, {"main"}, {}};
  ResolvedCommand any_window{true, {"*"}, {}};
  std::map<std::string, std::vector<ResolvedCommand>> allowed;
  for (const char* cmd : {"echo", "task_echo", "fail", "missing", "emit_from_worker", "stream"}) {
    allowed[std::string("plugin:test|") + cmd] = {main_only};
  }
  // These are open to any window. Page "second" needs plugin:app|name for its app_name case, the
  // one call in its report that succeeds.
  for (const char* cmd : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:app|name"}) {
    allowed[cmd] = {any_window};
  }
  Context context;
  context.info = AppInfo{"Framework Test", "1.0.2", "org.brindlex.framework-test"};
  context.assets = std::make_shared<TestAssets>();
  context.authority = std::make_shared<CommandAuthority>(std::move(allowed),
                                                         std::map<std::string, std::vector<ResolvedCommand>>{}, false);
  return context;
}

// Returns s as a JSON string literal, quotes included. InitScript pastes the result into
// JavaScript as it stands.
std::string Quote(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// Handles the commands of the "test" plugin. The name arrives without its "plugin:test|" prefix.
// Returning true means the call has been or will be answered; false makes the framework reject it
// as not found.
bool OnTestCommand(Invoke& call) {
  const std::string& cmd = call.command();
  if (cmd == "echo") {
    // Decoding as uint64_t is what produces the errors the page expects: 5 resolves to 5, whereas
    // -1, 1.5 and an absent key each give an error whose text goes back to the page.
    auto value = call.args().Get<uint64_t>("value");
    if (!value) {
      call.responder().RejectText(value.error().text());
    } else {
      call.responder().Resolve(std::to_string(*value));
    }
    return true;
  }
  if (cmd == "task_echo") {
    // Runs as a task: decodes on the runtime and answers from there.
    Invoke copy = call;
    // The task can run after this function has returned, so it captures a copy of the invoke and
    // not the reference.
    call.app().Runtime().Spawn([copy] {
      auto value = copy.args().Get<uint64_t>("value");
      if (value) copy.responder().Resolve(std::to_string(*value));
      else copy.responder().RejectText(value.error().text());
    });
    return true;
  }
  if (cmd == "fail") {
    // Reject takes JSON, so the page catches an object with an error_summary field. RejectText,
    // used elsewhere here, gives the page a plain string.
    call.responder().Reject(R"({"error_summary":"boom"})");
    return true;
  }
  if (cmd == "emit_from_worker") {
    // A count that is absent or does not decode becomes 0: no events are sent and the call still
    // resolves.
    auto count = call.args().Get<uint64_t>("count");
    AppHandle app = call.app();
    Responder responder = call.responder();
    uint64_t n = count ? *count : 0;
    // The thread is detached and outlives this call, so it owns copies of the handle and the
    // responder. It answers once on either path: a failed emit rejects and returns before the
    // Resolve below.
    std::thread([app, responder, n] {
      for (uint64_t i = 0; i < n; ++i) {
        if (Error err = app.Emit("test:tick/a", std::to_string(i))) {
          responder.RejectText(err.text());
          return;
        }
      }
      responder.Resolve("null");
    }).detach();
    return true;
  }
  if (cmd == "stream") {
    auto channel = call.args().Get<Channel>("on_event");
    if (!channel) {
      call.responder().RejectText(channel.error().text());
      return true;
    }
    auto count = call.args().Get<uint64_t>("count");
    Channel ch = *channel;
    uint64_t n = count ? *count : 0;
    // The messages are sent from the runtime while the command is answered at once below. They may
    // reach the page before or after that answer, which is why main.js waits until it has counted
    // three.
    call.app().Runtime().SpawnBlocking([ch, n] {
      for (uint64_t i = 0; i < n; ++i) {
        if (Error err = ch.Send(std::to_string(i))) std::fprintf(stderr, "channel: %s\n", err.text().c_str());
      }
    });
    call.responder().Resolve("null");
    return true;
  }
  // The framework turns this into "Command missing not found", the text in kExpectedCommon.
  return false;  // "missing" and anything else
}

// Sets just the name and the command handler. RunExitScenario does the reverse: its plugin has no
// command handler and uses the last field to observe run events.
Plugin TestPlugin() { return Plugin{"test", OnTestCommand, nullptr, nullptr}; }

// Builds the script that gives a page its label before the page's own scripts run. The typeof test
// is evaluated at that moment, so true proves that the IPC object was installed before the
// initialization script. Properties made by defineProperty without further flags are read-only, so
// the page cannot change them later.
std::string InitScript(const std::string& label) {
  return "Object.defineProperty(globalThis,'__TEST_LABEL__',{value:" + Quote(label) +
         "});Object.defineProperty(globalThis,'__TEST_INIT_SAW_IPC__',{value:typeof __BRINDLEX_IPC__==='object'});";
}

// Ends the child if the scenario stalls, so a hang reads as a failure.
void Watchdog(const AppHandle& app) {
  // No test expects exit status 2, so a timeout fails the case whatever was printed before it.
  // Scenarios call this first in their set-up, ahead of anything that might stall.
  app.RunOnMainAfter(60s, [] {
    std::fprintf(stderr, "scenario timed out\n");
    std::fflush(stderr);
    _exit(2);
  });
}

// Ends the child for a failure that leaves nothing to run. _exit skips static destructors and exit
// handlers, which could otherwise run while other threads are still working. Status 1 matches none
// of the expected codes.
[[noreturn]] void Die(const char* what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.text().c_str());
  std::fflush(stderr);
  _exit(1);
}

// The middle of the main window's report, compared as text. JSON.stringify keeps the order in
// which main.js fills r, so a case added there must be added here and in ExpectedOther at the same
// place.
const char* kExpectedCommon =
    R"("echo":{"ok":5},)"
    R"("forbidden":{"err":"Command plugin:test|forbidden not allowed by ACL"},)"
    R"("missing":{"err":"Command missing not found"},)"
    R"("bare_missing":{"err":"Command nosuch not found"},)"
    R"("negative":{"err":"invalid args `value` for command `echo`: invalid value: negative integer, expected u64"},)"
    R"("fraction":{"err":"invalid args `value` for command `echo`: invalid type: floating point, expected u64"},)"
    R"("no_value":{"err":"invalid args `value` for command `echo`: missing required key"},)"
    R"("task":{"ok":9},)"
    R"("error_object":{"err":{"error_summary":"boom"}},)"
    R"("app_name":{"ok":"Framework Test"})";

// Wraps the common part with what the main window alone does. The events and channel messages are
// 0, 1, 2 as numbers because the C++ side sends std::to_string(i) as JSON.
std::string ExpectedMain() {
  return std::string(R"({"label":"main","init_saw_ipc":true,"inline_ran":false,)") + kExpectedCommon +
         R"(,"events":[0,1,2],"channel":[0,1,2],"window_open_refused":true})";
}

// For the second window the access check comes before the arguments are decoded: value -1 yields
// the ACL text here, not the "negative integer" text the main window gets. There are no events or
// channel entries, since main.js skips that block unless the label is main.
std::string ExpectedOther() {
  return R"({"label":"second","init_saw_ipc":true,"inline_ran":false,)"
         R"("echo":{"err":"Command plugin:test|echo not allowed by ACL"},)"
         R"("forbidden":{"err":"Command plugin:test|forbidden not allowed by ACL"},)"
         R"("missing":{"err":"Command plugin:test|missing not allowed by ACL"},)"
         R"("bare_missing":{"err":"Command nosuch not found"},)"
         R"("negative":{"err":"Command plugin:test|echo not allowed by ACL"},)"
         R"("fraction":{"err":"Command plugin:test|echo not allowed by ACL"},)"
         R"("no_value":{"err":"Command plugin:test|echo not allowed by ACL"},)"
         R"("task":{"err":"Command plugin:test|task_echo not allowed by ACL"},)"
         R"("error_object":{"err":"Command plugin:test|fail not allowed by ACL"},)"
         R"("app_name":{"ok":"Framework Test"}})";
}

// Opens two windows on the same page and compares each report with its expected text. Once both
// match, it takes a screenshot and counts pixels in the heading's colour. A wrong report ends the
// child at once with 1; the screenshot step ends the run through Exit.
void RunPageScenario() {
  struct Progress {
    std::mutex mu;
    // Keyed by window label, so a second report from one window would not count as the other
    // window's.
    std::map<std::string, bool> reported;
  };
  auto progress = std::make_shared<Progress>();
  Builder builder;
  builder.AddPlugin(TestPlugin())
      .InvokeHandler([progress](Invoke& call) {
        // Returning false passes the command on as unhandled. The page's "nosuch" call depends on
        // this to get its not-found error.
        if (call.command() != "report") return false;
        auto results = call.args().Get<RawJson>("results");
        const std::string& label = call.window().label();
        std::string expected = label == "main" ? ExpectedMain() : ExpectedOther();
        // A report that fails to decode is treated like a wrong one, and the decoding error is
        // printed in its place.
        if (!results || results->text != expected) {
          std::fprintf(stderr, "window %s reported\n  %s\nexpected\n  %s\n", label.c_str(),
                       results ? results->text.c_str() : results.error().text().c_str(), expected.c_str());
          std::fflush(stderr);
          _exit(1);
        }
        call.responder().Resolve("null");
        std::lock_guard lock(progress->mu);
        progress->reported[label] = true;
        // The first window to finish stops here; the second one goes on to schedule the
        // screenshot.
        if (progress->reported.size() < 2) return true;
        // Both pages are done: let them paint, then photograph the screen.
        AppHandle app = call.app();
        app.RunOnMainAfter(500ms, [app] {
          // std::system blocks until the command ends. Running it here leaves the main loop free
          // to keep painting the windows being photographed.
          app.Runtime().SpawnBlocking([app] {
            std::string cmd = std::string("import -window root ") + BRINDLEX_SCREENSHOT_PATH;
            int rc = std::system(cmd.c_str());
            struct stat st{};
            // The exit status alone is not trusted: the file must also exist and not be empty.
            if (rc != 0 || stat(BRINDLEX_SCREENSHOT_PATH, &st) != 0 || st.st_size == 0) {
              std::fprintf(stderr, "screenshot failed (%d)\n", rc);
              app.Exit(1);
              return;
            }
            // The heading's colour must be on screen: a web view that runs
            // script but paints nothing leaves the window blank.
            std::string count_cmd = std::string("convert ") + BRINDLEX_SCREENSHOT_PATH +
                                    " -fill black +opaque '#1d4e89' -fill white -opaque '#1d4e89'"
                                    " -format '%[fx:round(mean*w*h)]' info:";
            // The command turns pixels of other colours black and those of the heading colour
            // white, so the mean brightness is the white share of the image. Multiplied by width
            // and height it gives a count: 300 white pixels in 640 by 480 have a mean of
            // 300/307200, which prints 300.
            FILE* pipe = popen(count_cmd.c_str(), "r");
            long heading_pixels = 0;
            if (pipe != nullptr) {
              // Output that is not a number counts as 0 pixels and so fails the check below, as
              // does a pipe that could not be opened.
              if (std::fscanf(pipe, "%ld", &heading_pixels) != 1) heading_pixels = 0;
              pclose(pipe);
            }
            // The match is on the exact colour, so blended pixels at the edges of the letters do
            // not count. The threshold asks for a modest number of solid ones and does not depend
            // on the font's exact shape.
            if (heading_pixels < 200) {
              std::fprintf(stderr, "the screenshot does not show the page (%ld heading pixels)\n", heading_pixels);
              app.Exit(1);
              return;
            }
            std::fprintf(stderr, "page scenario passed\n");
            app.Exit(0);
          });
        });
        return true;
      })
      .Setup(
          [](const AppHandle& app) -> Error {
            Watchdog(app);
            // The path is given without a leading slash here and with one for the second window.
            // Both must reach the "/index.html" entry of TestAssets.
            auto main = WindowBuilder(app, "main", "index.html")
                            .Title("Brindlex framework test")
                            .InnerSize(640, 480)
                            .MinInnerSize(320, 240)
                            .InitializationScript(InitScript("main"))
                            .Build();
            if (!main) return main.error();
            auto second = WindowBuilder(app, "second", "/index.html")
                              .Title("second")
                              .InnerSize(400, 300)
                              .Decorations(false)
                              .InitializationScript(InitScript("second"))
                              .Build();
            if (!second) return second.error();
            (void)second->SetPosition(700, 40);
            return {};
          },
          [](const AppHandle&, const Error& err) { Die("set-up failed", err); });
  Result<App> app = builder.Build(TestContext());
  if (!app) Die("build failed", app.error());
  // The callback has nothing to do: the exit status comes from the Exit calls above.
  app->Run([](const AppHandle&, RunEvent&) {});
}

// Loads a page that tries to leave for an outside address, and passes if the page is still in
// place afterwards. Two signs are checked: the address the page reports, and whether a page load
// outside the application's own origin was ever announced.
void RunNavigationScenario() {
  // Set by the page-load handler and read by the invoke handler.
  auto outside_load = std::make_shared<std::atomic<bool>>(false);
  Builder builder;
  builder
      .OnPageLoad([outside_load](const Window&, const PageLoadEvent& event) {
        if (!event.url.starts_with("brindlex://localhost/")) {
          std::fprintf(stderr, "page load of %s\n", event.url.c_str());
          outside_load->store(true);
        }
      })
      .InvokeHandler([outside_load](Invoke& call) {
        if (call.command() != "report") return false;
        auto results = call.args().Get<RawJson>("results");
        call.responder().Resolve("null");
        // The text must match exactly, so a report that is missing, undecodable or from another
        // address counts as having left.
        bool stayed = results && results->text == R"({"href":"brindlex://localhost/nav.html"})";
        if (!stayed || outside_load->load()) {
          // This wording does not contain "navigation refused", the text the test looks for, so a
          // failure cannot match it.
          std::fprintf(stderr, "navigation was not refused: %s\n", results ? results->text.c_str() : "?");
          call.app().Exit(1);
          return true;
        }
        std::fprintf(stderr, "navigation refused\n");
        call.app().Exit(0);
        return true;
      })
      .Setup(
          [](const AppHandle& app) -> Error {
            Watchdog(app);
            auto main = WindowBuilder(app, "main", "nav.html").InnerSize(400, 300).Build();
            return main ? Error() : main.error();
          },
          [](const AppHandle&, const Error& err) { Die("set-up failed", err); });
  Result<App> app = builder.Build(TestContext());
  if (!app) Die("build failed", app.error());
  app->Run([](const AppHandle&, RunEvent&) {});
}

// Checks that an exit asked for by a worker can be refused once and then goes through with its
// code. The worker asks for 3, the run callback prevents it and sets the flag, the worker sees the
// flag and asks again, and this time the Exit event follows, seen by the callback and then by the
// plugin.
void RunExitScenario() {
  // Atomic because the worker polls it while the run callback writes it.
  auto prevented_once = std::make_shared<std::atomic<bool>>(false);
  Builder builder;
  builder
      .AddPlugin(Plugin{"watcher", nullptr, nullptr,
                        [](const AppHandle&, const RunEvent& event) {
                          if (event.kind == RunEvent::Kind::kExit) {
                            // An exit without a code would print -1 and fail the expected text.
                            std::fprintf(stderr, "plugin saw Exit %d\n", event.code.value_or(-1));
                          }
                        }})
      .Setup(
          [prevented_once](const AppHandle& app) -> Error {
            Watchdog(app);
            std::thread([app, prevented_once] {
              app.Exit(3);
              // The worker waits on its own flag, never on the main thread.
              while (!prevented_once->load()) std::this_thread::sleep_for(1ms);
              app.Exit(3);
            }).detach();
            return {};
          },
          nullptr);
  // The context is the shared one, but this scenario opens no window: the run is kept going, and
  // ended, without one.
  Result<App> app = builder.Build(TestContext());
  if (!app) Die("build failed", app.error());
  app->Run([prevented_once](const AppHandle&, RunEvent& event) {
    switch (event.kind) {
      case RunEvent::Kind::kExitRequested:
        if (!prevented_once->load()) {
          // Prevented and reported before the flag is set. The worker asks again as soon as it
          // sees the flag, so by then this request has been dealt with and the output order is
          // fixed.
          event.prevent();
          std::fprintf(stderr, "ExitRequested %d prevented\n", event.code.value_or(-1));
          prevented_once->store(true);
        } else {
          std::fprintf(stderr, "ExitRequested %d allowed\n", event.code.value_or(-1));
        }
        break;
      case RunEvent::Kind::kExit:
        std::fprintf(stderr, "Exit %d\n", event.code.value_or(-1));
        break;
      case RunEvent::Kind::kReopen:
        break;
    }
  });
}

// Closes the window twice. The finished page load asks for the first close, which is prevented; a
// new thread then asks again, and that one destroys the window. As it was the last window, an exit
// is requested and the process ends with 0.
void RunCloseScenario() {
  auto closes = std::make_shared<int>(0);
  Builder builder;
  builder
      .OnWindowEvent([closes](const Window& window, WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::kCloseRequested) {
          // The count tells the two requests apart: the first makes it 1 and is refused, the next
          // makes it 2 and is let through.
          if (++*closes == 1) {
            event.prevent();
            std::fprintf(stderr, "close prevented\n");
            // A second close request, from another thread, is let through.
            std::thread([window] { (void)window.Close(); }).detach();
          } else {
            std::fprintf(stderr, "close allowed\n");
          }
        } else if (event.kind == WindowEvent::Kind::kDestroyed) {
          std::fprintf(stderr, "destroyed %s\n", window.label().c_str());
        }
      })
      .OnPageLoad([](const Window& window, const PageLoadEvent& event) {
        if (event.kind == PageLoadEvent::Kind::kFinished) (void)window.Close();
      })
      .Setup(
          [](const AppHandle& app) -> Error {
            Watchdog(app);
            auto main = WindowBuilder(app, "main", "nav.html").InnerSize(300, 200).Build();
            return main ? Error() : main.error();
          },
          [](const AppHandle&, const Error& err) { Die("set-up failed", err); });
  Result<App> app = builder.Build(TestContext());
  if (!app) Die("build failed", app.error());
  app->Run([](const AppHandle&, RunEvent& event) {
    // Nobody calls Exit here, so the request caused by the last window closing carries no code.
    // The test's expected text relies on this.
    if (event.kind == RunEvent::Kind::kExitRequested) {
      std::fprintf(stderr, "ExitRequested %s\n", event.code ? "with a code" : "without a code");
    }
  });
}

// Windows shown and placed at once, one after another: each must end where
// it was placed, although the window manager is still placing it when the
// position is given. Prints the windows that ended elsewhere.
void PlaceNextWindow(const AppHandle& app, int index, std::shared_ptr<std::string> misplaced) {
  // Each window can take up to 2 s in the wait below, so 24 of them need at most about 48 s of
  // waiting, inside the watchdog's 60 s.
  constexpr int kWindows = 24;
  if (index == kWindows) {
    // With nothing misplaced the line is exactly "misplaced:" and a line break, which is what the
    // test expects. The exit status is 0 either way, so the text alone decides.
    std::fprintf(stderr, "misplaced:%s\n", misplaced->c_str());
    app.Exit(0);
    return;
  }
  // Gives each window a position of its own: index 0 goes to 60,40 and index 23 to 773,431. A
  // window left where its predecessor was would therefore be noticed.
  const int x = 60 + 31 * index, y = 40 + 17 * index;
  // Shown and placed in one turn of the main loop, as soon as can be.
  auto window =
      WindowBuilder(app, "placed" + std::to_string(index), "nav.html").InnerSize(300, 200).Visible(false).Build();
  if (!window) Die("build failed", window.error());
  if (Error err = window->Show()) Die("show failed", err);
  if (Error err = window->SetPosition(x, y)) Die("set position failed", err);
  // The wait happens on a thread because the main loop must keep running for the window manager's
  // moves to be taken in. The window handle is copied out of the Result, which ends with this
  // function.
  std::thread([app, index, misplaced, window = *window, x, y] {
    WindowSnapshot s = window.Snapshot();
    // Polls every 10 ms, at most 200 times, and stops as soon as both coordinates match.
    for (int i = 0; i < 200 && (s.outer_x != x || s.outer_y != y); ++i) {
      std::this_thread::sleep_for(10ms);
      s = window.Snapshot();
    }
    // The string needs no lock: the next window's thread is not started until this one has
    // finished writing and posted to the main thread.
    if (s.outer_x != x || s.outer_y != y) {
      *misplaced += " " + std::to_string(index) + " at " + std::to_string(s.outer_x) + "," + std::to_string(s.outer_y);
    }
    (void)window.Close();
    // The next step is posted to the main loop and not called directly, because windows are built
    // there. Each step thus starts on a fresh stack.
    app.RunOnMain([app, index, misplaced] { PlaceNextWindow(app, index + 1, misplaced); });
  }).detach();
}

void RunEarlyPositionScenario() {
  Builder builder;
  builder.Setup(
      [](const AppHandle& app) -> Error {
        Watchdog(app);
        // Keeps the run going while the placed windows come and go.
        auto main = WindowBuilder(app, "main", "nav.html").InnerSize(200, 150).Build();
        if (!main) return main.error();
        // The string made here is passed along the whole chain of windows and printed at its end.
        PlaceNextWindow(app, 0, std::make_shared<std::string>());
        return {};
      },
      [](const AppHandle&, const Error& err) { Die("set-up failed", err); });
  Result<App> app = builder.Build(TestContext());
  if (!app) Die("build failed", app.error());
  app->Run([](const AppHandle&, RunEvent&) {});
}

// Set-up fails on purpose. The handler must receive that same error and a working handle, whose
// Exit(4) gives the process its status.
void RunSetupFailureScenario() {
  Builder builder;
  builder.Setup([](const AppHandle&) -> Error { return NewError("no window today"); },
                [](const AppHandle& app, const Error& err) {
                  std::fprintf(stderr, "set-up failure handled: %s\n", err.text().c_str());
                  app.Exit(4);
                });
  Result<App> app = builder.Build(TestContext());
  if (!app) Die("build failed", app.error());
  app->Run([](const AppHandle&, RunEvent&) {});
}

// Handed to the second process as an argument, so that both claim the same name.
constexpr const char* kInstanceId = "org.brindlex.framework-test";

// A second launch finds the first, which sees a Reopen; the second exits 0.
void RunSingleInstanceScenario() {
  // Claimed before the second process is started, so there is something for it to find. The result
  // is true for the first claimant and false when another process already holds the name.
  Result<bool> claimed = ClaimSingleInstance(kInstanceId);
  if (!claimed) Die("claim", claimed.error());
  if (!*claimed) Die("claim", NewError("another instance already runs"));
  struct Progress {
    bool reopened = false;
    bool second_done = false;
  };
  auto progress = std::make_shared<Progress>();  // main thread only
  // The Reopen event and the end of the second process can come in either order. Each calls this
  // after setting its own flag, and whichever comes last ends the run.
  auto finish = [progress](const AppHandle& app) {
    if (progress->reopened && progress->second_done) {
      std::fprintf(stderr, "single instance passed\n");
      app.Exit(0);
    }
  };
  Builder builder;
  builder.Setup(
      [progress, finish](const AppHandle& app) -> Error {
        Watchdog(app);
        // waitpid blocks, and the main loop must stay free to receive the Reopen while the second
        // process runs.
        std::thread([app, progress, finish] {
          // Three arguments with this flag in second place are what main checks for. The program
          // run is /proc/self/exe, this same binary; the first string is just the name it sees.
          const char* argv[] = {"framework_app_test", "--second-instance", kInstanceId, nullptr};
          pid_t pid = 0;
          int status = -1;
          if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
              waitpid(pid, &status, 0) != pid) {
            std::fprintf(stderr, "cannot run the second instance\n");
            app.Exit(1);
            return;
          }
          // A process ended by a signal has no exit status, so -1 stands for it.
          int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          std::fprintf(stderr, "second instance exited %d\n", code);
          // Goes back to the main thread, where the flags in progress are read and written without
          // a lock.
          app.RunOnMain([app, progress, finish, code] {
            if (code != 0) app.Exit(1);
            progress->second_done = true;
            finish(app);
          });
        }).detach();
        return {};
      },
      [](const AppHandle&, const Error& err) { Die("set-up failed", err); });
  Result<App> app = builder.Build(TestContext());
  if (!app) Die("build failed", app.error());
  app->Run([progress, finish](const AppHandle& app, RunEvent& event) {
    if (event.kind != RunEvent::Kind::kReopen) return;
    std::fprintf(stderr, "Reopen\n");
    progress->reopened = true;
    finish(app);
  });
}

// SIGTERM asks the hook, which answers later; the reply ends the run with
// only the Exit event.
void RunTerminationScenario() {
  Builder builder;
  builder.Setup(
      [](const AppHandle& app) -> Error {
        Watchdog(app);
        if (Error err = SetTerminationHook(app, [](const AppHandle& app) {
              std::fprintf(stderr, "termination asked\n");
              // The reply comes from another thread, so it does not depend on the hook's own call
              // still being on the stack.
              std::thread([app] { ReplyToTermination(app, true); }).detach();
              return TerminationReply::kLater;
            })) {
          return err;
        }
        // One hook at a time: this one must be refused with the text the test expects, and the
        // first must stay in force.
        Error again = SetTerminationHook(app, [](const AppHandle&) { return TerminationReply::kNow; });
        std::fprintf(stderr, "second hook: %s\n", again.text().c_str());
        // The delay lets set-up finish and the loop start before the signal arrives.
        app.RunOnMainAfter(50ms, [] { kill(getpid(), SIGTERM); });
        return {};
      },
      [](const AppHandle&, const Error& err) { Die("set-up failed", err); });
  Result<App> app = builder.Build(TestContext());
  if (!app) Die("build failed", app.error());
  app->Run([](const AppHandle&, RunEvent& event) {
    if (event.kind == RunEvent::Kind::kExitRequested) std::fprintf(stderr, "ExitRequested\n");
    if (event.kind == RunEvent::Kind::kExit) std::fprintf(stderr, "Exit %d\n", event.code.value_or(-1));
  });
}

// The focus moving to a window that is not the framework's resigns the
// application; the observer sees become-active first.
void RunActivationScenario() {
  Builder builder;
  builder.Setup(
      [](const AppHandle& app) -> Error {
        Watchdog(app);
        // Added before the window is built, so the first activation cannot be missed.
        AddActivationObserver(app, [](const AppHandle& app, bool active) {
          // Prints the argument and IsActive side by side: the test requires that they already
          // agree inside the observer.
          std::fprintf(stderr, "active %s (IsActive %s)\n", active ? "true" : "false",
                       IsActive(app) ? "true" : "false");
          if (active) {
            GtkWidget* stranger = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_title(GTK_WINDOW(stranger), "not ours");
            gtk_widget_show(stranger);
            gtk_window_present(GTK_WINDOW(stranger));
          } else {
            app.Exit(0);
          }
        });
        auto main = WindowBuilder(app, "main", "index.html").InnerSize(300, 200).Build();
        if (!main) return main.error();
        return main->Focus();
      },
      [](const AppHandle&, const Error& err) { Die("set-up failed", err); });
  Result<App> app = builder.Build(TestContext());
  if (!app) Die("build failed", app.error());
  app->Run([](const AppHandle&, RunEvent&) {});
}

// Receives the launcher signal and prints what it carries. The data pointer is the heap-allocated
// AppHandle passed when RunBadgeScenario subscribed.
void OnLauncherSignal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                      gpointer data) {
  const char* uri = nullptr;
  GVariant* props = nullptr;
  // "&s" lends a pointer into params, so uri must not be freed. "@a{sv}" hands out a new reference
  // to the dictionary, which is released below.
  g_variant_get(params, "(&s@a{sv})", &uri, &props);
  // These values stay as they are when the dictionary lacks the key or holds another type, so an
  // incomplete signal prints -1 or 0 and fails the test.
  gint64 count = -1;
  gboolean visible = FALSE;
  g_variant_lookup(props, "count", "x", &count);
  g_variant_lookup(props, "count-visible", "b", &visible);
  std::fprintf(stderr, "badge signal %s count %lld visible %d\n", uri, static_cast<long long>(count), visible);
  g_variant_unref(props);
  static_cast<AppHandle*>(data)->Exit(0);
}

// Without a session bus the badge fails with a text; with one, the
// launcher-entry signal carries the count.
void RunBadgeScenario() {
  Builder builder;
  builder.Setup(
      [](const AppHandle& app) -> Error {
        Watchdog(app);
        // Both variables must be set in the session. They are copied because the pointers g_getenv
        // returns may not survive the changes to the environment below.
        std::string address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        std::string runtime = g_getenv("XDG_RUNTIME_DIR");
        // Removing the address is not enough, as GDBus can also find a bus through a socket in
        // XDG_RUNTIME_DIR. That variable is therefore pointed at a directory that does not exist.
        g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
        g_setenv("XDG_RUNTIME_DIR", "/nonexistent", TRUE);
        Error no_bus = SetBadgeCount(app, 3);
        std::fprintf(stderr, "without a bus: %s\n", no_bus.text().c_str());
        g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
        g_setenv("XDG_RUNTIME_DIR", runtime.c_str(), TRUE);
        // A private connection, separate from the process's shared one, so the signal has to
        // travel over the bus to be seen. The message-bus flag makes it register with the bus,
        // which it needs to do before it can receive broadcasts.
        GDBusConnection* watcher = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (watcher == nullptr) return NewError("no watcher connection");
        g_dbus_connection_signal_subscribe(watcher, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnLauncherSignal, new AppHandle(app),
                                           nullptr);
        // The subscription must reach the bus before the signal is sent.
        GVariant* ping = g_dbus_connection_call_sync(watcher, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        // The bus handles the messages of one connection in order, so an answer to GetId means the
        // match rule sent before it is in place. The answer itself is of no interest.
        if (ping) g_variant_unref(ping);
        std::thread([app] {
          if (Error err = SetBadgeCount(app, 7)) std::fprintf(stderr, "badge failed: %s\n", err.text().c_str());
        }).detach();
        return {};
      },
      [](const AppHandle&, const Error& err) { Die("set-up failed", err); });
  Result<App> app = builder.Build(TestContext());
  if (!app) Die("build failed", app.error());
  app->Run([](const AppHandle&, RunEvent&) {});
}

// Finds a menu item by its label path in the window's menu bar.
GtkWidget* FindMenuItem(GtkWidget* shell, const std::vector<std::string>& path, size_t depth = 0) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    if (!GTK_IS_MENU_ITEM(c->data)) continue;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
    // The null test comes first because a std::string must not be compared with a null pointer.
    if (label == nullptr || path[depth] != label) continue;
    if (depth + 1 == path.size()) {
      found = GTK_WIDGET(c->data);
    } else if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(c->data))) {
      // If this submenu does not have the rest of the path, found stays null and the loop goes on
      // to later siblings with the same label.
      found = FindMenuItem(sub, path, depth + 1);
    }
  }
  // The list belongs to the caller but the widgets in it do not, so the list alone is freed.
  g_list_free(children);
  return found;
}

// Searches depth first and returns the first menu bar, or null. A widget that is not a container
// ends its branch. The result is borrowed, as in FindMenuItem.
GtkWidget* FindMenuBar(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = FindMenuBar(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// The shell's edit of the default menu: the quit item replaced by an update
// item, a separator and a relabelled quit; a reset item in "Window".
void RunMenuScenario() {
  Builder builder;
  builder
      .OnMenuEvent([](const AppHandle& app, const std::string& id) {
        std::fprintf(stderr, "menu %s\n", id.c_str());
        // Choose the predefined quit item next: a termination request.
        app.RunOnMain([] {
          GList* tops = gtk_window_list_toplevels();
          GtkWidget* quit = nullptr;
          for (GList* t = tops; t != nullptr && quit == nullptr; t = t->next) {
            if (GtkWidget* bar = FindMenuBar(GTK_WIDGET(t->data))) {
              quit = FindMenuItem(bar, {"Framework Test", "退出 Framework Test"});
            }
          }
          g_list_free(tops);
          // A status of its own, so a missing quit item can be told from the other failures.
          if (quit == nullptr) _exit(6);
          gtk_menu_item_activate(GTK_MENU_ITEM(quit));
        });
      })
      .Setup(
          [](const AppHandle& app) -> Error {
            Watchdog(app);
            auto main = WindowBuilder(app, "main", "index.html").InnerSize(400, 300).Build();
            if (!main) return main.error();
            Menu menu = Menu::Default(app.Info());
            // The first menu is the application's own, found later under the label "Framework
            // Test". The reference points into menu, so it must not be used after the menu is
            // moved into SetAppMenu.
            std::vector<MenuItem>& app_items = menu.items[0].items;
            app_items.erase(app_items.begin());
            // Inserted together at the front, so the order on screen is update, separator, quit,
            // followed by whatever the default menu had after its first item.
            app_items.insert(app_items.begin(), {MenuItem::Normal("check_for_updates", "检查更新…"),
                                                 MenuItem::Separator(), MenuItem::Quit("退出 Framework Test")});
            for (MenuItem& top : menu.items) {
              if (top.label != "Window") continue;
              top.items.push_back(MenuItem::Separator());
              top.items.push_back(MenuItem::Normal("brindlex_reset_window_position", "重置窗口位置"));
            }
            if (Error err = SetAppMenu(app, std::move(menu))) return err;
            // Joined at once, so its line is printed before the menu event's. The main thread is
            // blocked meanwhile, so the refusal must come without its help. The empty menu must
            // not replace the one just set.
            std::thread([app] {
              std::fprintf(stderr, "from a worker: %s\n", SetAppMenu(app, Menu{}).text().c_str());
            }).join();
            GtkWidget* bar = FindMenuBar(GTK_WIDGET(gtk_window_list_toplevels()->data));
            if (bar == nullptr) return NewError("no menu bar");
            if (!FindMenuItem(bar, {"Window", "重置窗口位置"})) return NewError("no reset item");
            // An item the edit did not touch, to show that the rest of the default menu is still
            // there.
            if (!FindMenuItem(bar, {"Edit", "Paste"})) return NewError("no Paste item");
            GtkWidget* update = FindMenuItem(bar, {"Framework Test", "检查更新…"});
            if (update == nullptr) return NewError("no update item");
            // Has the same effect as the user choosing the item, so it leads to OnMenuEvent with
            // "check_for_updates".
            gtk_menu_item_activate(GTK_MENU_ITEM(update));
            return {};
          },
          [](const AppHandle&, const Error& err) { Die("set-up failed", err); });
  Result<App> app = builder.Build(TestContext());
  if (!app) Die("build failed", app.error());
  app->Run([](const AppHandle&, RunEvent& event) {
    if (event.kind == RunEvent::Kind::kExitRequested) std::fprintf(stderr, "ExitRequested\n");
    if (event.kind == RunEvent::Kind::kExit) std::fprintf(stderr, "Exit %d\n", event.code.value_or(-1));
  });
}

// A release held by the filter reaches the page only when delivered again; a
// swallowed press never reaches it. Each step waits for what the page reports
// rather than for a fixed time, so a slow machine only makes it slower.
void RunEventFilterScenario() {
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool delivered = false;          // guarded by mu
    std::vector<std::string> seen;   // guarded by mu
    std::optional<HeldEvent> held;   // main thread only
    bool delivery_queued = false;    // main thread only
    // Set in set-up before the window is built, so the page-load handler and the delivery can rely
    // on it.
    std::optional<AppHandle> app;

    // The caller must hold mu.
    bool Saw(const std::string& what) { return std::find(seen.begin(), seen.end(), what) != seen.end(); }
    // Waits up to 20 s for the page to report what.
    bool WaitFor(const std::string& what) {
      std::unique_lock lock(mu);
      // The condition is checked with the lock held, and at once, so a report that came before the
      // call is not missed. Returns false on a timeout. Two such waits take at most 40 s, inside
      // the watchdog's 60 s.
      return changed.wait_for(lock, 20s, [&] { return Saw(what); });
    }
    // Main thread: once the page reported the press and the release is held,
    // the release is delivered 150 ms later. A release that slipped past the
    // filter would reach the page within that time, ahead of the delivery.
    void DeliverWhenPressSeen() {
      {
        std::lock_guard lock(mu);
        // Called both when a report arrives and when the release is held, because either can come
        // first. The call that finds both conditions met does the work, and delivery_queued keeps
        // a later one from doing it again.
        if (!held || delivery_queued || !Saw("mousedown0:before")) return;
      }
      delivery_queued = true;
      app->RunOnMainAfter(150ms, [this] {
        {
          std::lock_guard lock(mu);
          // Set before the delivery, so the report it causes is marked ":after". The lock is
          // released first, as Deliver may lead to code that takes it.
          delivered = true;
        }
        held->Deliver();
      });
    }
  };
  auto state = std::make_shared<State>();
  Builder builder;
  builder
      .InvokeHandler([state](Invoke& call) {
        if (call.command() != "page_mouse") return false;
        auto kind = call.args().Get<std::string>("kind");
        auto button = call.args().Get<int64_t>("button");
        if (kind && button) {
          std::lock_guard lock(state->mu);
          // Gives entries such as "mousedown0:before" or "mouseup0:after", the strings that
          // WaitFor and DeliverWhenPressSeen look for.
          state->seen.push_back(*kind + std::to_string(*button) + (state->delivered ? ":after" : ":before"));
          state->changed.notify_all();
        }
        call.responder().Resolve("null");
        state->DeliverWhenPressSeen();
        return true;
      })
      .OnPageLoad([state](const Window&, const PageLoadEvent& event) {
        if (event.kind != PageLoadEvent::Kind::kFinished) return;
        AppHandle app = *state->app;
        // The commands and waits block, while the main loop has to handle the clicks they produce.
        std::thread([app, state] {
          // Waits until a visible window with exactly this title exists, then clicks at 100,100
          // inside its 300 by 200 area. The title must match the one given to the WindowBuilder
          // below.
          int rc = std::system(
              "id=$(xdotool search --sync --onlyvisible --name '^filter test$' | head -1) && "
              "xdotool mousemove --sync --window \"$id\" 100 100 && xdotool click 1");
          // The right click comes once the left release is through, and the
          // report once the right release is: a leaked right press would
          // have been reported before it.
          if (rc == 0 && state->WaitFor("mouseup0:after")) rc = std::system("xdotool click 3");
          // The result of the wait is not needed: on a timeout the entry is missing from the
          // printed list and the test fails on the text.
          if (rc == 0) state->WaitFor("mouseup2:after");
          app.RunOnMain([app, state, rc] {
            std::string joined;
            std::lock_guard lock(state->mu);
            for (const auto& s : state->seen) joined += s + " ";
            std::fprintf(stderr, "xdotool %d; page saw: %s\n", rc, joined.c_str());
            // The status is 0 whatever was seen; the printed line carries the verdict.
            app.Exit(0);
          });
        }).detach();
      })
      .Setup(
          [state](const AppHandle& app) -> Error {
            Watchdog(app);
            state->app = app;
            // Installed before the window exists, so no button event can get past it.
            Error err = SetEventFilter(app, [state](FilteredEvent& event) {
              const PointerEvent& p = event.pointer();
              if (p.window_label != "main") return FilterAction::kPass;
              // Just the press is swallowed. The right release passes, so the page should report
              // mouseup2 without a mousedown2.
              if (p.kind == PointerEvent::Kind::kPress && p.button == 2) return FilterAction::kSwallow;
              // held is never cleared, so one left release is held in the whole run. A later one,
              // including the held event if delivery brings it back through the filter, is passed.
              if (p.kind == PointerEvent::Kind::kRelease && p.button == 0 && !state->held) {
                // Taken before returning kSwallow: the original event ends here, and the held one
                // is what reaches the page later.
                state->held = event.Hold();
                state->DeliverWhenPressSeen();
                return FilterAction::kSwallow;
              }
              return FilterAction::kPass;
            });
            if (err) return err;
            auto main = WindowBuilder(app, "main", "mouse.html").Title("filter test").InnerSize(300, 200).Build();
            return main ? Error() : main.error();
          },
          [](const AppHandle&, const Error& err) { Die("set-up failed", err); });
  Result<App> app = builder.Build(TestContext());
  if (!app) Die("build failed", app.error());
  app->Run([](const AppHandle&, RunEvent&) {});
}

TEST(FrameworkApp, EventFilterHoldsAndSwallowsButtonEvents) {
  // EXPECT_EXIT matches the pattern against the child's stderr, which is why the scenarios print
  // there. The list shows no mousedown2, and the space before the line break comes from the way
  // the entries are joined.
  EXPECT_EXIT(RunEventFilterScenario(), testing::ExitedWithCode(0),
              "xdotool 0; page saw: mousedown0:before mouseup0:after mouseup2:after \n");
}

TEST(FrameworkApp, MenuItemsReportTheirIdAndQuitTerminates) {
  // The $ pins "Exit 0" to the end of the output, and the lines must follow one another directly,
  // so an ExitRequested between them fails the case.
  EXPECT_EXIT(RunMenuScenario(), testing::ExitedWithCode(0),
              "from a worker: the application menu can only be set on the main thread\n"
              "menu check_for_updates\nExit 0\n$");
}

TEST(FrameworkApp, TerminationSignalAsksTheHookWhichAnswersLater) {
  EXPECT_EXIT(RunTerminationScenario(), testing::ExitedWithCode(0),
              "second hook: a termination hook is already installed\ntermination asked\nExit 0\n$");
}

TEST(FrameworkApp, ActivationFollowsTheFocus) {
  // The parentheses are escaped because the text is a regular expression.
  EXPECT_EXIT(RunActivationScenario(), testing::ExitedWithCode(0),
              "active true \\(IsActive true\\)\nactive false \\(IsActive false\\)\n");
}

TEST(FrameworkApp, BadgeCountIsSentOnTheSessionBus) {
  EXPECT_EXIT(RunBadgeScenario(), testing::ExitedWithCode(0),
              "without a bus: set badge count: no session bus\n"
              "badge signal application://org.brindlex.framework-test.desktop count 7 visible 1\n");
}

TEST(FrameworkApp, SecondLaunchReopensTheFirstAndExitsZero) {
  EXPECT_EXIT(RunSingleInstanceScenario(), testing::ExitedWithCode(0), "single instance passed");
}

TEST(FrameworkApp, PageCommandsEventsAndChannelsFromTwoWindows) {
  EXPECT_EXIT(RunPageScenario(), testing::ExitedWithCode(0), "page scenario passed");
}

TEST(FrameworkApp, NavigationToAnOutsideUrlIsRefused) {
  EXPECT_EXIT(RunNavigationScenario(), testing::ExitedWithCode(0), "navigation refused");
}

TEST(FrameworkApp, ExitFromWorkerIsPreventableAndEndsWithItsCode) {
  // The order is part of the check: the application's callback prints its Exit line before the
  // plugin does.
  EXPECT_EXIT(RunExitScenario(), testing::ExitedWithCode(3),
              "ExitRequested 3 prevented\nExitRequested 3 allowed\nExit 3\nplugin saw Exit 3\n");
}

TEST(FrameworkApp, CloseRequestIsPreventableAndLastWindowEndsTheRun) {
  EXPECT_EXIT(RunCloseScenario(), testing::ExitedWithCode(0),
              "close prevented\nclose allowed\ndestroyed main\nExitRequested without a code\n");
}

TEST(FrameworkApp, PositionGivenWhileTheWindowManagerPlacesANewWindowHolds) {
  // A misplaced window would put its index and position between the colon and the line break, so
  // the pattern would no longer match.
  EXPECT_EXIT(RunEarlyPositionScenario(), testing::ExitedWithCode(0), "misplaced:\n");
}

TEST(FrameworkApp, SetupFailureGoesToTheHandler) {
  EXPECT_EXIT(RunSetupFailureScenario(), testing::ExitedWithCode(4), "set-up failure handled: no window today");
}

}  // namespace
}  // namespace brindlex::framework

// The program starts in one of three roles: the second instance of the single-instance case, a
// launcher that restarts itself under the Xvfb script, or the test run proper.
int main(int argc, char** argv) {
  // Checked before anything else, so the second process neither starts another desktop session nor
  // runs any tests.
  if (argc == 3 && std::strcmp(argv[1], "--second-instance") == 0) {
    // The second launch of the single-instance case: it must find the first.
    brindlex::Result<bool> claimed = brindlex::framework::ClaimSingleInstance(argv[2]);
    // 0 means the claim worked and found another holder. Failing to claim and being the first are
    // both 5, which RunSingleInstanceScenario treats as a failure.
    return claimed && !*claimed ? 0 : 5;
  }
  bool listing = false;
  // Compares the 18 characters of the flag's name, so a form with a value after it matches too.
  // Listing the tests opens no window and needs no display.
  for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  // The variable marks a process already inside the session. The script must set it, or the
  // program would keep restarting itself.
  if (!listing && std::getenv("BRINDLEX_XVFB_SESSION") == nullptr) {
    // Not inside a desktop session yet: run again inside a private one.
    std::vector<char*> args;
    args.push_back(const_cast<char*>(BRINDLEX_XVFB_SCRIPT));
    // The program's own name is passed along with its arguments, so the script knows what to run
    // and test filters are kept.
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(BRINDLEX_XVFB_SCRIPT, args.data());
    // Reached just when execv fails, since on success it does not return.
    std::perror("exec " BRINDLEX_XVFB_SCRIPT);
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  // In this style each death test runs the program again from main and goes straight to that one
  // case, instead of forking a process that may already have threads. The new process inherits the
  // environment, so it stays in the same desktop session.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
