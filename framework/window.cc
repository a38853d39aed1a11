#include "framework/window.h"

#include <cmath>

#include "framework/internal/app_core.h"

namespace brindlex::framework {

using internal::AppCore;
using internal::Guard;
using internal::WindowShared;

namespace {

// Readings of a moving frame before SetPosition gives up on the border and
// places the frame itself (a window manager places a new window once).
constexpr int kBorderReadAttempts = 4;

// Refreshes the snapshot from GTK; main thread.
void RefreshSnapshot(WindowShared& w) {
  if (w.window == nullptr) return;
  GtkWidget* widget = GTK_WIDGET(w.window);
  WindowSnapshot s;
  s.visible = gtk_widget_get_visible(widget);
  s.decorated = gtk_window_get_decorated(w.window) && gtk_window_get_titlebar(w.window) == nullptr;
  int scale = gtk_widget_get_scale_factor(widget);
  s.scale_factor = scale;
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk != nullptr) {
    GdkWindowState state = gdk_window_get_state(gdk);
    s.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    s.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    s.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    s.focused = (state & GDK_WINDOW_STATE_FOCUSED) != 0 || gtk_window_is_active(w.window);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    s.outer_x = frame.x * scale;
    s.outer_y = frame.y * scale;
    s.outer_width = frame.width * scale;
    s.outer_height = frame.height * scale;
  }
  GtkWidget* content = w.view ? GTK_WIDGET(w.view) : widget;
  GtkAllocation alloc;
  gtk_widget_get_allocation(content, &alloc);
  int width = 0, height = 0;
  gtk_window_get_size(w.window, &width, &height);
  // The web view's allocation is the inner area once it is mapped; before
  // that, the window's requested size is the best answer.
  if (gtk_widget_get_mapped(content) && alloc.width > 1) {
    width = alloc.width;
    height = alloc.height;
  }
  s.inner_width = width * scale;
  s.inner_height = height * scale;
  const char* title = gtk_window_get_title(w.window);
  s.title = title ? title : "";
  std::lock_guard lock(w.mu);
  w.snapshot = std::move(s);
}

void SendWindowEvent(WindowShared& w, WindowEvent& event) {
  AppCore& core = *w.core;
  if (!core.window_event) return;
  std::shared_ptr<WindowShared> self = w.self.lock();
  if (!self) return;
  Guard("window-event handler", [&] { core.window_event(Window(self), event); });
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowShared*>(data);
  WindowEvent event{WindowEvent::Kind::kCloseRequested};
  SendWindowEvent(*w, event);
  // Returning TRUE keeps the window; when the request goes through, the
  // window is destroyed by the default handler.
  return event.prevented() ? TRUE : FALSE;
}

void OnDestroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowShared*>(data);
  Guard("window destroy", [&] {
    WindowEvent event{WindowEvent::Kind::kDestroyed};
    SendWindowEvent(*w, event);
    w->destroyed.store(true);
    AppCore& core = *w->core;
    bool last = false;
    std::shared_ptr<WindowShared> keep;
    {
      std::lock_guard lock(core.windows_mu);
      auto it = core.windows.find(w->label);
      if (it != core.windows.end() && it->second.get() == w) {
        keep = it->second;
        core.windows.erase(it);
      }
      last = core.windows.empty();
    }
    w->window = nullptr;
    w->view = nullptr;
    w->menu_slot = nullptr;
    if (w->accel_group != nullptr) g_object_unref(w->accel_group);
    w->accel_group = nullptr;
    w->listeners.clear();
    internal::QueueActivationCheck(core);
    if (last) internal::RequestExit(core, std::nullopt);
  });
}

gboolean OnFocus(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* w = static_cast<WindowShared*>(data);
  Guard("window focus", [&] {
    RefreshSnapshot(*w);
    WindowEvent ev{WindowEvent::Kind::kFocused};
    ev.focused = event->type == GDK_FOCUS_CHANGE && event->focus_change.in;
    SendWindowEvent(*w, ev);
    internal::QueueActivationCheck(*w->core);
  });
  return FALSE;
}

