// The pointer pacer and the Dock attention end to end, inside a private
// desktop session (Xvfb 1440x900, openbox, a session bus): xdotool presses
// the buttons and moves the focus, xprop reads the urgency hint and
// dbus-monitor the launcher-entry signals.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "framework/activation.h"
#include "framework/app.h"
#include "shell/app_commands.h"
#include "shell/dock_attention.h"
#include "tests/shell/app_harness.h"
#include "tests/shell/desktop_session.h"

namespace brindlex::shell {
namespace {

using namespace std::chrono_literals;
using namespace testing_app;

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// The page drives phases of clicks ("pointer_test_click" runs xdotool) and,
// after each, waits until the events it expects have arrived; then it sums
// the phases up. The records of the flight recorder are kept as sent.
//
// A frozen phase runs xdotool on the main thread, so its events queue up
// and reach the pacer back to back however slowly xdotool itself runs: the
// release then always falls within its press's window. The right press of
// phase C finds the left release still withheld when it follows within that
// window, which phase C widens to 160 ms (see below).
constexpr const char* kPointerPage = R"JS((async () => {
  const ipc = window.__BRINDLEX_IPC__;
  const log = [];
  for (const type of ['mousedown', 'mouseup', 'dblclick']) {
    document.addEventListener(type, (e) => log.push({ type, button: e.button, at: performance.now() }), true);
  }
  document.addEventListener('contextmenu', (e) => e.preventDefault());
  const records = [];
  await ipc.listen('brindlex://native-mouse-event', (e) => records.push(JSON.stringify(e.payload)));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // Polls for up to 10 s.
  const until = async (condition) => {
    for (let i = 0; i < 1000 && !condition(); ++i) await sleep(10);
  };
  const phases = {};
  const run = async (name, buttons, frozen, done) => {
    const events = (phases[name] = []);
    const start = log.length;
    await ipc.invoke('pointer_test_click', { buttons, frozen });
    await until(() => done(log.slice(start)));
    events.push(...log.slice(start));
    // Clicks of the next phase must not count as repeats of this one's.
    await sleep(600);
  };
  const count = (events, type, button) => events.filter((e) => e.type === type && e.button === button).length;
  await ipc.invoke('pointer_test_ready', {});
  // The first click also focuses the web view, which can hold up the press
  // in the page; the measured click is the second.
  await run('W', 'mousedown 1 sleep 0.005 mouseup 1', true, (e) => count(e, 'mouseup', 0) >= 1);
  await run('A', 'mousedown 1 sleep 0.005 mouseup 1', true, (e) => count(e, 'mouseup', 0) >= 1);
  await run('B', 'click --repeat 2 --delay 80 1', false,
            (e) => count(e, 'mouseup', 0) >= 2 && count(e, 'dblclick', 0) >= 1);
  // From here the page says it acknowledges presses, and acknowledges none:
  // an unacknowledged press holds its release for 160 ms instead of 24, so
  // that the right press of phase C, queued right behind the left release,
  // finds it still withheld also when a busy host takes longer than 24 ms
  // between the two.
  await ipc.invoke('desktop_pointer_down_ack', {});
  await run('C', 'mousedown 1 mouseup 1 mousedown 3 mouseup 3', true, (e) => count(e, 'mouseup', 2) >= 1);
  const has = (reason) => records.find((r) => r.includes(`"release":"${reason}"`));
  await until(() => has('timeout') && has('flush'));
  const a = phases.A;
  const down = a.find((e) => e.type === 'mousedown'), up = a.find((e) => e.type === 'mouseup');
  const reached = await ipc.invoke('pointer_test_web_view_delays', {});
  const parts = [
    `A release reaches the web view ${reached[1]} ms after the press, the page ${
        down && up ? (up.at >= down.at ? 'after' : 'before') : 'missing'} it`,
    `B dblclicks ${phases.B.filter((e) => e.type === 'dblclick').length}`,
    `C order ${phases.C.map((e) => (e.type === 'mousedown' ? 'down' : 'up') + e.button).join(' ')}`,
    `timeout record ${has('timeout')}`,
    `flush record ${has('flush')}`,
  ];
  await ipc.invoke('pointer_test_report', { summary: parts.join('; ') });
})();)JS";

