/*
 * Remembers the main window's size, position and mode between runs. Observations update the record
 * under mu_ and mark it dirty; a saver thread writes it once changes have paused, and flushes
 * write it directly on the calling thread. At start-up plan_window_restore fits a stored record to
 * the present monitors, and restore_window_state applies the plan while capture is suppressed, so
 * that the restore itself is not recorded. Positions are in physical pixels and sizes in logical
 * units, which is why scale factors appear throughout. Shutdown goes through finish_window_state.
 */
#include "shell/window_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/base/thread.h"
#include "shell/core_bridge.h"

namespace brindlex::shell {

namespace {

using namespace std::chrono_literals;

// Counted from the latest change, so a drag that keeps moving the window keeps postponing the
// write. It is also the capture pause after restoring a normal window.
constexpr auto kSaveDelay = 350ms;
constexpr auto kResetSuppress = 800ms;
constexpr auto kModeRestoreSuppress = 1200ms;
constexpr double kMinWidth = 480;
constexpr double kMinHeight = 360;
// The largest window side the window system accepts.
constexpr double kMaxWindowSide = 32767;

// Callers divide by the result, so zero, negative and non-finite scales become 1.
double UsableScale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

// Rounds halves away from zero and saturates at the 64-bit range (NaN is 0),
// so no record can make the arithmetic below overflow.
int64_t SaturatedRound(double v) {
  if (std::isnan(v)) return 0;
  // Just under 2^63, about 9.22e18, so the cast to int64_t stays in range even for infinite input.
  constexpr double kLimit = 9.2e18;
  return static_cast<int64_t>(std::round(std::clamp(v, -kLimit, kLimit)));
}

int64_t SaturatedAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Addition can overflow only when both operands have the same sign, so the sign of b tells which
  // end was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// A planned side: rounded, within what the window system accepts.
double PlannedSide(double v, double min) { return std::clamp(std::round(v), min, kMaxWindowSide); }

struct Bound {
  double width;
  double height;
};

// The largest content size that fits the monitor's work area, in its logical
// units, never below the window's minimum.
Bound LogicalBound(const framework::Monitor& m) {
  const double s = UsableScale(m.scale_factor);
  // Rounded down so the window does not exceed the area: 1920 x 1040 pixels at scale 1.5 give 1280
  // x 693. On a very small area the minimum wins and the window may be larger than the area.
  return {std::max(std::floor(m.work_width / s), kMinWidth), std::max(std::floor(m.work_height / s), kMinHeight)};
}

// Whether enough of a window at (x, y), width logical units wide, shows on m.
bool Shows(const framework::Monitor& m, int32_t x, int32_t y, double width) {
  const int64_t ww = std::max<int64_t>(SaturatedRound(width * UsableScale(m.scale_factor)), 1);
  // Widened to 64 bits before the sums below, which could overflow in 32.
  const int64_t mx = m.work_x, my = m.work_y, mw = m.work_width, mh = m.work_height;
  const int64_t overlap = std::min(mx + mw, SaturatedAdd(x, ww)) - std::max<int64_t>(mx, x);
  // At least 80 pixels of width must show, and the top edge may lie from 16 pixels above the area
  // to 40 above its bottom. On an area 1920 wide starting at 0, a window 1200 wide at scale 1
  // passes at x = 1840 but not at 1841.
  return int64_t{y} + 16 >= my && overlap >= 80 && int64_t{y} <= my + mh - 40;
}

// Sets the size alone; position, centring and mode keep the plan's defaults for the caller to
// change. Without a bound, just the fixed minimum and maximum apply.
WindowRestorePlan Fitted(double width, double height, const std::optional<Bound>& bound) {
  WindowRestorePlan plan;
  plan.width = PlannedSide(bound ? std::min(width, bound->width) : width, kMinWidth);
  plan.height = PlannedSide(bound ? std::min(height, bound->height) : height, kMinHeight);
  return plan;
}

}  // namespace

// ---- manager ----

WindowStateManager::WindowStateManager(std::optional<std::string> path, bool enabled, WindowStateRecord record)
    : path_(std::move(path)), enabled_(enabled), record_(record) {}

WindowStateRecord WindowStateManager::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

// The caller must hold mu_. Clearing the flag together with the copy means that a change arriving
// during the write marks the record dirty again and is saved later.
WindowStateRecord WindowStateManager::TakeDirty() {
  dirty_ = false;
  return record_;
}

void WindowStateManager::RunSaver() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return dirty_ || stop_; });
    // Awake but not dirty means a stop with nothing left to write.
    if (!dirty_) return;
    // Waits until 350 ms have passed since the last change, then looks again, as the deadline may
    // have moved: changes at 0, 200 and 300 ms lead to one write at about 650 ms. A stop skips the
    // delay.
    if (!stop_ && last_change_ && Clock::now() < *last_change_ + kSaveDelay) {
      wake_.wait_until(lock, *last_change_ + kSaveDelay);
      continue;
    }
    // Read before unlocking. A stop that arrives during the write is picked up on the next round,
    // which saves any newer change before leaving.
    const bool last = stop_;
    WindowStateRecord copy = TakeDirty();
    // The file is written without the lock, so observers do not wait for the disk.
    lock.unlock();
    save_window_state(path_, copy);
    if (last) return;
    lock.lock();
  }
}

