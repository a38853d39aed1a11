/*
 * Describes the application menu as plain data and turns it into GTK menu bars, one for each
 * window. The MenuItem factories and Menu::Default build the description; SetAppMenu stores it in
 * the core and calls InstallMenuBar for the live windows, which replaces the old bar with widgets
 * from BuildShell and corrects the window height. An activated item goes through
 * OnMenuItemActivate, either to RunAction for a predefined action or to the application's
 * menu_event callback with the item's id. The core and the window state are held by raw pointer in
 * each item's handler, so they must outlive the widgets.
 */
#include "framework/menu.h"

#include <algorithm>
#include <cctype>

#include "framework/internal/app_core.h"

namespace brindlex::framework {

using internal::AppCore;
using internal::WindowShared;

// The id is what menu_event receives when the item is chosen, so it has to tell the application
// which item it was.
MenuItem MenuItem::Normal(std::string id, std::string label, bool enabled) {
  MenuItem item;
  item.kind = Kind::kNormal;
  item.id = std::move(id);
  item.label = std::move(label);
  item.enabled = enabled;
  return item;
}

// Takes no id: BuildShell connects no handler to a submenu, so opening one is never reported.
MenuItem MenuItem::Submenu(std::string label, std::vector<MenuItem> items, bool enabled) {
  MenuItem item;
  item.kind = Kind::kSubmenu;
  item.label = std::move(label);
  item.items = std::move(items);
  item.enabled = enabled;
  return item;
}

// Takes no id either, since RunAction picks the behaviour from action alone.
MenuItem MenuItem::Predefined(PredefinedAction action, std::string label) {
  MenuItem item;
  item.kind = Kind::kPredefined;
  item.action = action;
  item.label = std::move(label);
  return item;
}

MenuItem MenuItem::Separator() { return Predefined(PredefinedAction::kSeparator, ""); }

// The accelerator is in the syntax gtk_accelerator_parse reads, and it takes effect only once
// BuildShell attaches it to a window's accelerator group.
MenuItem MenuItem::Quit(std::string label) {
  MenuItem item = Predefined(PredefinedAction::kQuit, std::move(label));
  item.accelerator = "<Control>q";
  return item;
}

// Returns a reference to a static table, valid for the life of the program. "zh-Hans" and "ZH_cn"
// both reduce to "zh" and give Chinese; any other tag, an empty one included, gives English.
const MenuTexts& MenuTextsFor(std::string_view language_tag) {
  static const MenuTexts kEnglish{.quit = "Quit",
                                  .edit = "Edit",
                                  .undo = "Undo",
                                  .redo = "Redo",
                                  .cut = "Cut",
                                  .copy = "Copy",
                                  .paste = "Paste",
                                  .select_all = "Select All",
                                  .view = "View",
                                  .toggle_fullscreen = "Toggle Full Screen",
                                  .window = "Window",
                                  .minimize = "Minimize",
                                  .maximize = "Maximize",
                                  .close_window = "Close Window"};
  static const MenuTexts kChinese{.quit = "退出",
                                  .edit = "编辑",
                                  .undo = "撤销",
                                  .redo = "重做",
                                  .cut = "剪切",
                                  .copy = "拷贝",
                                  .paste = "粘贴",
                                  .select_all = "全选",
                                  .view = "显示",
                                  .toggle_fullscreen = "切换全屏幕",
                                  .window = "窗口",
                                  .minimize = "最小化",
                                  .maximize = "最大化",
                                  .close_window = "关闭窗口"};
  // The language is the tag's first subtag, before "-" or "_", in any case.
  std::string language(language_tag.substr(0, language_tag.find_first_of("-_")));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return language == "zh" ? kChinese : kEnglish;
}

Menu Menu::Default(const AppInfo& info) {
  using A = PredefinedAction;
  const MenuTexts& t = MenuTextsFor(info.development_region);
  Menu menu;
  // The first menu carries the application's name, and so does its quit item: for a name of
  // "Notes" the English label is "Quit Notes".
  menu.items.push_back(MenuItem::Submenu(info.name, {MenuItem::Quit(t.quit + " " + info.name)}));
  menu.items.push_back(MenuItem::Submenu(
      t.edit, {MenuItem::Predefined(A::kUndo, t.undo), MenuItem::Predefined(A::kRedo, t.redo), MenuItem::Separator(),
               MenuItem::Predefined(A::kCut, t.cut), MenuItem::Predefined(A::kCopy, t.copy),
               MenuItem::Predefined(A::kPaste, t.paste), MenuItem::Predefined(A::kSelectAll, t.select_all)}));
  menu.items.push_back(MenuItem::Submenu(t.view, {MenuItem::Predefined(A::kFullscreen, t.toggle_fullscreen)}));
  menu.items.push_back(MenuItem::Submenu(
      t.window, {MenuItem::Predefined(A::kMinimize, t.minimize), MenuItem::Predefined(A::kMaximize, t.maximize),
                 MenuItem::Separator(), MenuItem::Predefined(A::kCloseWindow, t.close_window)}));
  return menu;
}

namespace internal {

namespace {

// The item is a copy, so a handler doesn't depend on the Menu it was built from, which SetAppMenu
// may replace.
struct ItemAction {
  AppCore* core;
  WindowShared* window;  // the window whose menu bar holds the item
  MenuItem item;
};

// Editing actions only choose a WebKit command name and break to the shared call at the end; the
// other cases act at once and return. Window actions do nothing when the window pointer is null.
void RunAction(const ItemAction& a) {
  AppCore& core = *a.core;
  WindowShared& w = *a.window;
  const char* editing = nullptr;
  switch (a.item.action) {
    case PredefinedAction::kSeparator:
      return;
    case PredefinedAction::kQuit:
      RequestTermination(core);
      return;
    case PredefinedAction::kUndo: editing = WEBKIT_EDITING_COMMAND_UNDO; break;
    case PredefinedAction::kRedo: editing = WEBKIT_EDITING_COMMAND_REDO; break;
    case PredefinedAction::kCut: editing = WEBKIT_EDITING_COMMAND_CUT; break;
    case PredefinedAction::kCopy: editing = WEBKIT_EDITING_COMMAND_COPY; break;
    case PredefinedAction::kPaste: editing = WEBKIT_EDITING_COMMAND_PASTE; break;
    case PredefinedAction::kSelectAll: editing = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    case PredefinedAction::kMinimize:
      if (w.window) gtk_window_iconify(w.window);
      return;
    case PredefinedAction::kMaximize:
      // Works as a toggle: choosing it on a maximized window restores the old size.
      if (w.window) gtk_window_is_maximized(w.window) ? gtk_window_unmaximize(w.window) : gtk_window_maximize(w.window);
      return;
    case PredefinedAction::kFullscreen: {
      if (w.window == nullptr) return;
      // A window not yet realized has no GdkWindow. It then counts as not fullscreen, and the
      // request is to enter fullscreen.
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
      bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
      full ? gtk_window_unfullscreen(w.window) : gtk_window_fullscreen(w.window);
      return;
    }
    case PredefinedAction::kCloseWindow:
      if (w.window) gtk_window_close(w.window);
      return;
  }
  if (editing && w.view) webkit_web_view_execute_editing_command(w.view, editing);
}

// Serves both clicks and accelerators, as both raise "activate". A normal item chosen while no
// menu_event callback is set does nothing.
void OnMenuItemActivate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<ItemAction*>(data);
  Guard("menu item", [&] {
    if (a->item.kind == MenuItem::Kind::kPredefined) {
      RunAction(*a);
    } else if (a->core->menu_event) {
      a->core->menu_event(a->core->handle(), a->item.id);
    }
  });
}

// Appends one widget per item to shell and returns that same shell, so the call can be nested. The
// top call passes a menu bar, and the recursive calls pass a fresh menu for each submenu.
GtkWidget* BuildShell(AppCore& core, WindowShared& w, const std::vector<MenuItem>& items, GtkWidget* shell) {
  for (const MenuItem& item : items) {
    GtkWidget* widget = nullptr;
    if (item.kind == MenuItem::Kind::kPredefined && item.action == PredefinedAction::kSeparator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      // key stays 0 when the item has no accelerator or its text can't be parsed; the item is then
      // built without a shortcut.
      guint key = 0;
      GdkModifierType mods = static_cast<GdkModifierType>(0);
      if (!item.accelerator.empty()) gtk_accelerator_parse(item.accelerator.c_str(), &key, &mods);
      if (key != 0 && w.accel_group != nullptr) {
        gtk_widget_add_accelerator(widget, "activate", w.accel_group, key, mods, GTK_ACCEL_VISIBLE);
      }
      if (item.kind == MenuItem::Kind::kSubmenu) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), BuildShell(core, w, item.items, gtk_menu_new()));
      } else {
        // The handler owns its ItemAction, and the lambda deletes it when GLib drops the closure,
        // so destroying the widget also frees the data.
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(OnMenuItemActivate), new ItemAction{&core, &w, item},
            [](gpointer p, GClosure*) { delete static_cast<ItemAction*>(p); }, static_cast<GConnectFlags>(0));
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
  }
  return shell;
}

}  // namespace