// When GTK handed the web view each left press and release (the press, and
// the release as the pacer let it through); main thread only.
struct WebViewTimes {
  std::vector<gint64> press_us, release_us;
  // How late a 24 ms timer started at each press fired: the main loop's own
  // lateness then, which a busy host adds to the pacer's timer alike.
  std::vector<gint64> late_us;
};
WebViewTimes& WebView() {
  static auto* times = new WebViewTimes;
  return *times;
}

gboolean OnButtonSignal(GSignalInvocationHint*, guint n_params, const GValue* params, gpointer) {
  if (n_params < 2) return TRUE;
  auto* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
  auto* event = static_cast<GdkEventButton*>(g_value_get_boxed(&params[1]));
  if (widget == nullptr || event == nullptr || event->button != 1 ||
      std::string_view(G_OBJECT_TYPE_NAME(widget)) != "WebKitWebView") {
    return TRUE;
  }
  if (event->type == GDK_BUTTON_PRESS) {
    const gint64 pressed = g_get_monotonic_time();
    WebView().press_us.push_back(pressed);
    WebView().late_us.push_back(0);
    const size_t index = WebView().late_us.size() - 1;
    struct Probe {
      gint64 due;
      size_t index;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 24,
        [](gpointer data) -> gboolean {
          auto* probe = static_cast<Probe*>(data);
          WebView().late_us[probe->index] = std::max<gint64>(0, g_get_monotonic_time() - probe->due);
          return G_SOURCE_REMOVE;
        },
        new Probe{pressed + 24000, index}, [](gpointer data) { delete static_cast<Probe*>(data); });
  }
  if (event->type == GDK_BUTTON_RELEASE) WebView().release_us.push_back(g_get_monotonic_time());
  return TRUE;
}

// Watches every widget's button signals from set-up on.
framework::Plugin WebViewWatch() {
  return framework::Plugin{"pointer-test", nullptr,
                           [](const framework::AppHandle&) -> Error {
                             g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
                             for (const char* signal : {"button-press-event", "button-release-event"}) {
                               g_signal_add_emission_hook(g_signal_lookup(signal, GTK_TYPE_WIDGET), 0, OnButtonSignal,
                                                          nullptr, nullptr);
                             }
                             return {};
                           },
                           nullptr};
}

void RunPointerScenario() {
  StartupHooks hooks;
  hooks.on_page_load = [](const framework::Window& window, const framework::PageLoadEvent& event) {
    if (event.kind == framework::PageLoadEvent::Kind::kFinished) (void)window.EvaluateScript(kPointerPage);
  };
  hooks.extend_builder = [](framework::Builder& builder) { builder.AddPlugin(Watchdog()).AddPlugin(WebViewWatch()); };
  hooks.on_command = [](framework::Invoke& call) {
    if (call.command() == "pointer_test_web_view_delays") {
      // Whole milliseconds from each left press to its release, in order,
      // less the main loop's lateness at the time: what the pacer held it.
      const WebViewTimes& t = WebView();
      std::string delays = "[";
      for (size_t i = 0; i < t.press_us.size() && i < t.release_us.size(); ++i) {
        delays += (i ? "," : "") + std::to_string((t.release_us[i] - t.press_us[i] - t.late_us[i]) / 1000);
      }
      call.responder().Resolve(delays + "]");
      return true;
    }
    if (call.command() == "pointer_test_ready") {
      std::thread([responder = call.responder()] {
        const std::string id = MainWindowId();
        Shell("xdotool windowactivate --sync " + id + " mousemove --sync --window " + id + " 300 300");
        responder.Resolve("null");
      }).detach();
      return true;
    }
    if (call.command() == "pointer_test_click") {
      const std::string buttons = call.args().Get<std::string>("buttons").value_or("");
      if (call.args().Get<bool>("frozen").value_or(false)) {
        Shell("xdotool " + buttons);
        call.responder().Resolve("null");
        return true;
      }
      std::thread([buttons, responder = call.responder()] {
        Shell("xdotool " + buttons);
        responder.Resolve("null");
      }).detach();
      return true;
    }
    if (call.command() == "pointer_test_report") {
      auto summary = call.args().Get<std::string>("summary");
      call.responder().Resolve("null");
      std::fprintf(stderr, "pacing: %s\n", summary ? summary->c_str() : summary.error().text().c_str());
      call.app().Exit(0);
      return true;
    }
    return false;
  };
  RunApplication({"--config", WriteConfig("[diagnostics]\ninteraction_flight_recorder = true\n")}, hooks);
}

