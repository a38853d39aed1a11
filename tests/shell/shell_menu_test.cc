// The application menu end to end, inside a private desktop session on a
// scripted core: the program's Chinese items render with real glyphs, the
// reset item gives a fullscreen window back its default size in the middle
// of the screen, the update item brings a hidden window back, and the quit
// item starts the ordered shutdown. Items are chosen with xdotool at the
// places GTK gives them on the screen.
#include <gtk/gtk.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/window.h"
#include "shell/app_menu.h"
#include "shell/lifecycle.h"
#include "shell/startup.h"
#include "shell/window_state.h"
#include "shell/window_state_file.h"
#include "tests/shell/app_session.h"

namespace brindlex::shell {
namespace {

// A menu item as GTK shows it.
struct ShownItem {
  bool mapped = false;
  int x = 0, y = 0;        // the item's centre on the screen
  int unknown_glyphs = -1;  // glyphs of its label that no font has
};

void FindItem(GtkWidget* widget, const std::string& label, std::optional<ShownItem>& found) {
  if (found && found->mapped) return;
  if (GTK_IS_MENU_ITEM(widget)) {
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    if (text != nullptr && label == text && child != nullptr && GTK_IS_LABEL(child)) {
      ShownItem item;
      item.mapped = gtk_widget_get_mapped(widget);
      item.unknown_glyphs = pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(GTK_LABEL(child)));
      GtkAllocation a;
      gtk_widget_get_allocation(widget, &a);
      int ox = 0, oy = 0;
      if (GdkWindow* window = gtk_widget_get_window(widget)) gdk_window_get_origin(window, &ox, &oy);
      item.x = ox + a.x + a.width / 2;
      item.y = oy + a.y + a.height / 2;
      found = item;
    }
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) FindItem(submenu, label, found);
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c != nullptr; c = c->next) FindItem(GTK_WIDGET(c->data), label, found);
    g_list_free(children);
  }
}