// Measures the slot that holds the bar, not the bar itself, so it can be asked before and after a
// swap. A window without a slot counts as 0.
int MenuBarHeight(WindowShared& w) {
  if (w.menu_slot == nullptr) return 0;
  int natural = 0;
  gtk_widget_get_preferred_height(w.menu_slot, nullptr, &natural);
  return natural;
}

// Replaces the window's menu bar with one built from core.app_menu, or just removes it when no
// menu is set. The accelerator group must exist before BuildShell runs, or the items get no
// shortcuts.
void InstallMenuBar(AppCore& core, WindowShared& w) {
  if (w.menu_slot == nullptr) return;
  // Has to be measured before the old bar is destroyed, since both resizes below work from the
  // difference.
  const int before = MenuBarHeight(w);
  // GTK returns a separate list of the children, so destroying them doesn't disturb the walk. Only
  // the list itself is left to free.
  GList* children = gtk_container_get_children(GTK_CONTAINER(w.menu_slot));
  for (GList* c = children; c != nullptr; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
  if (!core.app_menu) {
    if (w.window != nullptr && gtk_widget_get_realized(GTK_WIDGET(w.window)) && before > 0) {
      int width = 0, height = 0;
      gtk_window_get_size(w.window, &width, &height);
      // Gives back the space the bar took: a window 628 high with a 28 high bar becomes 600. The
      // floor of 1 is there because GTK refuses a height of zero or less.
      gtk_window_resize(w.window, width, std::max(1, height - before));
    }
    return;
  }
  // Created once per window and reused by later menus, so replacing the menu doesn't pile up
  // groups on the window.
  if (w.accel_group == nullptr && w.window != nullptr) {
    w.accel_group = gtk_accel_group_new();
    gtk_window_add_accel_group(w.window, w.accel_group);
  }
  GtkWidget* bar = BuildShell(core, w, core.app_menu->items, gtk_menu_bar_new());
  gtk_container_add(GTK_CONTAINER(w.menu_slot), bar);
  // Must come before the second measurement, because GTK counts hidden widgets as having no
  // height.
  gtk_widget_show_all(bar);
  // The window grows by the bar, so the web view keeps its inner size (a
  // window being built takes the bar into its default size instead).
  const int after = MenuBarHeight(w);
  // Swapping one bar for another of equal height leaves the window alone. Going from no bar to one
  // of 28 turns a height of 600 into 628.
  if (w.window != nullptr && gtk_widget_get_realized(GTK_WIDGET(w.window)) && after != before) {
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    gtk_window_resize(w.window, width, std::max(1, height + after - before));
  }
}

}  // namespace internal

// Fails off the main thread before anything is changed, as the rest touches GTK widgets.
Error SetAppMenu(const AppHandle& app, Menu menu) {
  if (!app.IsMainThread()) return NewError("the application menu can only be set on the main thread");
  AppCore& core = *app.core();
  // Stored before the loop, because InstallMenuBar reads the menu from the core and not from an
  // argument.
  core.app_menu = std::make_shared<Menu>(std::move(menu));
  for (const auto& w : core.WindowList()) {
    // Windows marked destroyed can still be in the list; they are skipped so that no bar is built
    // for them.
    if (!w->destroyed.load()) internal::InstallMenuBar(core, *w);
  }
  return {};
}

}  // namespace brindlex::framework