// Unpaced, the release of phase A would reach the web view within a
// millisecond of its press; paced, about 24 ms after it (less when the press
// itself is held up on its way to the web view). The main loop's lateness
// around the release, which a busy host adds to the pacer's timer, is
// measured and taken off.
TEST(PointerPacerApp, ReleasesArePacedAndRecorded) {
  const std::string record = R"(\{"kind":"up","ts_ms":[0-9]+,"click_count":1,"subtype":0,"main_window":true,)"
                             R"("paced":true,"button":0,"release":")";
  EXPECT_EXIT(RunPointerScenario(), testing::ExitedWithCode(0),
              "pacing: A release reaches the web view (1[0-9]|[2-9][0-9]|1[0-5][0-9]) ms after the press, the page "
              "after it; B dblclicks 1; C order down0 up0 down2 up2; "
              "timeout record " +
                  record + "timeout\"\\}; flush record " + record + "flush\"\\}\n");
}

// The page drives the sequence; the test's command "dock_test_step" moves
// the focus and reads the urgency hint and the bus.
constexpr const char* kDockPage = R"JS((async () => {
  const ipc = window.__BRINDLEX_IPC__;
  const attention = async (badgeCount, hasPendingInteraction) => {
    try { await ipc.invoke('desktop_attention', { badgeCount, hasPendingInteraction }); return 'ok'; }
    catch (e) { return 'rejected ' + e; }
  };
  // 'hint' waits a while for the expected state, then answers the state seen.
  const step = (name, expect = '') => ipc.invoke('dock_test_step', { name, expect });
  const r = [];
  await step('activate-main');
  r.push('badge ' + await attention(12000, false));
  r.push('same count ' + await attention(12000, false));
  r.push('pending while active ' + await attention(3, true));
  r.push('hint ' + await step('hint', 'clear'));
  await step('activate-other');
  r.push('inactive: hint ' + await step('hint', 'set'));
  r.push('pending again ' + await attention(3, true));
  await step('activate-main');
  r.push('active: hint ' + await step('hint', 'clear'));
  await step('activate-other');
  r.push('inactive: hint ' + await step('hint', 'set'));
  r.push('negative ' + await attention(-5, true));
  r.push('hint ' + await step('hint', 'clear'));
  r.push('fraction ' + await attention(2.5, true));
  r.push('signals ' + await step('signals'));
  r.push('other window ' + await step('other-window'));
  await ipc.invoke('dock_test_report', { results: r.join('; ') });
})();)JS";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls condition every 20 ms for up to 5 s; answers whether it came true.
template <typename Condition>
bool WaitFor(Condition condition) {
  for (int i = 0; i < 250; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Launcher-entry signals in the monitor's log: "<n>: count visible, …".
std::string Signals(const std::string& log_path) {
  std::string all = ReadFile(log_path);
  re2::StringPiece input(all);
  std::string count, visible, out;
  int n = 0;
  while (RE2::FindAndConsume(
      &input, R"(int64 (-?[0-9]+)\s*\)\s*dict entry\(\s*string "count-visible"\s*variant\s*boolean (true|false))",
      &count, &visible)) {
    out += (n++ ? ", " : "") + count + " " + visible;
  }
  return std::to_string(n) + ": " + out;
}

void RunDockScenario() {
  struct Session {
    std::string main_id, other_id, monitor_pid, other_pid;
  };
  auto session = std::make_shared<Session>();
  const std::string bus_log = std::string(std::getenv("HOME")) + "/launcher-entry.log";
  StartupHooks hooks;
  hooks.on_page_load = [](const framework::Window& window, const framework::PageLoadEvent& event) {
    if (event.kind == framework::PageLoadEvent::Kind::kFinished) (void)window.EvaluateScript(kDockPage);
  };
  hooks.extend_builder = [](framework::Builder& builder) { builder.AddPlugin(Watchdog()); };
  hooks.on_command = [session, bus_log](framework::Invoke& call) {
    if (call.command() == "dock_test_step") {
      auto name = call.args().Get<std::string>("name");
      auto expect = call.args().Get<std::string>("expect");
      std::thread([session, bus_log, name = name.value_or(""), expect = expect.value_or(""), app = call.app(),
                   responder = call.responder()] {
        std::string answer = "done";
        if (session->main_id.empty()) {
          session->main_id = MainWindowId();
          session->monitor_pid = Shell(
              "dbus-monitor --session "
              "\"type='signal',interface='com.canonical.Unity."
              "LauncherEntry'\" >" +
              bus_log + " 2>&1 & echo $!");
          // xmessage takes the input focus (xclock, for one, refuses it).
          session->other_pid = Shell(
              "xmessage -title dock-test-other other "
              ">/dev/null 2>&1 & echo $!");
          session->other_id = Shell("xdotool search --sync --name '^dock-test-other$' | head -n1");
          // The monitor has become one once it lost its bus name.
          WaitFor([&] { return ReadFile(bus_log).find("member=NameLost") != std::string::npos; });
        }
        if (name == "activate-main" || name == "activate-other") {
          const bool main = name == "activate-main";
          Shell("xdotool windowactivate --sync " + (main ? session->main_id : session->other_id));
          if (!WaitFor([&] { return framework::IsActive(app) == main; })) answer = "activation not seen";
        } else if (name == "hint") {
          auto hint = [&] {
            return Shell("xprop -id " + session->main_id + " WM_HINTS").find("urgency hint bit is set") !=
                           std::string::npos
                       ? "set"
                       : "clear";
          };
          WaitFor([&] { return hint() == expect; });
          answer = hint();
        } else if (name == "signals") {
          // The last signal the page causes clears the badge.
          WaitFor([&] { return Signals(bus_log).ends_with("0 false"); });
          answer = Signals(bus_log);
        } else if (name == "other-window") {
          app.RunOnMain([app, responder] {
            Result<framework::Window> other =
                framework::WindowBuilder(app, "other", "index.html").Visible(false).Build();
            std::optional<std::string> failure =
                other ? request_dock_attention(*other, 1, true) : std::optional<std::string>(other.error().text());
            responder.Resolve(Quoted(failure.value_or("accepted")));
          });
          return;
        }
        responder.Resolve(Quoted(answer));
      }).detach();
      return true;
    }
    if (call.command() == "dock_test_report") {
      auto results = call.args().Get<std::string>("results");
      call.responder().Resolve("null");
      std::fprintf(stderr, "dock: %s\n", results ? results->c_str() : results.error().text().c_str());
      for (const std::string& pid : {session->monitor_pid, session->other_pid}) {
        if (!pid.empty()) kill(std::stoi(pid), SIGTERM);
      }
      call.app().Exit(0);
      return true;
    }
    return false;
  };
  RunApplication({"--config", WriteConfig()}, hooks);
}

TEST(DockAttentionApp, BadgeAndUrgencyFollowThePageAndTheFocus) {
  EXPECT_EXIT(RunDockScenario(), testing::ExitedWithCode(0),
              "dock: badge ok; same count ok; pending while active ok; hint "
              "clear; inactive: hint set; "
              "pending again ok; active: hint clear; inactive: hint set; "
              "negative ok; hint clear; "
              "fraction rejected invalid args `badgeCount` for command "
              "`desktop_attention`[^;]*; "
              "signals 3: 9999 true, 3 true, 0 false; "
              "other window Desktop Dock attention requires the main window\n");
}

}  // namespace
}  // namespace brindlex::shell

int main(int argc, char** argv) {
  return brindlex::shell::RunTestsInDesktopSession(argc, argv, BRINDLEX_XVFB_SCRIPT);
}