// Looks the item up on the main thread; none when GTK has no such item.
std::optional<ShownItem> Item(const framework::AppHandle& app, const std::string& label) {
  auto promise = std::make_shared<std::promise<std::optional<ShownItem>>>();
  std::future<std::optional<ShownItem>> answer = promise->get_future();
  app.RunOnMain([promise, label] {
    std::optional<ShownItem> found;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t != nullptr; t = t->next) FindItem(GTK_WIDGET(t->data), label, found);
    g_list_free(tops);
    promise->set_value(found);
  });
  if (answer.wait_for(5s) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// Clicks the item once it is on the screen (waits at most 15 s).
bool Choose(const framework::AppHandle& app, const std::string& label) {
  for (int i = 0; i < 750; ++i) {
    std::optional<ShownItem> item = Item(app, label);
    if (item && item->mapped) {
      std::string cmd = "xdotool mousemove " + std::to_string(item->x) + " " + std::to_string(item->y) + " click 1";
      return std::system(cmd.c_str()) == 0;
    }
    std::this_thread::sleep_for(20ms);
  }
  Note("no item " + label + " on the screen");
  return false;
}

TEST(ShellMenu, TheProgramsItemsRenderWithRealGlyphs) {
  auto check = [](const std::string& err) {
    return err.find("test: glyphs missing: 0 0 0") != std::string::npos &&
           err.find("test: screenshot taken") != std::string::npos;
  };
  EXPECT_EXIT(RunWithPage([](const framework::AppHandle& app) {
                if (!Choose(app, "Brindlex Desktop")) return app.Exit(1);
                std::string counts;
                for (const char* label : {"检查更新…", "退出 Brindlex Desktop", "重置窗口位置"}) {
                  std::optional<ShownItem> item = Item(app, label);
                  counts += " " + std::to_string(item ? item->unknown_glyphs : -1);
                }
                Note("glyphs missing:" + counts);
                std::this_thread::sleep_for(300ms);  // the submenu paints
                std::string shot = std::string("import -window root ") + BRINDLEX_MENU_SCREENSHOT_PATH;
                if (std::system(shot.c_str()) == 0) Note("screenshot taken");
                (void)std::system("xdotool key Escape");
                app.Exit(0);
              }),
              testing::ExitedWithCode(0), testing::Truly(check));
}

// Set once the reset has written its record (in the application's child).
std::atomic<bool>& ResetRecorded() {
  static std::atomic<bool> recorded{false};
  return recorded;
}

TEST(ShellMenu, ResetGivesAFullscreenWindowItsDefaultSizeInTheMiddle) {
  auto check = [](const std::string& err) {
    // The file holds the default size in normal mode where the settled
    // window was recorded.
    std::string at;
    RE2::PartialMatch(err, R"(test: recorded at (-?\d+,-?\d+) scale)", &at);
    return err.find("test: fullscreen") != std::string::npos && !at.empty() &&
           err.find("test: normal 1200x800 centred") != std::string::npos &&
           err.find("test: state file: normal 1200x800 at " + at + "\n") != std::string::npos &&
           ExitEmergencies(err) == 0;
  };
  // The real steps, watched.
  StartupHooks hooks;
  hooks.adjust_lifecycle_steps = [](LifecycleSteps& steps) {
    steps.suppress_window_capture = [suppress = steps.suppress_window_capture](std::chrono::milliseconds ms) {
      Note("captures suppressed for " + std::to_string(ms.count()) + " ms");
      suppress(ms);
    };
    steps.reset_window_state = [reset = steps.reset_window_state](std::optional<std::pair<int32_t, int32_t>> position,
                                                                  double scale) {
      Note("recorded at " + (position ? std::to_string(position->first) + "," + std::to_string(position->second)
                                      : std::string("none")) +
           " scale " + std::to_string(scale));
      reset(position, scale);
      ResetRecorded() = true;
    };
  };
  EXPECT_EXIT(RunWithPage(
                  [](const framework::AppHandle& app) {
                    framework::Window window = *app.GetWindow("main");
                    (void)window.SetFullscreen(true);
                    for (int i = 0; i < 250 && !window.Snapshot().fullscreen; ++i) std::this_thread::sleep_for(20ms);
                    if (window.Snapshot().fullscreen) Note("fullscreen");
                    if (!Choose(app, "窗口") || !Choose(app, "重置窗口位置")) return app.Exit(1);
                    // The record is written once the window has settled.
                    if (!AwaitVisible(app, true)) return app.Exit(1);
                    for (int i = 0; i < 500; ++i) {
                      framework::WindowSnapshot s = window.Snapshot();
                      const int left = (1440 - s.outer_width) / 2, top = (900 - s.outer_height) / 2;
                      if (!s.fullscreen && s.inner_width == 1200 && s.inner_height == 800 &&
                          std::abs(s.outer_x - left) <= 2 && std::abs(s.outer_y - top) <= 2) {
                        Note("normal 1200x800 centred");
                        break;
                      }
                      if (i == 499) {
                        Note("window at " + std::to_string(s.outer_x) + "," + std::to_string(s.outer_y) + " outer " +
                             std::to_string(s.outer_width) + "x" + std::to_string(s.outer_height) + " inner " +
                             std::to_string(s.inner_width) + "x" + std::to_string(s.inner_height));
                      }
                      std::this_thread::sleep_for(20ms);
                    }
                    // The reset records the window once it has seen it settle,
                    // which a busy host can put off: until it has (at most
                    // 10 s).
                    for (int i = 0; i < 500 && !ResetRecorded().load(); ++i) std::this_thread::sleep_for(20ms);
                    std::optional<std::string> file =
                        window_state_path(std::string(std::getenv("HOME")) + "/shell-test/desktop.toml");
                    std::optional<WindowStateRecord> saved = file ? load_window_state(*file) : std::nullopt;
                    if (saved) {
                      Note("state file: " + std::string(window_mode_name(saved->mode)) + " " +
                           std::to_string(static_cast<int>(saved->width)) + "x" +
                           std::to_string(static_cast<int>(saved->height)) + " at " +
                           std::to_string(saved->x.value_or(-1)) + "," + std::to_string(saved->y.value_or(-1)));
                    }
                    app.Exit(0);
                  },
                  "", hooks),
              testing::ExitedWithCode(0), testing::Truly(check));
}

// The update item on a hidden window: the window comes back before the event.
TEST(ShellMenu, TheUpdateItemBringsAHiddenWindowBackFirst) {
  constexpr const char* kListen = R"JS((async () => {
    const ipc = window.__BRINDLEX_IPC__;
    await ipc.listen('desktop-update-menu-triggered', (e) =>
      ipc.invoke('exit_test_note', { text: 'update event ' + JSON.stringify(e.payload) }));
    await ipc.invoke('exit_test_note', { text: 'listening' });
  })();)JS";
  auto check = [](const std::string& err) {
    const size_t restored = err.find(R"("text":"window_restored")");
    const size_t event = err.find(R"(test: page: update event {"source":"menu"})");
    return err.find("test: hidden") != std::string::npos && restored < event && event != std::string::npos;
  };
  EXPECT_EXIT(RunWithPage(
                  [](const framework::AppHandle& app) {
                    if (!AwaitPageNote("listening")) return app.Exit(1);
                    if (std::system("wmctrl -c 'Brindlex Desktop'") != 0 || !AwaitVisible(app, false)) {
                      return app.Exit(1);
                    }
                    Note("hidden");
                    app.RunOnMain([app] { handle_menu_event(app, kCheckForUpdatesItem); });
                    AwaitPageNote(R"(update event {"source":"menu"})");
                    app.Exit(0);
                  },
                  kListen),
              testing::ExitedWithCode(0), testing::Truly(check));
}

TEST(ShellMenu, TheQuitItemStartsTheOrderedShutdown) {
  auto check = [](const std::string& err) {
    return Count(err, R"("text":"quit_requested")") == 1 && Count(err, R"("operation":"shutdown")") == 1 &&
           ExitEmergencies(err) == 0;
  };
  EXPECT_EXIT(RunWithPage([](const framework::AppHandle& app) {
                if (!Choose(app, "Brindlex Desktop") || !Choose(app, "退出 Brindlex Desktop")) app.Exit(1);
              }),
              testing::ExitedWithCode(0), testing::Truly(check));
}

}  // namespace
}  // namespace brindlex::shell

int main(int argc, char** argv) {
  return brindlex::shell::RunTestsInDesktopSession(argc, argv, BRINDLEX_XVFB_SCRIPT);
}
