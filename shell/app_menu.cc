/*
 * Adds the application's own items to the default menu and carries out their commands, the larger
 * of which puts the main window back to its default size and place. That reset is a chain of
 * callbacks: leave fullscreen or maximized mode, wait, show and resize, wait, centre and focus,
 * wait, then hand the final position and scale to reset_window_state. The waits poll window
 * snapshots on the main thread with timers and do not block it. A failed step is reported as an
 * emergency and ends the chain.
 */
#include "shell/app_menu.h"

#include <cmath>
#include <memory>
#include <utility>

#include "shell/app_events.h"
#include "shell/setup.h"

namespace brindlex::shell {

namespace {

using namespace std::chrono_literals;
using framework::MenuItem;

constexpr std::chrono::milliseconds kResetCaptureSuppression = 800ms;
constexpr std::chrono::milliseconds kSettlePoll = 20ms;
// Each wait starts its own countdown from this number.
constexpr int kSettlePolls = 40;  // at most the suppression's 800 ms

// The framework labels its quit item in the application's language: "Quit"
// in English, the language table's own word in another.
bool IsPredefinedQuit(const MenuItem& item, const framework::MenuTexts& texts) {
  // The table's word must be followed by a space, so a longer word that merely begins with it does
  // not match. The kind test keeps ordinary items with a similar label out.
  return item.kind == MenuItem::Kind::kPredefined &&
         (item.label.starts_with("Quit") || item.label.starts_with(texts.quit + " "));
}

// Forwards the reset's steps to a real window. The polling functions are static and take the
// application and window by value, so a pending timer does not depend on this object still
// existing.
class FrameworkResetTarget : public ResetTarget {
 public:
  FrameworkResetTarget(framework::AppHandle app, framework::Window window)
      : app_(std::move(app)), window_(std::move(window)) {}
  framework::WindowSnapshot Snapshot() const override { return window_.Snapshot(); }
  Error ExitFullscreen() override { return window_.SetFullscreen(false); }
  Error Unmaximize() override { return window_.Unmaximize(); }
  Error Unminimize() override { return window_.Unminimize(); }
  Error Show() override { return window_.Show(); }
  Error SetInnerSize(double width, double height) override { return window_.SetInnerSize(width, height); }
  Error Center() override { return window_.Center(); }
  Error Focus() override { return window_.Focus(); }

  // The window commands run on the main thread after this handler returns,
  // and the window manager answers later still: the state is read once the
  // window shows the default size in normal mode with a position that held
  // for one poll.
  void WhenSettled(std::function<void(const framework::WindowSnapshot&)> done) override {
    // With no earlier position to compare, the first look cannot count as settled.
    Poll(app_, window_, std::move(done), std::nullopt, kSettlePolls);
  }

  void WhenModeLeft(std::function<void()> next) override { PollMode(app_, window_, std::move(next), kSettlePolls); }

  void WhenSized(std::function<void()> next) override { PollSize(app_, window_, std::move(next), kSettlePolls); }

 private:
  static bool ShowsDefaultSize(const framework::WindowSnapshot& s) {
    // A scale of zero, below zero or NaN counts as 1. The default size is logical and the
    // snapshot's is in pixels, so it is scaled and rounded: a width of 1001 at scale 1.25 is
    // 1251.25 and must show as 1251.
    const double scale = s.scale_factor > 0 ? s.scale_factor : 1.0;
    return s.inner_width == std::lround(kDefaultWindowWidth * scale) &&
           s.inner_height == std::lround(kDefaultWindowHeight * scale);
  }

  // The size command is queued behind this handler, so the first look comes
  // one poll later.
  static void PollSize(framework::AppHandle app, framework::Window window, std::function<void()> next,
                       int polls_left) {
    app.RunOnMainAfter(kSettlePoll, [app, window, next = std::move(next), polls_left]() mutable {
      // Goes on even when the size never arrived or the window is gone, so the chain is not left
      // hanging. Starting from 40, the look with one poll left is the fortieth, 800 ms after the
      // start.
      if (ShowsDefaultSize(window.Snapshot()) || polls_left <= 1 || window.destroyed()) {
        next();
        return;
      }
      PollSize(app, window, std::move(next), polls_left - 1);
    });
  }