std::shared_ptr<WindowStateManager> create_window_state_manager(std::optional<std::string> path, bool enabled,
                                                                WindowStateRecord record) {
  return std::make_shared<WindowStateManager>(std::move(path), enabled, record);
}

void spawn_window_state_saver(const std::shared_ptr<WindowStateManager>& manager) {
  if (!manager->enabled_ || !manager->path_) return;
  std::lock_guard lock(manager->saver_mu_);
  // Checked under saver_mu_, so repeated or concurrent calls start one thread at most.
  if (manager->saver_) return;
  try {
    // The thread's copy of the shared pointer keeps the manager alive while RunSaver is running.
    manager->saver_ = StartNamedThread("desktop-window-state", [manager] { manager->RunSaver(); });
  } catch (const std::system_error& e) {
    // Without the thread, changes still collect in the record, and flush_window_state can write
    // them.
    emergency(std::string("start Desktop window state saver: ") + e.what());
  }
}

void observe_window_state(WindowStateManager& m, const WindowObservation& o) {
  if (!m.enabled_) return;
  std::lock_guard lock(m.mu_);
  const auto now = WindowStateManager::Clock::now();
  // Observations in this period are dropped, not queued.
  if (m.suppress_until_ && now < *m.suppress_until_) return;
  if (!o.visible || o.minimized) return;
  if (o.fullscreen || o.maximized) {
    const WindowMode mode = o.fullscreen ? WindowMode::kFullscreen : WindowMode::kMaximized;
    if (m.record_.mode == mode) return;
    // Changes the mode alone. The last normal size and position stay in the record, so they are
    // still known when the window leaves fullscreen or maximized.
    m.record_.mode = mode;
  } else {
    if (!std::isfinite(o.width) || !std::isfinite(o.height) || o.width < kMinWidth || o.height < kMinHeight) return;
    WindowStateRecord next{1,
                           WindowMode::kNormal,
                           o.position ? std::optional<int32_t>(o.position->first) : std::nullopt,
                           o.position ? std::optional<int32_t>(o.position->second) : std::nullopt,
                           std::round(o.width),
                           std::round(o.height),
                           std::isfinite(o.scale_factor) && o.scale_factor > 0 ? o.scale_factor
                                                                               : m.record_.scale_factor};
    // An unchanged record neither causes a write nor restarts the save delay.
    if (next == m.record_) return;
    m.record_ = next;
  }
  m.dirty_ = true;
  m.last_change_ = now;
  m.wake_.notify_all();
}

void capture_window_state(const framework::Window& window) {
  std::shared_ptr<WindowStateManager> manager = window.app().State<WindowStateManager>();
  if (!manager || window.destroyed()) return;
  const framework::WindowSnapshot s = window.Snapshot();
  const double scale = UsableScale(s.scale_factor);
  // The inner size is divided by the scale while the position is passed as it is: 1800 x 1200
  // pixels at 1.5 are recorded as 1200 x 800.
  observe_window_state(*manager, WindowObservation{WindowPosition{s.outer_x, s.outer_y}, s.inner_width / scale,
                                                   s.inner_height / scale, scale, s.visible, s.minimized,
                                                   s.maximized, s.fullscreen});
}

void flush_window_state(WindowStateManager& m) {
  if (!m.enabled_) return;
  WindowStateRecord copy;
  {
    std::lock_guard lock(m.mu_);
    if (!m.dirty_) return;
    copy = m.TakeDirty();
  }
  save_window_state(m.path_, copy);
}

void suppress_window_capture(WindowStateManager& m, std::chrono::milliseconds duration) {
  std::lock_guard lock(m.mu_);
  // Replaces any earlier deadline, even with a sooner one.
  m.suppress_until_ = WindowStateManager::Clock::now() + duration;
}

void stop_window_state_saver(WindowStateManager& m) {
  {
    std::lock_guard lock(m.mu_);
    // Set under mu_, so the saver cannot miss it between testing its condition and going to sleep.
    m.stop_ = true;
    m.wake_.notify_all();
  }
  std::optional<std::thread> saver;
  {
    std::lock_guard lock(m.saver_mu_);
    // Moves the thread out under the lock, so a second call finds nothing to join, and the join
    // itself holds no lock.
    saver.swap(m.saver_);
  }
  if (saver && saver->joinable()) saver->join();
}

void reset_window_state(WindowStateManager& m, std::optional<WindowPosition> position, double scale_factor) {
  WindowStateRecord record{1,
                           WindowMode::kNormal,
                           position ? std::optional<int32_t>(position->first) : std::nullopt,
                           position ? std::optional<int32_t>(position->second) : std::nullopt,
                           1200,
                           800,
                           UsableScale(scale_factor)};
  {
    std::lock_guard lock(m.mu_);
    m.record_ = record;
    // Drops a pending change, since the reset record is written right here. The suppression keeps
    // window events of the next 800 ms from overwriting it.
    m.dirty_ = false;
    m.last_change_.reset();
    m.suppress_until_ = WindowStateManager::Clock::now() + kResetSuppress;
  }
  if (m.enabled_) save_window_state(m.path_, record);
}

