// The application menu: a value model the application edits, then installs as
// the menu bar of every window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "framework/app_handle.h"

namespace brindlex::framework {

// Items the framework acts on itself.
enum class PredefinedAction {
  kSeparator,
  kQuit,  // a termination request (see termination.h)
  kUndo,
  kRedo,
  kCut,
  kCopy,
  kPaste,
  kSelectAll,
  kMinimize,
  kMaximize,
  kFullscreen,
  kCloseWindow,
};

struct MenuItem {
  enum class Kind { kNormal, kSubmenu, kPredefined };
  Kind kind = Kind::kNormal;
  // kNormal: the id menu events report.
  std::string id;
  // Shown as it is: no mnemonics, an underscore is an underscore.
  std::string label;
  bool enabled = true;
  // A keyboard shortcut in GTK's syntax ("<Control>q"); empty for none.
  std::string accelerator;
  PredefinedAction action = PredefinedAction::kSeparator;  // kPredefined
  std::vector<MenuItem> items;                              // kSubmenu

  static MenuItem Normal(std::string id, std::string label, bool enabled = true);
  static MenuItem Submenu(std::string label, std::vector<MenuItem> items, bool enabled = true);
  static MenuItem Separator();
  // The predefined Quit item with its label and Ctrl+Q.
  static MenuItem Quit(std::string label);
  static MenuItem Predefined(PredefinedAction action, std::string label);
};

// The labels of the framework's own menu items in one language.
struct MenuTexts {
  std::string quit;  // followed by a space and the application's name
  std::string edit, undo, redo, cut, copy, paste, select_all;
  std::string view, toggle_fullscreen;
  std::string window, minimize, maximize, close_window;
};

// The table for a language tag: Chinese for a tag whose language is "zh"
// ("zh", "zh-Hans", "zh_CN"), English for any other or none. A menu takes
// all its predefined labels from one table, so it never mixes two languages.
const MenuTexts& MenuTextsFor(std::string_view language_tag);

struct Menu {
  std::vector<MenuItem> items;  // top level: submenus

  // The framework's default, labelled in the application's development
  // region (MenuTextsFor): an application submenu titled with the product
  // name that ends with "Quit <name>" ("退出 <name>"), then "Edit", "View" and
  // "Window" ("编辑", "显示", "窗口").
  static Menu Default(const AppInfo& info);
};

// Installs menu as the menu bar of every window, now and later. Main thread
// only (fails elsewhere). Chosen normal items reach the menu-event handler on
// the main thread with their id.
Error SetAppMenu(const AppHandle& app, Menu menu);

}  // namespace brindlex::framework