  static void PollMode(framework::AppHandle app, framework::Window window, std::function<void()> next,
                       int polls_left) {
    const framework::WindowSnapshot s = window.Snapshot();
    // Unlike the other two, this looks before waiting: a window already in normal mode continues
    // within the same call. The limit is therefore 0 and not 1, which again allows 40 waits of 20
    // ms.
    if ((!s.fullscreen && !s.maximized) || polls_left <= 0 || window.destroyed()) {
      next();
      return;
    }
    app.RunOnMainAfter(kSettlePoll, [app, window, next = std::move(next), polls_left]() mutable {
      PollMode(app, window, std::move(next), polls_left - 1);
    });
  }

  static void Poll(framework::AppHandle app, framework::Window window,
                   std::function<void(const framework::WindowSnapshot&)> done,
                   std::optional<std::pair<int, int>> last_position, int polls_left) {
    app.RunOnMainAfter(kSettlePoll, [app, window, done = std::move(done), last_position, polls_left]() mutable {
      const framework::WindowSnapshot s = window.Snapshot();
      const std::pair<int, int> position{s.outer_x, s.outer_y};
      // An empty last_position equals no position. With looks at (0,0), (100,80) and (100,80), the
      // third is the first that can settle.
      const bool settled = ShowsDefaultSize(s) && !s.fullscreen && !s.maximized && last_position == position;
      if (settled || polls_left <= 1 || window.destroyed()) {
        // When the polls run out, the caller gets the last snapshot as it is, settled or not.
        done(s);
        return;
      }
      Poll(app, window, std::move(done), position, polls_left - 1);
    });
  }

  framework::AppHandle app_;
  framework::Window window_;
};

}  // namespace

// Gives the index of the first submenu with either label, or nothing; ordinary items with the same
// label are passed over.
std::optional<size_t> find_window_submenu(const std::vector<MenuItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind == MenuItem::Kind::kSubmenu && (items[i].label == "Window" || items[i].label == "窗口")) return i;
  }
  return std::nullopt;
}

framework::Menu customize_app_menu(framework::Menu menu, std::string_view development_region) {
  const framework::MenuTexts& texts = framework::MenuTextsFor(development_region);
  // The first top-level submenu is taken as the application menu. If the menu is empty or starts
  // with another kind of item, the update and quit entries are not added.
  if (!menu.items.empty() && menu.items[0].kind == MenuItem::Kind::kSubmenu) {
    std::vector<MenuItem>& app_items = menu.items[0].items;
    for (size_t i = 0; i < app_items.size(); ++i) {
      if (!IsPredefinedQuit(app_items[i], texts)) continue;
      // One item becomes three in its place: a quit item at index 5 gives way to the update check
      // at 5, a separator at 6 and the new quit item at 7. The break then keeps the loop from
      // examining the inserted items.
      app_items.erase(app_items.begin() + static_cast<std::ptrdiff_t>(i));
      app_items.insert(app_items.begin() + static_cast<std::ptrdiff_t>(i),
                       {MenuItem::Normal(kCheckForUpdatesItem, "检查更新…"), MenuItem::Separator(),
                        MenuItem::Quit("退出 Brindlex Desktop")});
      break;
    }
  }
  MenuItem reset = MenuItem::Normal(kResetWindowPositionItem, "重置窗口位置");
  // An existing window submenu gets a separator before the new item; a submenu made for it needs
  // none.
  if (std::optional<size_t> window = find_window_submenu(menu.items)) {
    menu.items[*window].items.push_back(MenuItem::Separator());
    menu.items[*window].items.push_back(std::move(reset));
  } else {
    menu.items.push_back(MenuItem::Submenu("窗口", {std::move(reset)}));
  }
  return menu;
}