void finish_window_state(const framework::AppHandle& app) {
  std::shared_ptr<WindowStateManager> manager = app.State<WindowStateManager>();
  if (!manager) return;
  if (std::optional<framework::Window> main = app.GetWindow("main")) capture_window_state(*main);
  // Writes the state just captured before the saver is stopped. The flush after the join picks up
  // a change recorded once the saver had finished; with nothing dirty, either one does nothing.
  flush_window_state(*manager);
  stop_window_state_saver(*manager);
  flush_window_state(*manager);
}

// ---- restore ----

WindowRestorePlan plan_window_restore(const std::vector<framework::Monitor>& monitors,
                                      const std::optional<WindowStateRecord>& record) {
  const framework::Monitor* reference = nullptr;
  for (const framework::Monitor& m : monitors) {
    if (m.primary) reference = &m;
  }
  // Falls back to the first monitor when none is marked primary. With no monitors there is no
  // reference and thus no bound.
  if (reference == nullptr && !monitors.empty()) reference = &monitors.front();
  const std::optional<Bound> reference_bound =
      reference ? std::optional<Bound>(LogicalBound(*reference)) : std::nullopt;

  if (!record || !window_state_usable(*record)) return Fitted(1200, 800, reference_bound);

  const double w = std::max(record->width, kMinWidth);
  const double h = std::max(record->height, kMinHeight);
  if (record->x && record->y) {
    for (const framework::Monitor& m : monitors) {
      // The first monitor in list order that shows enough of the window wins, and its own work
      // area limits the size, not that of the reference monitor.
      if (!Shows(m, *record->x, *record->y, record->width)) continue;
      WindowRestorePlan plan = Fitted(w, h, LogicalBound(m));
      plan.position = WindowPosition{*record->x, *record->y};
      plan.center = false;
      plan.mode = record->mode;
      return plan;
    }
    // The stored position is on no present monitor, for example after one was unplugged. It is
    // dropped, but size and mode are kept.
    WindowRestorePlan plan = Fitted(w, h, reference_bound);
    plan.mode = record->mode;
    return plan;
  }
  WindowRestorePlan plan = Fitted(w, h, reference_bound);
  // No stored coordinates: the window is neither moved nor centred, and its placement is left to
  // the system.
  plan.center = false;
  plan.mode = record->mode;
  return plan;
}

WindowRestorePlan validate_window_state(const framework::AppHandle& app,
                                        const std::optional<WindowStateRecord>& record) {
  Result<std::vector<framework::Monitor>> monitors = framework::Monitors(app);
  // A failed monitor query counts as an empty list, so a stored position matches nothing and is
  // dropped.
  return plan_window_restore(monitors ? *monitors : std::vector<framework::Monitor>{}, record);
}

Error restore_window_state(const framework::Window& window, const WindowRestorePlan& plan,
                           WindowStateManager* manager) {
  if (manager != nullptr) {
    // Must come before the calls below, whose move and resize events would otherwise be recorded
    // as the user's. Fullscreen and maximized get the longer pause.
    suppress_window_capture(*manager, plan.mode == WindowMode::kNormal ? kSaveDelay : kModeRestoreSuppress);
  }
  if (plan.position) {
    if (Error err = window.SetPosition(plan.position->first, plan.position->second)) {
      emergency("restore Desktop window position: " + err.text());
    }
  } else if (plan.center) {
    if (Error err = window.Center()) emergency("center Desktop window: " + err.text());
  }
  // Failing to show the window is the one error returned; the other steps report theirs and carry
  // on. Position comes first, so the window does not appear elsewhere and jump, and the mode is
  // applied once it is shown.
  if (Error err = window.Show()) return err;
  if (plan.mode == WindowMode::kFullscreen) {
    if (Error err = window.SetFullscreen(true)) emergency("restore Desktop fullscreen mode: " + err.text());
  } else if (plan.mode == WindowMode::kMaximized) {
    if (Error err = window.Maximize()) emergency("restore Desktop maximized mode: " + err.text());
  }
  return {};
}

// The file's two callers that report failures as emergency records; the
// reading and writing themselves stay free of the core bridge.
std::optional<WindowStateRecord> load_window_state(const std::string& path) {
  Result<std::optional<WindowStateRecord>> record = read_window_state_file(path);
  if (!record) {
    emergency(record.error().text());
    return std::nullopt;
  }
  return *record;
}

void save_window_state(const std::optional<std::string>& path, const WindowStateRecord& record) {
  if (!path) return;
  // A failed write is reported but does not mark the record dirty again, so the next attempt comes
  // with the next change or reset.
  if (Error err = write_window_state_file(*path, record)) emergency(err.text());
}

}  // namespace brindlex::shell