// Reads the window and reports what changed since the last report: a move
// when the outer position differs, a resize when the inner size differs or
// when size_allocated says the web view has just been laid out after a change
// of mode. Main thread.
void ReportChanges(WindowShared& w, bool size_allocated) {
  RefreshSnapshot(w);
  if (!w.reporting) return;
  WindowSnapshot now;
  {
    std::lock_guard lock(w.mu);
    now = w.snapshot;
  }
  if (now.outer_x != w.reported_x || now.outer_y != w.reported_y) {
    w.reported_x = now.outer_x;
    w.reported_y = now.outer_y;
    WindowEvent ev{WindowEvent::Kind::kMoved};
    ev.x = now.outer_x;
    ev.y = now.outer_y;
    SendWindowEvent(w, ev);
  }
  const bool mode_resize = size_allocated && w.mode_resize_pending;
  if (size_allocated) w.mode_resize_pending = false;
  if (mode_resize || now.inner_width != w.reported_width || now.inner_height != w.reported_height) {
    w.reported_width = now.inner_width;
    w.reported_height = now.inner_height;
    WindowEvent ev{WindowEvent::Kind::kResized};
    ev.width = now.inner_width;
    ev.height = now.inner_height;
    SendWindowEvent(w, ev);
  }
}

// The configure event carries the window's new frame, but GTK lays the web
// view out to the new size only afterwards: here the allocation still holds
// the old size, so a resize is reported by the allocation (OnViewAllocate)
// and only moves are news here.
gboolean OnConfigure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowShared*>(data);
  Guard("window configure", [&] { ReportChanges(*w, false); });
  return FALSE;
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<WindowShared*>(data);
  Guard("window state", [&] {
    // Entering or leaving maximized or fullscreen is reported as a resize,
    // seen with the new state. The window manager may announce the state
    // before or after it configures the new size, and in either order the web
    // view still has its old allocation here: a size read now is the size of
    // the mode being left (un-maximising would report the maximised size as
    // the normal one). The resize is reported from the next layout, which the
    // queued resize makes happen even when the size stays the same.
    constexpr int kSizeStates = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
      if ((event->changed_mask & kSizeStates) != 0) {
      w->mode_resize_pending = true;
      if (w->view != nullptr) gtk_widget_queue_resize(GTK_WIDGET(w->view));
    }
    ReportChanges(*w, false);
  });
  return FALSE;
}

void OnMapChanged(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowShared*>(data);
  Guard("window map", [&] { RefreshSnapshot(*w); });
}

void OnViewAllocate(GtkWidget*, GdkRectangle*, gpointer data) {
  auto* w = static_cast<WindowShared*>(data);
  Guard("web view allocate", [&] { ReportChanges(*w, true); });
}

gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<WindowShared*>(data);
  w->last_press.valid = true;
  w->last_press.button = event->button;
  w->last_press.x_root = static_cast<gint>(event->x_root);
  w->last_press.y_root = static_cast<gint>(event->y_root);
  w->last_press.time = event->time;
  return FALSE;
}

void DropShared(gpointer data) { delete static_cast<std::shared_ptr<WindowShared>*>(data); }

Error Gone(const std::string& label) { return NewError("window \"" + label + "\" is gone"); }

}  // namespace

// ---- Window ----

const std::string& Window::label() const { return shared_->label; }

WindowSnapshot Window::Snapshot() const {
  std::lock_guard lock(shared_->mu);
  return shared_->snapshot;
}

bool Window::destroyed() const { return shared_->destroyed.load(); }

AppHandle Window::app() const { return shared_->core->handle(); }

Error Window::Queue(std::function<void(WindowShared&)> action) const {
  if (shared_->destroyed.load()) return Gone(shared_->label);
  std::shared_ptr<WindowShared> w = shared_;
  w->core->main_queue->Post([w, action = std::move(action)] {
    if (w->destroyed.load() || w->window == nullptr) return;
    action(*w);
  });
  return {};
}

