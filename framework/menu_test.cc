/*
 * Flattens the default menu into one line of text and compares it with an expected English or
 * Chinese line, so a wrong label, order or separator shows up in a single comparison. That text
 * carries no action for Quit and no accelerator. A second test therefore inspects the one item of
 * the first submenu directly.
 */
#include "framework/menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex::framework {
namespace {

// Every label of the menu in order, submenus as "title{...}", separators "-".
std::string Labels(const std::vector<MenuItem>& items) {
  // A submenu recurses with a string of its own, so commas inside the braces are counted afresh at
  // each level.
  std::string out;
  for (const MenuItem& item : items) {
    if (!out.empty()) out += ", ";
    if (item.kind == MenuItem::Kind::kSubmenu) {
      out += item.label + "{" + Labels(item.items) + "}";
    } else if (item.kind == MenuItem::Kind::kPredefined && item.action == PredefinedAction::kSeparator) {
      out += "-";
    } else {
      out += item.label;
    }
  }
  return out;
}

TEST(Menu, TheDefaultMenuIsLabelledInTheApplicationsLanguage) {
  const std::string english =
      "App{Quit App}, Edit{Undo, Redo, -, Cut, Copy, Paste, Select All}, View{Toggle Full Screen}, "
      "Window{Minimize, Maximize, -, Close Window}";
  const std::string chinese =
      "App{退出 App}, 编辑{撤销, 重做, -, 剪切, 拷贝, 粘贴, 全选}, 显示{切换全屏幕}, "
      "窗口{最小化, 最大化, -, 关闭窗口}";
  // "zhx" shows that the language part is compared whole, not as a prefix; "ZH-hant" shows that
  // case does not matter.
  struct Case {
    const char* region;
    const std::string& want;
  } cases[] = {
      {"en", english},      {"", english},  {"en_GB", english}, {"fr", english}, {"zhx", english},
      {"zh_CN", chinese},   {"zh", chinese}, {"zh-Hans", chinese}, {"ZH-hant", chinese},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    AppInfo info{"App", "1.0.0", "org.example.app", c.region};
    EXPECT_EQ(Labels(Menu::Default(info).items), c.want);
  }
}

TEST(Menu, TheDefaultQuitItemIsThePredefinedQuitWithCtrlQ) {
  for (const char* region : {"en", "zh_CN"}) {
    SCOPED_TRACE(region);
    const Menu menu = Menu::Default(AppInfo{"App", "1.0.0", "org.example.app", region});
    // Stops the test here if the submenu is empty, before items[0] is read.
    ASSERT_EQ(menu.items.at(0).items.size(), 1u);
    const MenuItem& quit = menu.items[0].items[0];
    EXPECT_EQ(quit.kind, MenuItem::Kind::kPredefined);
    EXPECT_EQ(quit.action, PredefinedAction::kQuit);
    EXPECT_EQ(quit.accelerator, "<Control>q");
    EXPECT_EQ(quit.label, MenuTextsFor(region).quit + " App");
  }
}

}  // namespace
}  // namespace brindlex::framework
