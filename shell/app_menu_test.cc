/*
 * Checks the menu by flattening whole menus to text and comparing that text, and the window reset
 * by running it against a recording double. Outline turns a menu tree into one string, so a single
 * literal fixes labels, ids, order and nesting together. FakeTarget runs its continuations at
 * once, so a reset has finished when reset_window returns and its log can be compared straight
 * away. The suppression hook writes into the same log as the window steps, which makes their
 * relative order checkable.
 */
#include "shell/app_menu.h"

#include "shell/context_tables.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brindlex::shell {
namespace {

using framework::Menu;
using framework::MenuItem;
using framework::PredefinedAction;

// One line per item: "label" for normal items (with [id]), "-" for a
// separator, "quit:label" for the predefined quit, "sub:label{...}".
std::string Outline(const std::vector<MenuItem>& items) {
  std::string out;
  for (const MenuItem& item : items) {
    // Tests out rather than an index, so an empty list gives "" and an empty submenu prints as
    // "sub:Windows{}".
    if (!out.empty()) out += ", ";
    switch (item.kind) {
      case MenuItem::Kind::kNormal: out += item.label + "[" + item.id + "]"; break;
      case MenuItem::Kind::kSubmenu: out += "sub:" + item.label + "{" + Outline(item.items) + "}"; break;
      case MenuItem::Kind::kPredefined:
        // Of the predefined items only the separator and the quit are marked. Any other prints its
        // bare label, so a predefined "Copy" is told from a normal item by the missing id
        // brackets.
        if (item.action == PredefinedAction::kSeparator) {
          out += "-";
        } else if (item.action == PredefinedAction::kQuit) {
          out += "quit:" + item.label;
        } else {
          out += item.label;
        }
        break;
    }
  }
  return out;
}

TEST(AppMenu, AddsTheUpdateCheckQuitAndResetItems) {
  // The development region is not given here, so the framework's own labels are expected in
  // English beside the program's Chinese ones.
  const Menu framework_default = Menu::Default({"Brindlex Desktop", "1.0.2", "com.example"});
  Menu no_quit;
  // One item has the label but is not predefined, the other is predefined but is not the quit.
  // Neither qualifies, so the first submenu must come out unchanged while the window submenu still
  // gains its reset item.
  no_quit.items = {MenuItem::Submenu("Brindlex Desktop", {MenuItem::Normal("quit", "Quit now"),
                                                          MenuItem::Predefined(PredefinedAction::kCopy, "Copy")}),
                   MenuItem::Submenu("Window", {MenuItem::Predefined(PredefinedAction::kMinimize, "Minimize")})};
  Menu chinese_window;
  chinese_window.items = {MenuItem::Submenu("App", {MenuItem::Normal("x", "X"), MenuItem::Quit("Quit App")}),
                          MenuItem::Submenu("窗口", {MenuItem::Normal("w", "W")})};
  Menu no_window;
  // The quit item stands first, so its three replacements must land before X, in its place and not
  // at the end. "Windows" is not an exact match for "Window", so it stays empty and a new last
  // submenu is expected.
  no_window.items = {MenuItem::Submenu("App", {MenuItem::Quit("Quit App"), MenuItem::Normal("x", "X")}),
                     MenuItem::Submenu("Windows", {})};
  struct Case {
    const char* name;
    Menu menu;
    std::string want;
  } cases[] = {
      {"the framework's default", framework_default,
       "sub:Brindlex Desktop{检查更新…[check_for_updates], -, quit:退出 Brindlex Desktop}, "
       "sub:Edit{Undo, Redo, -, Cut, Copy, Paste, Select All}, sub:View{Toggle Full Screen}, "
       "sub:Window{Minimize, Maximize, -, Close Window, -, 重置窗口位置[brindlex_reset_window_position]}"},
      // A normal item labelled "Quit…" is not the framework's quit item.
      {"no quit item", no_quit,
       "sub:Brindlex Desktop{Quit now[quit], Copy}, "
       "sub:Window{Minimize, -, 重置窗口位置[brindlex_reset_window_position]}"},
      {"a window submenu titled 窗口", chinese_window,
       "sub:App{X[x], 检查更新…[check_for_updates], -, quit:退出 Brindlex Desktop}, "
       "sub:窗口{W[w], -, 重置窗口位置[brindlex_reset_window_position]}"},
      {"no window submenu", no_window,
       "sub:App{检查更新…[check_for_updates], -, quit:退出 Brindlex Desktop, X[x]}, sub:Windows{}, "
       "sub:窗口{重置窗口位置[brindlex_reset_window_position]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outline(customize_app_menu(c.menu).items), c.want);
  }
}

// The application's own menu, as the setup hook builds it from the
// framework's default in the bundle's development region: every label in one
// language (the product name aside).
TEST(AppMenu, TheApplicationsMenuReadsInOneLanguage) {
  const AppConfigData& config = GeneratedAppConfig();
  const framework::AppInfo info{std::string(config.product_name), std::string(config.version),
                                std::string(config.identifier), std::string(config.development_region)};
  // The region is used twice: in info for the language of the framework's labels, and as the
  // argument that says which word opens the quit label. The two have to agree, or the quit item of
  // a Chinese menu would not be recognised.
  const Menu menu = customize_app_menu(Menu::Default(info), info.development_region);
  EXPECT_EQ(Outline(menu.items),
            "sub:Brindlex Desktop{检查更新…[check_for_updates], -, quit:退出 Brindlex Desktop}, "
            "sub:编辑{撤销, 重做, -, 剪切, 拷贝, 粘贴, 全选}, sub:显示{切换全屏幕}, "
            "sub:窗口{最小化, 最大化, -, 关闭窗口, -, 重置窗口位置[brindlex_reset_window_position]}");
  // No Latin word is left once the product's name is taken out.
  std::vector<const MenuItem*> pending;
  // A stack of pointers into menu replaces recursion, so menu must not change until the loop ends.
  // The visiting order is of no importance, since each label is checked alone.
  for (const MenuItem& item : menu.items) pending.push_back(&item);
  while (!pending.empty()) {
    const MenuItem* item = pending.back();
    pending.pop_back();
    for (const MenuItem& child : item->items) pending.push_back(&child);
    std::string label = item->label;
    // Takes out the first occurrence only, which is enough for "退出 Brindlex Desktop"; a label with
    // the name in it twice would fail the check below.
    if (size_t at = label.find(info.name); at != std::string::npos) label.erase(at, info.name.size());
    // Bytes of a multi-byte UTF-8 character lie outside the ASCII range, so Chinese text cannot
    // match either letter range.
    for (char c : label) EXPECT_FALSE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << item->label;
  }
}

TEST(AppMenu, TheUpdateLabelEndsWithOneEllipsisCharacter) {
  Menu menu = customize_app_menu(Menu::Default({"Brindlex Desktop", "1", "id"}));
  // Written as UTF-8 bytes because three full stops look much like the one character U+2026, whose
  // three bytes end this literal.
  EXPECT_EQ(menu.items[0].items[0].label, "\xE6\xA3\x80\xE6\x9F\xA5\xE6\x9B\xB4\xE6\x96\xB0\xE2\x80\xA6");
}

// A window double: a scripted failure at one step and a log of the steps.
class FakeTarget : public ResetTarget {
 public:
  // The state the reset starts from. The steps do not alter it, so it still reports fullscreen
  // after ExitFullscreen has succeeded.
  framework::WindowSnapshot snapshot;
  // Must equal the text the step logs, such as "center" or "size 1200x800"; empty lets every step
  // succeed.
  std::string failing;
  std::vector<std::string> steps;

  framework::WindowSnapshot Snapshot() const override { return snapshot; }
  Error ExitFullscreen() override { return Step("exit fullscreen"); }
  Error Unmaximize() override { return Step("unmaximize"); }
  Error Unminimize() override { return Step("unminimize"); }
  Error Show() override { return Step("show"); }
  Error SetInnerSize(double width, double height) override {
    // The casts drop any fraction, so 1200.0 logs as 1200, and 1200.5 would log the same.
    return Step("size " + std::to_string(static_cast<int>(width)) + "x" + std::to_string(static_cast<int>(height)));
  }
  Error Center() override { return Step("center"); }
  Error Focus() override { return Step("focus"); }
  void WhenModeLeft(std::function<void()> next) override {
    // Logged before next runs, otherwise this entry would come after the steps that next performs.
    steps.push_back("modes left");
    next();
  }
  void WhenSized(std::function<void()> next) override {
    steps.push_back("sized");
    next();
  }
  void WhenSettled(std::function<void(const framework::WindowSnapshot&)> done) override {
    steps.push_back("settled");
    // The test expects exactly this position and scale to be recorded, so the reset has to use the
    // snapshot handed over here and not the one it started from.
    framework::WindowSnapshot settled;
    settled.outer_x = 120;
    settled.outer_y = 50;
    settled.scale_factor = 2.0;
    done(settled);
  }

 private:
  Error Step(std::string name) {
    // Logs before the result is decided, so a failing step is still the last entry of the log.
    steps.push_back(name);
    return name == failing ? NewError("window \"main\" is gone") : Error();
  }
};

// Each case fixes the whole log, so a missing, extra or misplaced step fails it. The suppression
// comes first even when the very next step fails, and "modes left" appears even for a window in
// neither mode, since the later steps hang on that continuation.
TEST(AppMenu, ResetRunsItsStepsAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    bool fullscreen;
    bool maximized;
    std::string failing;
    std::vector<std::string> steps;
    std::vector<std::string> emergencies;
    bool recorded;
  } cases[] = {
      {"from fullscreen", true, false, "",
       {"suppress 800", "exit fullscreen", "modes left", "unminimize", "show", "size 1200x800", "sized", "center",
        "focus", "settled"},
       {},
       true},
      {"from maximized", false, true, "",
       {"suppress 800", "unmaximize", "modes left", "unminimize", "show", "size 1200x800", "sized", "center",
        "focus", "settled"},
       {},
       true},
      {"centring fails", false, false, "center",
       {"suppress 800", "modes left", "unminimize", "show", "size 1200x800", "sized", "center"},
       {"center window during reset: window \"main\" is gone"},
       false},
      {"leaving fullscreen fails", true, false, "exit fullscreen",
       {"suppress 800", "exit fullscreen"},
       {"exit fullscreen before window reset: window \"main\" is gone"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared_target = std::make_shared<FakeTarget>();
    FakeTarget& target = *shared_target;
    target.snapshot.fullscreen = c.fullscreen;
    target.snapshot.maximized = c.maximized;
    target.failing = c.failing;
    std::vector<std::string> emergencies;
    // The outer optional tells whether the hook ran, the inner one whether it was given a
    // position, so "not recorded" and "recorded without a position" stay distinct.
    std::optional<std::pair<std::optional<std::pair<int, int>>, double>> recorded;
    LifecycleSteps steps;
    steps.emergency = [&](std::string_view text) { emergencies.emplace_back(text); };
    steps.suppress_window_capture = [&](std::chrono::milliseconds ms) {
      target.steps.push_back("suppress " + std::to_string(ms.count()));
    };
    steps.reset_window_state = [&](std::optional<std::pair<int, int>> position, double scale) {
      recorded.emplace(position, scale);
    };
    // The hooks capture locals by reference, which holds because the double finishes the whole
    // reset inside this call.
    reset_window(shared_target, steps);
    EXPECT_EQ(target.steps, c.steps);
    EXPECT_EQ(emergencies, c.emergencies);
    EXPECT_EQ(recorded.has_value(), c.recorded);
    // A failed EXPECT does not end the test, so the guard keeps an empty recorded from being
    // dereferenced.
    if (recorded) {
      EXPECT_EQ(recorded->first, std::make_pair(120, 50));
      EXPECT_EQ(recorded->second, 2.0);
    }
  }
}

}  // namespace
}  // namespace brindlex::shell
