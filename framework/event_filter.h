// A global filter over mouse button events before GTK dispatches them: pass,
// swallow, or hold a copy to deliver later.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "framework/app_handle.h"

namespace brindlex::framework {

struct PointerEvent {
  enum class Kind { kPress, kRelease };
  Kind kind = Kind::kPress;
  // As pages number them: 0 primary, 1 middle, 2 secondary.
  int button = 0;
  // The X server's timestamp of the event, in milliseconds.
  uint32_t time_ms = 0;
  // 1 for a single press, 2 for the second of a double click, and so on
  // (the desktop's double-click time and distance); a release carries the
  // count of its press.
  int click_count = 1;
  // Position in the window, logical units.
  double x = 0, y = 0;
  // The framework window the event belongs to, if any.
  std::optional<std::string> window_label;
};

namespace internal {
struct HeldEventState;
}

// A withheld event. Deliver() dispatches it as if it had just arrived,
// without asking the filter again; dropping the last copy undelivered
// discards it. Main thread only.
class HeldEvent {
 public:
  explicit HeldEvent(std::shared_ptr<internal::HeldEventState> state) : state_(std::move(state)) {}
  // Delivers once; later calls do nothing.
  void Deliver() const;

 private:
  std::shared_ptr<internal::HeldEventState> state_;
};

class FilteredEvent {
 public:
  FilteredEvent(PointerEvent pointer, void* native) : pointer_(std::move(pointer)), native_(native) {}
  const PointerEvent& pointer() const { return pointer_; }
  // A copy to deliver later; the filter then answers kSwallow for this one.
  HeldEvent Hold() const;

 private:
  PointerEvent pointer_;
  void* native_;  // the GdkEvent being filtered
};

enum class FilterAction { kPass, kSwallow };

using EventFilter = std::function<FilterAction(FilteredEvent&)>;

// Installs the filter for button presses and releases of every window; runs on
// the main thread. Other events pass untouched. Main thread only; at most one
// filter.
Error SetEventFilter(const AppHandle& app, EventFilter filter);

}  // namespace brindlex::framework