Error build_app_menu(const framework::AppHandle& app) {
  const framework::AppInfo info = app.Info();
  return framework::SetAppMenu(app, customize_app_menu(framework::Menu::Default(info), info.development_region));
}

namespace {

// wanted is fixed when the list is built, before a step runs, and failure is a prefix that already
// ends in ": ".
struct ResetStep {
  bool wanted;
  const char* failure;
  std::function<Error()> run;
};

// Runs the wanted steps in order; the first failure becomes the emergency
// "<step>: <error>" and stops the rest. True when none failed.
bool RunResetSteps(std::initializer_list<ResetStep> reset_steps, const LifecycleSteps& steps) {
  for (const ResetStep& step : reset_steps) {
    if (!step.wanted) continue;
    if (Error err = step.run()) {
      steps.emergency(step.failure + err.text());
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns while the reset may still be under way. The callbacks keep the target alive through the
// shared pointer and hold their own copy of steps, because the references passed in may be gone
// when they run.
void reset_window(const std::shared_ptr<ResetTarget>& window, const LifecycleSteps& steps) {
  // Comes before the first window command, since the resizes and moves that follow raise the
  // events on which the window state is captured.
  if (steps.suppress_window_capture) steps.suppress_window_capture(kResetCaptureSuppression);
  const framework::WindowSnapshot before = window->Snapshot();
  // Both conditions come from the one snapshot taken before the changes. The lambdas can capture
  // by reference because RunResetSteps calls them before it returns.
  if (!RunResetSteps({{before.fullscreen, "exit fullscreen before window reset: ", [&] { return window->ExitFullscreen(); }},
                      {before.maximized, "unmaximize before window reset: ", [&] { return window->Unmaximize(); }}},
                     steps)) {
    return;
  }
  // The window manager restores the old geometry when a mode ends; the new
  // size and place come after that.
  window->WhenModeLeft([window, steps] {
    if (!RunResetSteps({{true, "unminimize before window reset: ", [&] { return window->Unminimize(); }},
                        {true, "show window during reset: ", [&] { return window->Show(); }},
                        {true, "reset window size: ",
                         [&] { return window->SetInnerSize(kDefaultWindowWidth, kDefaultWindowHeight); }}},
                       steps)) {
      return;
    }
    // Centring places the size the window has now, so it waits for the new
    // one.
    window->WhenSized([window, steps] {
      if (!RunResetSteps({{true, "center window during reset: ", [&] { return window->Center(); }},
                          {true, "focus window during reset: ", [&] { return window->Focus(); }}},
                         steps)) {
        return;
      }
      // Without this step nobody needs the final position, so the last wait is skipped.
      if (!steps.reset_window_state) return;
      window->WhenSettled([reset_window_state = steps.reset_window_state](const framework::WindowSnapshot& s) {
        // The finite test also turns an infinite scale into 1, which the comparison with 0 alone
        // would let through.
        const double scale = std::isfinite(s.scale_factor) && s.scale_factor > 0 ? s.scale_factor : 1.0;
        reset_window_state(std::make_pair(s.outer_x, s.outer_y), scale);
      });
    });
  });
}

void handle_menu_event(const framework::AppHandle& app, const std::string& item_id) {
  const LifecycleSteps& steps = lifecycle_of(app)->steps();
  if (item_id == kCheckForUpdatesItem) {
    // A failed restore is reported but does not hold back the update check.
    if (Error err = restore_main_window(app)) steps.emergency(err.text());
    if (steps.trigger_menu_update_check) steps.trigger_menu_update_check(app);
    return;
  }
  // An id that matches neither item falls through without effect.
  if (item_id == kResetWindowPositionItem) {
    std::optional<framework::Window> window = app.GetWindow(kMainWindowLabel);
    if (!window) {
      steps.emergency("Desktop main window is unavailable");
      return;
    }
    reset_window(std::make_shared<FrameworkResetTarget>(app, *window), steps);
  }
}

}  // namespace brindlex::shell