Error Window::Show() const {
  return Queue([](WindowShared& w) {
    gtk_widget_show(GTK_WIDGET(w.window));
    RefreshSnapshot(w);
  });
}
Error Window::Hide() const {
  return Queue([](WindowShared& w) {
    gtk_widget_hide(GTK_WIDGET(w.window));
    RefreshSnapshot(w);
  });
}
Error Window::Minimize() const {
  return Queue([](WindowShared& w) { gtk_window_iconify(w.window); });
}
Error Window::Unminimize() const {
  return Queue([](WindowShared& w) { gtk_window_deiconify(w.window); });
}
Error Window::Maximize() const {
  return Queue([](WindowShared& w) { gtk_window_maximize(w.window); });
}
Error Window::Unmaximize() const {
  return Queue([](WindowShared& w) { gtk_window_unmaximize(w.window); });
}
Error Window::ToggleMaximize() const {
  return Queue([](WindowShared& w) {
    if (gtk_window_is_maximized(w.window)) {
      gtk_window_unmaximize(w.window);
    } else {
      gtk_window_maximize(w.window);
    }
  });
}
Error Window::SetFullscreen(bool fullscreen) const {
  return Queue([fullscreen](WindowShared& w) {
    if (fullscreen) {
      gtk_window_fullscreen(w.window);
    } else {
      gtk_window_unfullscreen(w.window);
    }
  });
}
Error Window::Focus() const {
  return Queue([](WindowShared& w) { gtk_window_present(w.window); });
}
Error Window::Center() const {
  return Queue([](WindowShared& w) {
    GtkWidget* widget = GTK_WIDGET(w.window);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    gtk_window_move(w.window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  });
}
Error Window::SetPosition(int x, int y) const {
  return Queue([x, y](WindowShared& w) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    // gtk_window_move places the visible frame; client-side decorations
    // add invisible borders around it that the outer position includes.
    // Both readings ask the X server where the frame is, and a window
    // manager that places a window just shown can move it between them:
    // the difference is a border only when the frame stood still meanwhile.
    int border_x = 0, border_y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window)); gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(w.window))) {
      for (int attempt = 0; attempt < kBorderReadAttempts; ++attempt) {
        GdkRectangle frame, after;
        gdk_window_get_frame_extents(gdk, &frame);
        int visible_x = 0, visible_y = 0;
        gtk_window_get_position(w.window, &visible_x, &visible_y);
        gdk_window_get_frame_extents(gdk, &after);
        if (after.x != frame.x || after.y != frame.y) continue;
        border_x = visible_x - frame.x;
        border_y = visible_y - frame.y;
        break;
      }
    }
    gtk_window_move(w.window, x / scale + border_x, y / scale + border_y);
  });
}
Error Window::SetInnerSize(double width, double height) const {
  return Queue([width, height](WindowShared& w) {
    // The inner size is the web view's; the menu bar comes on top.
    gtk_window_resize(w.window, static_cast<int>(std::lround(width)),
                      static_cast<int>(std::lround(height)) + internal::MenuBarHeight(w));
  });
}
Error Window::Close() const {
  return Queue([](WindowShared& w) { gtk_window_close(w.window); });
}
Error Window::StartDragging() const {
  return Queue([](WindowShared& w) {
    if (!w.last_press.valid) return;
    gtk_window_begin_move_drag(w.window, static_cast<gint>(w.last_press.button), w.last_press.x_root,
                               w.last_press.y_root, w.last_press.time);
  });
}
Error Window::RequestUserAttention(bool urgent) const {
  return Queue([urgent](WindowShared& w) { gtk_window_set_urgency_hint(w.window, urgent); });
}
Error Window::EvaluateScript(std::string script) const {
  return Queue([script = std::move(script)](WindowShared& w) { internal::EvaluateInPage(w, script); });
}

// ---- Monitors ----

Result<std::vector<Monitor>> Monitors(const AppHandle& app) {
  if (!app.IsMainThread()) return Fail(NewError("monitors can only be read on the main thread"));
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return Fail(NewError("no display"));
  std::vector<Monitor> out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    int scale = gdk_monitor_get_scale_factor(m);
    GdkRectangle geo, work;
    gdk_monitor_get_geometry(m, &geo);
    gdk_monitor_get_workarea(m, &work);
    Monitor mon;
    const char* model = gdk_monitor_get_model(m);
    mon.name = model ? model : "";
    mon.x = geo.x * scale;
    mon.y = geo.y * scale;
    mon.width = geo.width * scale;
    mon.height = geo.height * scale;
    mon.work_x = work.x * scale;
    mon.work_y = work.y * scale;
    mon.work_width = work.width * scale;
    mon.work_height = work.height * scale;
    mon.scale_factor = scale;
    mon.primary = m == primary;
    out.push_back(std::move(mon));
  }
  return out;
}

// ---- WindowBuilder ----

WindowBuilder::WindowBuilder(AppHandle app, std::string label, std::string url)
    : app_(std::move(app)), label_(std::move(label)), url_(std::move(url)) {}

WindowBuilder& WindowBuilder::Title(std::string title) {
  title_ = std::move(title);
  return *this;
}
WindowBuilder& WindowBuilder::InnerSize(double width, double height) {
  width_ = width;
  height_ = height;
  return *this;
}
WindowBuilder& WindowBuilder::MinInnerSize(double width, double height) {
  min_size_ = {width, height};
  return *this;
}
WindowBuilder& WindowBuilder::Decorations(bool decorations) {
  decorations_ = decorations;
  return *this;
}
WindowBuilder& WindowBuilder::Visible(bool visible) {
  visible_ = visible;
  return *this;
}
WindowBuilder& WindowBuilder::InitializationScript(std::string script) {
  init_script_ = std::move(script);
  return *this;
}

