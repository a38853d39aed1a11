// The pointer pacer between the window system and the main window's web view:
// left and right releases that follow their press too closely are withheld
// (PacerState) and delivered again later, and with the interaction flight
// recorder on every press and release is sent to the page as
// "brindlex://native-mouse-event" from the thread "desktop-flight-mouse".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.h"
#include "framework/window.h"

namespace brindlex::shell {

// What the pacer reads of the application's lifecycle, at every event.
struct PacerLifecycle {
  // The application runs (no shutdown has begun): otherwise withheld
  // releases are dropped and nothing is recorded.
  std::function<bool()> running;
  // The interaction flight recorder is on now.
  std::function<bool()> flight_recorder;
};

// One press or release as the page receives it.
struct NativeMouseRecord {
  bool press = true;
  uint64_t ts_ms = 0;
  int64_t click_count = 0;
  int16_t subtype = 0;
  bool main_window = false;
  bool paced = false;
  uint8_t button = 0;
  // "ack", "timeout" or "flush" for a withheld release delivered again.
  std::optional<std::string> release;
};

// {"kind":"down"|"up","ts_ms":…,"click_count":…,"subtype":…,"main_window":…,
//  "paced":…,"button":…[,"release":…]}
std::string native_mouse_record_json(const NativeMouseRecord& record);

// Installs the pacer once, on the main thread, for the window's mouse
// buttons; with the flight recorder on at this moment it starts the record
// thread. Answers an error text on failure.
std::optional<std::string> install_mouse_pacer(const framework::AppHandle& app, const framework::Window& main_window,
                                               PacerLifecycle lifecycle);

// The signal the page's acknowledgement from the window labelled
// window_label stands for: 0 (no button), 1 (button 0) or 2 (button 2) from
// "main"; none for another window or button.
std::optional<int> pointer_ack_signal(std::string_view window_label, std::optional<int16_t> button);

// The page's pointer-down acknowledgement from window: from "main", queues
// signal 0 (no button), 1 (button 0) or 2 (button 2) on the main thread;
// anything else does nothing. Never fails, never waits.
void desktop_pointer_down_ack(const framework::Window& window, std::optional<int16_t> button);

// Queues apply_pacer_signal(code) on the main thread (3: a page load began).
void queue_pacer_signal(const framework::AppHandle& app, int code);

// Main thread: 0 the page acknowledges presses; 1 and 2 it acknowledged the
// left or right press; 3 a page load began (acknowledgements off again).
void apply_pacer_signal(int code);

}  // namespace brindlex::shell
