// The main window's saved state and chrome events end to end, inside a
// private desktop session (Xvfb 1440x900, openbox): each case runs the
// application in-process in its own child and moves the window with xdotool.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
