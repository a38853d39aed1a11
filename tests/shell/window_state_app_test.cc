// The main window's saved state and chrome events end to end, inside a
// private desktop session (Xvfb 1440x900, openbox): each case runs the
// application in-process in its own child and moves the window with xdotool.
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "shell/window_state_file.h"
#include "tests/shell/app_harness.h"
#include "tests/shell/desktop_session.h"

namespace brindlex::shell {
namespace {

using namespace std::chrono_literals;
using namespace testing_app;
using Clock = std::chrono::steady_clock;

std::string StatePath() { return ConfigDir() + "/" + kWindowStateFileName; }

long Ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// Runs body on its own thread once the first page has loaded, with the
// application handle; body ends the application.
[[noreturn]] void RunWithLoadedPage(std::function<void(const framework::AppHandle&)> body) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  StartupHooks hooks;
  hooks.extend_builder = [](framework::Builder& builder) { builder.AddPlugin(Watchdog()); };
  hooks.on_page_load = [started, body](const framework::Window& window, const framework::PageLoadEvent& event) {
    if (event.kind != framework::PageLoadEvent::Kind::kFinished || started->exchange(true)) return;
    std::thread([app = window.app(), body] { body(app); }).detach();
  };
  RunApplication({"--config", WriteConfig()}, hooks);
}

// The record in the state file, or none.
std::optional<WindowStateRecord> StateFile() {
  Result<std::optional<WindowStateRecord>> r = read_window_state_file(StatePath());
  return r ? *r : std::nullopt;
}

// Moves the window five times 100 ms apart and watches the state file's
// inode: one rename, about 350 ms after the last move.
void RunBurstScenario() {
  RunWithLoadedPage([](const framework::AppHandle& app) {
    const std::string id = MainWindowId();
    std::this_thread::sleep_for(1500ms);  // past the restore's pause, settled
    std::vector<Clock::time_point> writes;
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
      struct stat st{};
      ino_t last = stat(StatePath().c_str(), &st) == 0 ? st.st_ino : 0;
      while (watching.load()) {
        if (stat(StatePath().c_str(), &st) == 0 && st.st_ino != last) {
          last = st.st_ino;
          writes.push_back(Clock::now());
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    // One xdotool run, so the 100 ms between moves do not depend on how fast
    // processes start.
    std::string moves = "xdotool";
    for (int i = 0; i < 5; ++i) {
      if (i > 0) moves += " sleep 0.1";
      moves += " windowmove " + id + " " + std::to_string(100 + 20 * i) + " " + std::to_string(60 + 10 * i);
    }
    const Clock::time_point first_move = Clock::now();
    Shell(moves);
    const Clock::time_point last_move = Clock::now();
    std::this_thread::sleep_for(1500ms);
    watching = false;
    watcher.join();
    std::optional<WindowStateRecord> saved = StateFile();
    std::fprintf(stderr, "burst of %ld ms: %zu writes, first %ld ms after the last move, saved at %d,%d\n",
                 Ms(last_move - first_move), writes.size(),
                 writes.empty() ? -1L : Ms(writes.front() - last_move), saved && saved->x ? *saved->x : -1,
                 saved && saved->y ? *saved->y : -1);
    app.Exit(0);
  });
}

// A move 100 ms before quitting is still written.
void RunQuitScenario() {
  RunWithLoadedPage([](const framework::AppHandle& app) {
    const std::string id = MainWindowId();
    std::this_thread::sleep_for(1500ms);
    Shell("xdotool windowmove " + id + " 310 120");
    // 100 ms after the application has seen the move.
    framework::Window window = *app.GetWindow("main");
    for (int i = 0; i < 500 && window.Snapshot().outer_x != 310; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    framework::WindowSnapshot s = window.Snapshot();
    std::fprintf(stderr, "quitting at %d,%d\n", s.outer_x, s.outer_y);
    app.Exit(0);
  });
}

TEST(WindowStateApp, BurstOfMovesIsWrittenOnce350msAfterTheLast) {
  std::filesystem::remove(StatePath());
  EXPECT_EXIT(RunBurstScenario(), testing::ExitedWithCode(0),
              "burst of [0-9]+ ms: 1 writes, first (3[3-9][0-9]|[4-9][0-9][0-9]|1[0-4][0-9][0-9]) ms after the last move, saved at 180,100");
}

TEST(WindowStateApp, QuittingSoonAfterAMoveStillWritesIt) {
  std::filesystem::remove(StatePath());
  EXPECT_EXIT(RunQuitScenario(), testing::ExitedWithCode(0), "quitting at 310,120");
  std::optional<WindowStateRecord> saved = StateFile();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->x, 310);
  EXPECT_EQ(saved->y, 120);
  EXPECT_EQ(saved->mode, WindowMode::kNormal);
}

// Waits (at most 10 s) until the window's snapshot satisfies done; false when
// it never did.
bool WaitForWindow(const framework::Window& window, const std::function<bool(const framework::WindowSnapshot&)>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done(window.Snapshot())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Resizes the window alone (no move, no change of mode) and reports how long
// after the application saw the new size the state file held it; then the
// process dies by SIGKILL, so only what was written by then survives.
void RunResizeScenario() {
  RunWithLoadedPage([](const framework::AppHandle& app) {
    const std::string id = MainWindowId();
    framework::Window window = *app.GetWindow("main");
    std::this_thread::sleep_for(1500ms);  // past the restore's pause, settled
    const framework::WindowSnapshot before = window.Snapshot();
    Shell("xdotool windowsize " + id + " 900 650");
    const bool resized = WaitForWindow(window, [&](const framework::WindowSnapshot& s) {
      return s.inner_width != before.inner_width && s.inner_height != before.inner_height;
    });
    // Measured from the moment the application has the new size, so a slow
    // xdotool or window manager does not count against the saver.
    const Clock::time_point seen = Clock::now();
    const framework::WindowSnapshot after = window.Snapshot();
    const double scale = after.scale_factor > 0 ? after.scale_factor : 1.0;
    const double want_width = std::round(after.inner_width / scale), want_height = std::round(after.inner_height / scale);
    std::optional<WindowStateRecord> saved;
    long written_after = -1;
    while (Clock::now() - seen < 5s) {
      saved = StateFile();
      if (saved && saved->width == want_width && saved->height == want_height) {
        written_after = Ms(Clock::now() - seen);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::fprintf(stderr, "resized %d from %gx%g to %gx%g at %d,%d; state file %s %ld ms later\n", resized ? 1 : 0,
                 std::round(before.inner_width / scale), std::round(before.inner_height / scale), want_width,
                 want_height, after.outer_x, after.outer_y, written_after < 0 ? "unchanged" : "written",
                 written_after);
    std::fflush(stderr);
    kill(getpid(), SIGKILL);
  });
}

TEST(WindowStateApp, AResizeAloneIsWrittenWithinASecondAndSurvivesAKill) {
  std::filesystem::remove(StatePath());
  ASSERT_FALSE(write_window_state_file(StatePath(), WindowStateRecord{1, WindowMode::kNormal, 200, 150, 1000, 700, 1}));
  // 1 s from the new size reaching the application: the saver's 350 ms
  // pause and room for a busy host. The child's report names the size the
  // window took (the frame's borders and the menu bar come off xdotool's
  // 900 x 650).
  std::string report;
  EXPECT_EXIT(RunResizeScenario(), testing::KilledBySignal(SIGKILL),
              testing::AllOf(testing::ContainsRegex("resized 1 from 1000x700 to 8[0-9][0-9]x[56][0-9][0-9] at 200,150; "
                                                    "state file written [0-9]{1,3} ms later"),
                             testing::Truly([&](const std::string& err) {
                               report = err;
                               return true;
                             })));
  int width = 0, height = 0;
  const size_t at = report.find(" to ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(std::sscanf(report.c_str() + at, " to %dx%d", &width, &height), 2);
  // What was written before the kill is still there.
  std::optional<WindowStateRecord> saved = StateFile();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->mode, WindowMode::kNormal);
  EXPECT_EQ(saved->width, width);
  EXPECT_EQ(saved->height, height);
  EXPECT_EQ(saved->x, 200);
  EXPECT_EQ(saved->y, 150);
}

// Maximises the window, un-maximises it, makes it fullscreen and quits; the
// normal size in between is reported.
void RunMaximiseRoundTripScenario() {
  RunWithLoadedPage([](const framework::AppHandle& app) {
    framework::Window window = *app.GetWindow("main");
    std::this_thread::sleep_for(1500ms);
    (void)window.Maximize();
    const bool maximized = WaitForWindow(window, [](const framework::WindowSnapshot& s) { return s.maximized; });
    std::this_thread::sleep_for(500ms);
    (void)window.Unmaximize();
    // Back in normal mode, and the web view laid out again below 1440 wide.
    const bool normal = WaitForWindow(window, [](const framework::WindowSnapshot& s) {
      return !s.maximized && s.inner_width < 1440 * s.scale_factor;
    });
    std::this_thread::sleep_for(500ms);
    const framework::WindowSnapshot s = window.Snapshot();
    (void)window.SetFullscreen(true);
    const bool fullscreen = WaitForWindow(window, [](const framework::WindowSnapshot& s) { return s.fullscreen; });
    std::fprintf(stderr, "maximized %d, normal %d at inner %dx%d, fullscreen %d\n", maximized ? 1 : 0, normal ? 1 : 0,
                 s.inner_width, s.inner_height, fullscreen ? 1 : 0);
    app.Exit(0);
  });
}

// Leaves the restored fullscreen mode and reports the normal size.
void RunLeaveFullscreenScenario() {
  RunWithLoadedPage([](const framework::AppHandle& app) {
    framework::Window window = *app.GetWindow("main");
    const bool fullscreen = WaitForWindow(window, [](const framework::WindowSnapshot& s) { return s.fullscreen; });
    std::this_thread::sleep_for(1500ms);
    (void)window.SetFullscreen(false);
    const bool normal = WaitForWindow(window, [](const framework::WindowSnapshot& s) {
      return !s.fullscreen && s.inner_width < 1440 * s.scale_factor;
    });
    std::this_thread::sleep_for(300ms);
    const framework::WindowSnapshot s = window.Snapshot();
    std::fprintf(stderr, "restored fullscreen %d, then normal %d at inner %dx%d\n", fullscreen ? 1 : 0,
                 normal ? 1 : 0, s.inner_width, s.inner_height);
    app.Exit(0);
  });
}

// Runs scenario in a child process of its own, its standard error kept;
// answers the child's exit code (-1 when it did not exit) and that text. Unlike
// a death test, whose child runs the test from its start again, this keeps
// what one run left in the state file for the next.
std::pair<int, std::string> RunChild(void (*scenario)()) {
  char path[] = "/tmp/window-state-child-XXXXXX";
  const int out = mkstemp(path);
  if (out < 0) return {-1, "mkstemp failed"};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 2);
    scenario();
    _exit(3);
  }
  close(out);
  int status = 0;
  const bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  return {waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(WindowStateApp, UnmaximisingKeepsTheSizeFromBeforeTheMaximise) {
  std::filesystem::remove(StatePath());
  ASSERT_FALSE(write_window_state_file(StatePath(), WindowStateRecord{1, WindowMode::kNormal, 200, 150, 1000, 700, 1}));
  auto [code, err] = RunChild(RunMaximiseRoundTripScenario);
  EXPECT_EQ(code, 0) << err;
  EXPECT_THAT(err, testing::HasSubstr("maximized 1, normal 1 at inner 1000x700, fullscreen 1\n"));
  std::optional<WindowStateRecord> saved = StateFile();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->mode, WindowMode::kFullscreen);
  EXPECT_EQ(saved->width, 1000);
  EXPECT_EQ(saved->height, 700);
  // The restart comes back fullscreen, and leaving it gives the size from
  // before the maximise.
  std::tie(code, err) = RunChild(RunLeaveFullscreenScenario);
  EXPECT_EQ(code, 0) << err;
  EXPECT_THAT(err, testing::HasSubstr("restored fullscreen 1, then normal 1 at inner 1000x700\n"));
}

// Reports where the window came back 1.5 s after the page loaded.
void RunRestoreScenario() {
  RunWithLoadedPage([](const framework::AppHandle& app) {
    std::this_thread::sleep_for(1500ms);
    framework::WindowSnapshot s = app.GetWindow("main")->Snapshot();
    const bool centred = std::abs(s.outer_x + s.outer_width / 2 - 720) <= 2 && std::abs(s.outer_y + s.outer_height / 2 - 450) <= 2;
    std::fprintf(stderr, "window at %d,%d inner %dx%d maximized %d centred %d\n", s.outer_x, s.outer_y, s.inner_width,
                 s.inner_height, s.maximized ? 1 : 0, centred ? 1 : 0);
    app.Exit(0);
  });
}

TEST(WindowStateApp, RestartRestoresTheSavedWindow) {
  struct Case {
    const char* name;
    std::optional<WindowStateRecord> saved;
    const char* want;
  };
  const Case cases[] = {
      {"saved position", WindowStateRecord{1, WindowMode::kNormal, 200, 150, 800, 600, 1},
       "window at 200,150 inner 800x600 maximized 0 centred 0"},
      {"off every monitor: centred", WindowStateRecord{1, WindowMode::kNormal, 5000, 150, 1000, 700, 1},
       "window at [0-9]+,[0-9]+ inner 1000x700 maximized 0 centred 1"},
      {"no file: default size centred", std::nullopt, "window at [0-9]+,[0-9]+ inner 1200x800 maximized 0 centred 1"},
      {"maximized", WindowStateRecord{1, WindowMode::kMaximized, 200, 150, 800, 600, 1},
       // The menu bar takes the top of the screen.
       "window at 0,0 inner 1440x8[0-9][0-9] maximized 1 centred 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(StatePath());
    if (c.saved) {
      ASSERT_FALSE(write_window_state_file(StatePath(), *c.saved));
    }
    EXPECT_EXIT(RunRestoreScenario(), testing::ExitedWithCode(0), c.want);
  }
}

// The page collects the chrome-state events while the window is moved,
// maximised, made fullscreen and put back, then reports which states it saw
// (openbox passes through other states on the way, in an order that varies).
constexpr const char* kChromeListener = R"JS((async () => {
  window.__chrome_events = [];
  await window.__BRINDLEX_IPC__.listen('brindlex://window-chrome-state',
                                       (e) => window.__chrome_events.push(JSON.stringify(e.payload)));
  await window.__BRINDLEX_IPC__.invoke('chrome_test_listening', {});
})();)JS";

constexpr const char* kChromeReport = R"JS((async () => {
  const seen = window.__chrome_events;
  const normal = '{"fullscreen":false,"maximized":false}';
  const summary = [`first normal ${seen[0] === normal}`,
                   `maximized ${seen.includes('{"fullscreen":false,"maximized":true}')}`,
                   `fullscreen ${seen.some((e) => e.startsWith('{"fullscreen":true,'))}`,
                   `last normal ${seen[seen.length - 1] === normal}`];
  await window.__BRINDLEX_IPC__.invoke('chrome_test_report', { events: summary.join(', ') + ' (' + seen.join(' ') + ')' });
})();)JS";

