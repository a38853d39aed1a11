/*
 * Puts a filter in front of GTK's handling of mouse button events. SetEventFilter makes OnGdkEvent
 * the GDK event handler, which describes a press or release to the filter as a PointerEvent and
 * passes the event on to GTK unless it is swallowed. FilteredEvent::Hold keeps a copy in a shared
 * HeldEventState, and HeldEvent::Deliver later hands that copy straight to GTK. The globals have
 * no lock, so all of this must stay on the main thread.
 */
#include "framework/event_filter.h"

#include <cmath>

#include "framework/internal/app_core.h"

namespace brindlex::framework {

namespace internal {

struct HeldEventState {
  GdkEvent* event = nullptr;
  // Frees a copy that was never delivered; Deliver empties the pointer first.
  ~HeldEventState() {
    if (event) gdk_event_free(event);
  }
};

namespace {

AppCore* g_filter_core = nullptr;       // main thread only
const GdkEvent* g_redelivering = nullptr;  // the event Deliver() is dispatching

// The last press, for click counts; main thread only.
struct LastPress {
  guint button = 0;
  guint32 time = 0;
  double x_root = 0, y_root = 0;
  int count = 0;
} g_last_press;

int ClickCount(const GdkEventButton& e) {
  // A release takes the count of the last press if the button is the same, otherwise 1.
  if (e.type != GDK_BUTTON_PRESS) return e.button == g_last_press.button && g_last_press.count > 0 ? g_last_press.count : 1;
  gint double_click_ms = 400, distance = 5;
  g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &double_click_ms, "gtk-double-click-distance",
               &distance, nullptr);
  // Each press is measured against the one before it: with 400 ms, presses on one spot at 1000,
  // 1300 and 1600 count 1, 2 and 3, and one at 2100 starts again at 1. The unsigned difference
  // stays right when the timestamp wraps.
  const bool repeat = g_last_press.count > 0 && e.button == g_last_press.button &&
                      e.time - g_last_press.time <= static_cast<guint32>(double_click_ms) &&
                      std::abs(e.x_root - g_last_press.x_root) <= distance &&
                      std::abs(e.y_root - g_last_press.y_root) <= distance;
  g_last_press = {e.button, e.time, e.x_root, e.y_root, repeat ? g_last_press.count + 1 : 1};
  return g_last_press.count;
}

std::optional<std::string> LabelOf(AppCore& core, GdkWindow* gdk) {
  if (gdk == nullptr) return std::nullopt;
  GdkWindow* top = gdk_window_get_toplevel(gdk);
  for (const auto& w : core.WindowList()) {
    if (w->window && gtk_widget_get_window(GTK_WIDGET(w->window)) == top) return w->label;
  }
  return std::nullopt;
}

void OnGdkEvent(GdkEvent* event, gpointer) {
  // Stays true if the filter throws, so the event still reaches GTK.
  bool pass = true;
  GdkEventType type = event->type;
  if (g_filter_core != nullptr && event != g_redelivering &&
      (type == GDK_BUTTON_PRESS || type == GDK_BUTTON_RELEASE) && g_filter_core->event_filter) {
    Guard("event filter", [&] {
      PointerEvent pointer;
      pointer.kind = type == GDK_BUTTON_PRESS ? PointerEvent::Kind::kPress : PointerEvent::Kind::kRelease;
      guint button = event->button.button;
      // GDK buttons 1, 2 and 3 become 0, 1 and 2, and button 8 becomes 7.
      pointer.button = button == 1 ? 0 : button == 2 ? 1 : button == 3 ? 2 : static_cast<int>(button) - 1;
      pointer.time_ms = event->button.time;
      // Counted before the filter is asked, so a swallowed press still adds to the click count.
      pointer.click_count = ClickCount(event->button);
      pointer.x = event->button.x;
      pointer.y = event->button.y;
      pointer.window_label = LabelOf(*g_filter_core, event->button.window);
      FilteredEvent filtered(std::move(pointer), event);
      pass = g_filter_core->event_filter(filtered) == FilterAction::kPass;
    });
  }
  if (pass) gtk_main_do_event(event);
}

}  // namespace

}  // namespace internal

void HeldEvent::Deliver() const {
  GdkEvent* event = state_->event;
  if (event == nullptr) return;
  // Emptied before the dispatch, so a Deliver from inside it does nothing and the destructor does
  // not free the event again.
  state_->event = nullptr;
  const GdkEvent* outer = internal::g_redelivering;
  internal::g_redelivering = event;
  gtk_main_do_event(event);
  internal::g_redelivering = outer;
  gdk_event_free(event);
}

HeldEvent FilteredEvent::Hold() const {
  auto state = std::make_shared<internal::HeldEventState>();
  state->event = gdk_event_copy(static_cast<GdkEvent*>(native_));
  return HeldEvent(std::move(state));
}

Error SetEventFilter(const AppHandle& app, EventFilter filter) {
  if (!app.IsMainThread()) return NewError("the event filter can only be set on the main thread");
  internal::AppCore& core = *app.core();
  if (core.event_filter) return NewError("an event filter is already installed");
  core.event_filter = std::move(filter);
  internal::g_filter_core = &core;
  // This replaces GTK's own handler, so OnGdkEvent has to forward all other events too.
  gdk_event_handler_set(internal::OnGdkEvent, nullptr, nullptr);
  return {};
}

}  // namespace brindlex::framework