Result<Window> WindowBuilder::Build() {
  AppCore& core = *app_.core();
  if (!app_.IsMainThread()) return Fail(NewError("windows can only be created on the main thread"));
  if (label_.empty()) return Fail(NewError("a window label must not be empty"));
  for (char c : label_) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return Fail(NewError("invalid window label \"" + label_ + "\""));
  }
  if (width_ <= 0 || height_ <= 0) return Fail(NewError("a window's inner size must be positive"));

  auto w = std::make_shared<WindowShared>();
  w->core = &core;
  w->self = w;
  w->label = label_;
  {
    std::lock_guard lock(core.windows_mu);
    if (core.windows.count(label_) != 0) {
      return Fail(NewError("a window with the label \"" + label_ + "\" already exists"));
    }
    core.windows[label_] = w;
  }

  std::string url = url_;
  if (url.find("://") == std::string::npos) {
    std::string path = url;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    url = core.context.scheme + "://localhost/" + path;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(window);
  gtk_window_set_title(w->window, title_.c_str());
  gtk_window_set_default_size(w->window, static_cast<int>(std::lround(width_)),
                              static_cast<int>(std::lround(height_)));
  if (!decorations_) {
    // An empty custom title bar turns on client-side decorations, which keep
    // the resize edges that an undecorated X11 window would lose.
    // The theme gives title bars a height and a background; this one has
    // neither, so the page reaches the window's top edge.
    GtkWidget* empty = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css, "* { min-height: 0; padding: 0; margin: 0; border: none; background: none; box-shadow: none; }", -1,
        nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(empty), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_widget_show(empty);
    gtk_window_set_titlebar(w->window, empty);
  }

  w->view = internal::CreateWebView(core, *w, init_script_);
  GtkWidget* view = GTK_WIDGET(w->view);
  if (min_size_) {
    gtk_widget_set_size_request(view, static_cast<int>(std::lround(min_size_->first)),
                                static_cast<int>(std::lround(min_size_->second)));
  }
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  w->menu_slot = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), w->menu_slot, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);
  internal::InstallMenuBar(core, *w);

  // The widgets keep the shared record alive for as long as they can emit
  // signals; the callbacks get the record itself as user data.
  for (GtkWidget* owner : {window, view}) {
    g_object_set_data_full(G_OBJECT(owner), "brindlex-window", new std::shared_ptr<WindowShared>(w), DropShared);
  }
  auto plain = [&](GtkWidget* target, const char* signal, GCallback cb) {
    g_signal_connect(target, signal, cb, w.get());
  };
  plain(window, "delete-event", G_CALLBACK(OnDelete));
  plain(window, "destroy", G_CALLBACK(OnDestroy));
  plain(window, "focus-in-event", G_CALLBACK(OnFocus));
  plain(window, "focus-out-event", G_CALLBACK(OnFocus));
  plain(window, "configure-event", G_CALLBACK(OnConfigure));
  plain(window, "window-state-event", G_CALLBACK(OnWindowState));
  plain(window, "map", G_CALLBACK(OnMapChanged));
  plain(window, "unmap", G_CALLBACK(OnMapChanged));
  plain(view, "size-allocate", G_CALLBACK(OnViewAllocate));
  plain(view, "button-press-event", G_CALLBACK(OnButtonPress));

  gtk_widget_show(view);
  gtk_widget_show(w->menu_slot);
  gtk_widget_show(column);
  // The inner size is the web view's; a menu bar comes on top of it.
  gtk_window_set_default_size(w->window, static_cast<int>(std::lround(width_)),
                              static_cast<int>(std::lround(height_)) + internal::MenuBarHeight(*w));
  if (visible_) gtk_widget_show(window);
  RefreshSnapshot(*w);
  {
    // The first report is of a change from the size the window was built with.
    std::lock_guard lock(w->mu);
    w->reported_x = w->snapshot.outer_x;
    w->reported_y = w->snapshot.outer_y;
    w->reported_width = w->snapshot.inner_width;
    w->reported_height = w->snapshot.inner_height;
  }
  w->reporting = true;
  webkit_web_view_load_uri(w->view, url.c_str());
  return Window(w);
}

}  // namespace brindlex::framework