void RunChromeScenario() {
  StartupHooks hooks;
  hooks.on_page_load = [](const framework::Window& window, const framework::PageLoadEvent& event) {
    if (event.kind == framework::PageLoadEvent::Kind::kFinished) (void)window.EvaluateScript(kChromeListener);
  };
  hooks.extend_builder = [](framework::Builder& builder) {
    builder.AddPlugin(Watchdog()).InvokeHandler([](framework::Invoke& call) {
      if (call.command() == "chrome_test_listening") {
        call.responder().Resolve("null");
        std::thread([window = call.window()] {
          std::this_thread::sleep_for(1500ms);
          const std::string id = MainWindowId();
          // Each change, then until the window shows it (at most 5 s), and a
          // moment for the event to reach the page.
          auto step = [&](auto action, auto done) {
            action();
            for (int i = 0; i < 500 && !done(window.Snapshot()); ++i) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(300ms);
          };
          using S = framework::WindowSnapshot;
          step([&] { Shell("xdotool windowmove " + id + " 150 90"); }, [](const S& s) { return s.outer_x == 150; });
          step([&] { (void)window.Maximize(); }, [](const S& s) { return s.maximized; });
          step([&] { (void)window.SetFullscreen(true); }, [](const S& s) { return s.fullscreen; });
          step([&] { (void)window.SetFullscreen(false); }, [](const S& s) { return !s.fullscreen && s.maximized; });
          step([&] { (void)window.Unmaximize(); }, [](const S& s) { return !s.fullscreen && !s.maximized; });
          (void)window.EvaluateScript(kChromeReport);
        }).detach();
        return true;
      }
      if (call.command() == "chrome_test_report") {
        auto events = call.args().Get<std::string>("events");
        call.responder().Resolve("null");
        std::fprintf(stderr, "chrome events: %s\n", events ? events->c_str() : events.error().text().c_str());
        call.app().Exit(0);
        return true;
      }
      return false;
    });
  };
  RunApplication({"--config", WriteConfig()}, hooks);
}

TEST(WindowStateApp, PageHearsChromeStateOnMoveMaximiseAndFullscreen) {
  std::filesystem::remove(StatePath());
  EXPECT_EXIT(RunChromeScenario(), testing::ExitedWithCode(0),
              "chrome events: first normal true, maximized true, fullscreen true, last normal true \\(");
}

}  // namespace
}  // namespace brindlex::shell

int main(int argc, char** argv) {
  return brindlex::shell::RunTestsInDesktopSession(argc, argv, BRINDLEX_XVFB_SCRIPT);
}
