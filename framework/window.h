// Windows, each holding one web view on the application's pages.
//
// GTK is touched only on the main thread. A Window is a copyable handle that
// any thread may use: commands are queued to the main thread and reads come
// from a snapshot the main thread refreshes on every configure and
// window-state event, so no call waits for the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "framework/app_handle.h"

namespace brindlex::framework {

namespace internal {
struct WindowShared;
}

// A window's state as last seen by the main thread. Sizes and positions are
// physical pixels.
struct WindowSnapshot {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  bool decorated = true;
  double scale_factor = 1.0;
  int inner_width = 0;
  int inner_height = 0;
  int outer_x = 0;
  int outer_y = 0;
  int outer_width = 0;
  int outer_height = 0;
  std::string title;
};

class Window {
 public:
  explicit Window(std::shared_ptr<internal::WindowShared> shared) : shared_(std::move(shared)) {}

  const std::string& label() const;
  // The web view's label (the window's own: one web view per window).
  const std::string& webview_label() const { return label(); }
  WindowSnapshot Snapshot() const;
  // Whether the window has been destroyed.
  bool destroyed() const;
  // The application the window belongs to.
  AppHandle app() const;

  // Commands, queued to the main thread. They fail only when the window is
  // already gone; what happens afterwards is seen through window events.
  Error Show() const;
  Error Hide() const;
  Error Minimize() const;
  Error Unminimize() const;
  Error Maximize() const;
  Error Unmaximize() const;
  Error ToggleMaximize() const;
  Error SetFullscreen(bool fullscreen) const;
  Error Focus() const;
  Error Center() const;
  // Outer position in physical pixels.
  Error SetPosition(int x, int y) const;
  // Inner size in logical units.
  Error SetInnerSize(double width, double height) const;
  // A close request: raises CloseRequested, which a handler may prevent;
  // never a destroy.
  Error Close() const;
  // Starts a window-manager move from the last button press in the web view.
  Error StartDragging() const;
  // Sets or clears the urgency hint.
  Error RequestUserAttention(bool urgent) const;
  // Evaluates script in the page's top frame; the result is dropped.
  Error EvaluateScript(std::string script) const;

  const std::shared_ptr<internal::WindowShared>& shared() const { return shared_; }

 private:
  Error Queue(std::function<void(internal::WindowShared&)> action) const;
  std::shared_ptr<internal::WindowShared> shared_;
};

// A window event, delivered on the main thread to the window-event handler.
struct WindowEvent {
  enum class Kind { kCloseRequested, kDestroyed, kFocused, kMoved, kResized };
  explicit WindowEvent(Kind k) : kind(k) {}
  Kind kind;
  bool focused = false;          // kFocused
  int x = 0, y = 0;              // kMoved: outer position, physical pixels
  int width = 0, height = 0;     // kResized: inner size, physical pixels

  // CloseRequested only: keeps the window open.
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

// A page load of a web view, delivered on the main thread to the page-load hook.
struct PageLoadEvent {
  enum class Kind { kStarted, kFinished };
  Kind kind;
  std::string url;
};

// A monitor in the system's order; rectangles in physical pixels.
struct Monitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  double scale_factor = 1.0;
  bool primary = false;
};

// Monitors in system order; main thread only (fails elsewhere).
Result<std::vector<Monitor>> Monitors(const AppHandle& app);

// Creates a window on the main thread (Build fails on any other thread).
class WindowBuilder {
 public:
  // url is resolved against the asset scheme ("index.html" opens
  // <scheme>://localhost/index.html).
  WindowBuilder(AppHandle app, std::string label, std::string url);

  WindowBuilder& Title(std::string title);
  // Logical units.
  WindowBuilder& InnerSize(double width, double height);
  WindowBuilder& MinInnerSize(double width, double height);
  // Undecorated windows keep resize edges: client-side decorations with an
  // empty title bar.
  WindowBuilder& Decorations(bool decorations);
  WindowBuilder& Visible(bool visible);
  // Runs at document start in the top frame on every load, after the
  // framework's own page-command script.
  WindowBuilder& InitializationScript(std::string script);

  Result<Window> Build();

 private:
  AppHandle app_;
  std::string label_;
  std::string url_;
  std::string title_;
  double width_ = 800, height_ = 600;
  std::optional<std::pair<double, double>> min_size_;
  bool decorations_ = true;
  bool visible_ = true;
  std::string init_script_;
};

}  // namespace brindlex::framework
