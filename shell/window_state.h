// The main window's state while the application runs: the shared manager
// that takes readings of the window and writes the state file from its thread
// "desktop-window-state" once the window has been still for 350 ms, the
// restore plan fitted to the attached monitors, and the restore itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "framework/app_handle.h"
#include "framework/window.h"
#include "shell/window_state_file.h"

namespace brindlex::shell {

using WindowPosition = std::pair<int32_t, int32_t>;

// One reading of the main window.
struct WindowObservation {
  // Outer top-left, physical pixels; none when it could not be read.
  std::optional<WindowPosition> position;
  // Content size, logical units.
  double width = 0;
  double height = 0;
  double scale_factor = 1.0;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
};

// How the main window is created and placed at start.
struct WindowRestorePlan {
  // Content size, logical units: whole numbers, at least 480 x 360.
  double width = 1200;
  double height = 800;
  // Outer top-left, physical pixels.
  std::optional<WindowPosition> position;
  // Centre on the monitor when there is no position.
  bool center = true;
  WindowMode mode = WindowMode::kNormal;

  bool operator==(const WindowRestorePlan&) const = default;
};

// Shared by the framework's managed state, the window and menu handlers, the
// setup hook, the shutdown and the saver thread; lives until the process ends.
class WindowStateManager {
 public:
  WindowStateManager(std::optional<std::string> path, bool enabled, WindowStateRecord record);
  WindowStateManager(const WindowStateManager&) = delete;
  WindowStateManager& operator=(const WindowStateManager&) = delete;

  const std::optional<std::string>& path() const { return path_; }
  bool enabled() const { return enabled_; }
  // A copy of the current record.
  WindowStateRecord record() const;

 private:
  using Clock = std::chrono::steady_clock;

  friend void spawn_window_state_saver(const std::shared_ptr<WindowStateManager>& manager);
  friend void observe_window_state(WindowStateManager& manager, const WindowObservation& observation);
  friend void flush_window_state(WindowStateManager& manager);
  friend void suppress_window_capture(WindowStateManager& manager, std::chrono::milliseconds duration);
  friend void stop_window_state_saver(WindowStateManager& manager);
  friend void reset_window_state(WindowStateManager& manager, std::optional<WindowPosition> position,
                                 double scale_factor);
  void RunSaver();
  // Clears dirty and copies the record; state lock held.
  WindowStateRecord TakeDirty();

  const std::optional<std::string> path_;
  const bool enabled_;

  // Guards the fields down to stop_; never held together with saver_mu_, and
  // never held while a file is written.
  mutable std::mutex mu_;
  std::condition_variable wake_;
  WindowStateRecord record_;
  std::optional<Clock::time_point> last_change_;
  std::optional<Clock::time_point> suppress_until_;
  bool dirty_ = false;
  bool stop_ = false;

  std::mutex saver_mu_;  // guards saver_
  std::optional<std::thread> saver_;
};

std::shared_ptr<WindowStateManager> create_window_state_manager(std::optional<std::string> path, bool enabled,
                                                                WindowStateRecord record);

// Starts the saver thread once; nothing when disabled or without a path. A
// thread that cannot start becomes an emergency record.
void spawn_window_state_saver(const std::shared_ptr<WindowStateManager>& manager);

// Takes a reading: ignored while suppressed, hidden or minimised; maximised
// and fullscreen change only the mode; a normal reading below 480 x 360 is
// ignored. A change marks the record dirty and wakes the saver.
void observe_window_state(WindowStateManager& manager, const WindowObservation& observation);

// Reads window into an observation for the registered manager; nothing when
// no manager is registered or the window is gone. Any thread.
void capture_window_state(const framework::Window& window);

// Writes the record at once on the calling thread when it changed since it
// was last written.
void flush_window_state(WindowStateManager& manager);

// Readings are ignored until now plus duration.
void suppress_window_capture(WindowStateManager& manager, std::chrono::milliseconds duration);

// Ends the saver (writing a pending change first) and waits for it.
void stop_window_state_saver(WindowStateManager& manager);

// After the window was put back to its default size: the record becomes
// 1200 x 800 in normal mode at position, readings pause for 800 ms, and the
// record is written at once.
void reset_window_state(WindowStateManager& manager, std::optional<WindowPosition> position, double scale_factor);

// The quit step: a final reading of the window "main" (when there is one),
// flush, stop the saver, flush again. Nothing when no manager is registered.
void finish_window_state(const framework::AppHandle& app);

// The plan for record (none, or not usable: the default size centred) on
// these monitors; the reference monitor is the primary one, else the first.
WindowRestorePlan plan_window_restore(const std::vector<framework::Monitor>& monitors,
                                      const std::optional<WindowStateRecord>& record);

// plan_window_restore on the monitors attached now (none when they cannot be
// read). Main thread.
WindowRestorePlan validate_window_state(const framework::AppHandle& app,
                                        const std::optional<WindowStateRecord>& record);

// Places the window as planned (position or centre), shows it and then enters
// the plan's mode, ignoring readings meanwhile. Failures to place or to enter
// the mode become emergency records; a failure to show is the answer.
Error restore_window_state(const framework::Window& window, const WindowRestorePlan& plan,
                           WindowStateManager* manager);

}  // namespace brindlex::shell
