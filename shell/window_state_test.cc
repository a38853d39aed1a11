/*
 * Checks how a saved window is restored and how its state is tracked afterwards. The restore test
 * is a table: monitors and an optional record go into plan_window_restore, and the plan that comes
 * out is compared. The manager tests feed readings through observe_window_state, then look at the
 * record in memory and at the file. Reading the file through the fixture also deletes it, so a
 * later look shows only what was written since. Until a saver is started, readings reach the file
 * only through a flush, while a reset writes by itself.
 */
#include "shell/window_state.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

namespace brindlex::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The work area equals the full bounds, so no case built with this tells the two apart. Bounds are
// physical pixels: at scale 2, a width of 2880 is 1440 logical units.
framework::Monitor M(int x, int y, int w, int h, double scale = 1, bool primary = false) {
  framework::Monitor m;
  m.work_x = m.x = x;
  m.work_y = m.y = y;
  m.work_width = m.width = w;
  m.work_height = m.height = h;
  m.scale_factor = scale;
  m.primary = primary;
  return m;
}

// The leading 1 is what makes the record usable; the table has a case with 2 there, which counts
// as no record. The scale is fixed at 1.
WindowStateRecord Saved(std::optional<int32_t> x, std::optional<int32_t> y, double w, double h,
                        WindowMode mode = WindowMode::kNormal) {
  return WindowStateRecord{1, mode, x, y, w, h, 1.0};
}

// Position and center are independent: a usable record without a position gives neither, while a
// position that cannot be kept gives center alone.
WindowRestorePlan Plan(double w, double h, std::optional<WindowPosition> position, bool center,
                       WindowMode mode = WindowMode::kNormal) {
  return WindowRestorePlan{w, h, position, center, mode};
}

TEST(WindowRestorePlan, FitsTheSavedWindowToTheMonitors) {
  const framework::Monitor primary = M(0, 0, 1440, 875, 1, true);
  const framework::Monitor right = M(1440, 0, 1000, 700);
  struct Case {
    const char* name;
    std::vector<framework::Monitor> monitors;
    std::optional<WindowStateRecord> record;
    WindowRestorePlan want;
  };
  // The edge cases sit on either side of each limit. Across, 1440 - 1360 leaves 80 pixels and is
  // kept, 1361 leaves 79 and is centred; from the left, -720 + 800 is again 80. Down, 875 - 835
  // leaves 40 and is kept, 836 leaves 39. At scale 2 the 800 wide window covers 1600 pixels, so
  // -1520 + 1600 just reaches 80; without the scaling it would lie wholly off the monitor. The
  // case at 2147483647 has a right edge that does not fit in 32 bits.
  const Case cases[] = {
      {"no record: default size centred", {primary}, std::nullopt, Plan(1200, 800, {}, true)},
      {"no record on a small monitor", {M(0, 0, 1000, 700, 1, true)}, std::nullopt, Plan(1000, 700, {}, true)},
      {"no record never below the minimum", {M(0, 0, 400, 300, 1, true)}, std::nullopt, Plan(480, 360, {}, true)},
      {"no record, no monitors", {}, std::nullopt, Plan(1200, 800, {}, true)},
      {"unusable record is no record", {primary}, WindowStateRecord{2, WindowMode::kMaximized, 0, 0, 900, 700, 1},
       Plan(1200, 800, {}, true)},
      {"oversized without position fits the primary work area", {primary}, Saved({}, {}, 3000, 2000),
       Plan(1440, 875, {}, false)},
      {"placed on the primary", {primary, right}, Saved(100, 50, 900, 700, WindowMode::kMaximized),
       Plan(900, 700, WindowPosition{100, 50}, false, WindowMode::kMaximized)},
      {"placed on the second monitor, fitted to it", {primary, right}, Saved(1500, 10, 1300, 900),
       Plan(1000, 700, WindowPosition{1500, 10}, false)},
      {"top 16 above the work area is placed", {M(0, 100, 1440, 800, 1, true)}, Saved(0, 84, 800, 600),
       Plan(800, 600, WindowPosition{0, 84}, false)},
      {"top 17 above the work area is centred", {M(0, 100, 1440, 800, 1, true)}, Saved(0, 83, 800, 600),
       Plan(800, 600, {}, true)},
      {"80 pixels across the work area is placed", {primary}, Saved(1360, 0, 800, 600),
       Plan(800, 600, WindowPosition{1360, 0}, false)},
      {"79 pixels across the work area is centred", {primary}, Saved(1361, 0, 800, 600), Plan(800, 600, {}, true)},
      {"80 pixels across from the left", {primary}, Saved(-720, 0, 800, 600),
       Plan(800, 600, WindowPosition{-720, 0}, false)},
      {"top 40 above the bottom is placed", {primary}, Saved(0, 835, 800, 600),
       Plan(800, 600, WindowPosition{0, 835}, false)},
      {"top 39 above the bottom is centred", {primary}, Saved(0, 836, 800, 600), Plan(800, 600, {}, true)},
      {"detached monitor: centred, limited by the primary", {primary}, Saved(5000, 0, 1600, 1000),
       Plan(1440, 875, {}, true)},
      {"no primary: the first monitor is the reference", {M(0, 0, 1000, 700), right}, Saved(9000, 0, 1600, 1000),
       Plan(1000, 700, {}, true)},
      {"no monitors: the saved size, centred", {}, Saved(0, 0, 1600, 1000), Plan(1600, 1000, {}, true)},
      {"scaled monitor: bound in logical units, width in physical pixels", {M(0, 0, 2880, 1750, 2, true)},
       Saved(2720, 0, 1600, 1000), Plan(1440, 875, WindowPosition{2720, 0}, false)},
      {"scaled monitor: 40 logical units across are 80 pixels", {M(0, 0, 2880, 1750, 2, true)},
       Saved(-1520, 0, 800, 600), Plan(800, 600, WindowPosition{-1520, 0}, false)},
      {"invalid monitor scale counts as 1", {M(0, 0, 1440, 875, NAN, true)}, Saved({}, {}, 3000, 2000),
       Plan(1440, 875, {}, false)},
      {"huge saved size on a monitor", {primary}, Saved(0, 0, 1e308, 1e308), Plan(1440, 875, WindowPosition{0, 0}, false)},
      {"huge saved size at the far edge", {primary}, Saved(2147483647, 0, 1e308, 1e308), Plan(1440, 875, {}, true)},
      {"huge saved size without monitors is clamped", {}, Saved(0, 0, 1e308, 1e308), Plan(32767, 32767, {}, true)},
      {"fractional size is rounded", {}, Saved({}, {}, 800.5, 600.4), Plan(801, 600, {}, false)},
  };
  for (const Case& c : cases) {
    WindowRestorePlan got = plan_window_restore(c.monitors, c.record);
    // A mismatch does not stop the loop, so one run reports every failing case. The text leaves
    // out the mode: if size, position and center look right, compare that.
    EXPECT_EQ(got, c.want) << c.name << ": got " << got.width << "x" << got.height << " center " << got.center
                           << (got.position ? " at " + std::to_string(got.position->first) + "," +
                                                  std::to_string(got.position->second)
                                            : std::string(" unplaced"));
  }
}

class WindowStateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/window-manager-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/" + kWindowStateFileName;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The record in the file, if it was written (and removes the file). A file
  // that was not there is not removed: the saver may write it between the read
  // and the removal, and that write would be lost.
  std::optional<WindowStateRecord> Written() {
    Result<std::optional<WindowStateRecord>> r = read_window_state_file(path_);
    // An unreadable file is removed too, so that it cannot affect the next check.
    if (!r || *r) fs::remove(path_);
    // A read error and an absent file both come back as nullopt; a test expecting nullopt cannot
    // tell them apart.
    return r ? *r : std::nullopt;
  }

  std::string dir_;
  std::string path_;
};

// A visible window that is not minimized, maximized or fullscreen; tests switch single flags on a
// copy.
WindowObservation Seen(std::optional<WindowPosition> at, double w, double h, double scale = 1.0) {
  return WindowObservation{at, w, h, scale, true, false, false, false};
}

TEST_F(WindowStateManagerTest, ReadingsChangeTheRecordOnlyWhenTheyShouldAndFlushWritesChanges) {
  auto m = create_window_state_manager(path_, true, WindowStateRecord{});
  // The rejected readings use position 1,1 and sizes unlike the accepted one, so a reading let
  // through by mistake would show in the file.
  WindowObservation hidden = Seen(WindowPosition{1, 1}, 900, 700);
  hidden.visible = false;
  WindowObservation minimized = Seen(WindowPosition{1, 1}, 900, 700);
  minimized.minimized = true;
  WindowObservation maximized = Seen(WindowPosition{0, 0}, 1440, 875);
  maximized.maximized = true;
  // Keeps the maximized flag set as well, so the fullscreen step also checks that fullscreen wins
  // over maximized.
  WindowObservation fullscreen = maximized;
  fullscreen.fullscreen = true;
  // 800.4 rounds to 800 and 600.5 to 601.
  const WindowStateRecord moved{1, WindowMode::kNormal, 10, 20, 800, 601, 2};
  struct Step {
    const char* name;
    WindowObservation seen;
    std::optional<WindowStateRecord> written;  // none: nothing to write
  };
  // The order matters, as one manager runs through all steps. The maximized reading has its own
  // geometry of 1440x875 at 0,0, yet the record must still hold 10,20 and 800x601 from the step
  // before. The last step clears the position but keeps scale 2, because 0 is unusable.
  const Step steps[] = {
      {"hidden", hidden, std::nullopt},
      {"minimized", minimized, std::nullopt},
      {"479 wide", Seen(WindowPosition{1, 1}, 479, 700), std::nullopt},
      {"359 high", Seen(WindowPosition{1, 1}, 900, 359.4), std::nullopt},
      {"not finite", Seen(WindowPosition{1, 1}, INFINITY, 700), std::nullopt},
      {"normal reading, rounded", Seen(WindowPosition{10, 20}, 800.4, 600.5, 2), moved},
      {"the same again", Seen(WindowPosition{10, 20}, 800.4, 600.5, 2), std::nullopt},
      {"maximized keeps the normal geometry", maximized,
       WindowStateRecord{1, WindowMode::kMaximized, 10, 20, 800, 601, 2}},
      {"maximized again", maximized, std::nullopt},
      {"fullscreen", fullscreen, WindowStateRecord{1, WindowMode::kFullscreen, 10, 20, 800, 601, 2}},
      {"normal again with an unusable scale keeps the scale", Seen({}, 1000, 700, 0),
       WindowStateRecord{1, WindowMode::kNormal, {}, {}, 1000, 700, 2}},
  };
  for (const Step& s : steps) {
    observe_window_state(*m, s.seen);
    // No saver runs here, so a file can only come from this flush, and none appears when the
    // record did not change.
    flush_window_state(*m);
    EXPECT_EQ(Written(), s.written) << s.name;
  }
}

TEST_F(WindowStateManagerTest, SuppressedDisabledAndResetManagers) {
  auto m = create_window_state_manager(path_, true, WindowStateRecord{});
  suppress_window_capture(*m, 10s);
  observe_window_state(*m, Seen(WindowPosition{5, 5}, 900, 700));
  flush_window_state(*m);
  EXPECT_EQ(Written(), std::nullopt);
  // The suppressed reading is dropped, not held back for later, which is why it is sent again
  // below.
  EXPECT_EQ(m->record(), WindowStateRecord{});
  // A shorter suppression replaces a longer one.
  suppress_window_capture(*m, 0ms);
  observe_window_state(*m, Seen(WindowPosition{5, 5}, 900, 700));
  // Checked in memory only; this change is still unwritten when the reset replaces it.
  EXPECT_EQ(m->record(), Saved(5, 5, 900, 700));

  // The reset is written at once and pauses readings.
  reset_window_state(*m, WindowPosition{7, 8}, NAN);
  // There was no flush in between, so the reset itself wrote the file. The size returns to
  // 1200x800 and the NaN scale is stored as 1.
  EXPECT_EQ(Written(), Saved(7, 8, 1200, 800));
  observe_window_state(*m, Seen(WindowPosition{5, 5}, 900, 700));
  flush_window_state(*m);
  EXPECT_EQ(Written(), std::nullopt);

  // A disabled manager must accept every call, including starting and stopping the saver, without
  // touching the file or its record.
  auto off = create_window_state_manager(path_, false, WindowStateRecord{});
  spawn_window_state_saver(off);
  observe_window_state(*off, Seen(WindowPosition{5, 5}, 900, 700));
  flush_window_state(*off);
  reset_window_state(*off, std::nullopt, 1);
  stop_window_state_saver(*off);
  EXPECT_EQ(Written(), std::nullopt);
  EXPECT_EQ(off->record(), WindowStateRecord{});
}

TEST_F(WindowStateManagerTest, SaverWritesAfterTheDelayAndAtOnceWhenStopped) {
  auto m = create_window_state_manager(path_, true, WindowStateRecord{});
  spawn_window_state_saver(m);
  spawn_window_state_saver(m);  // a second start does nothing
  observe_window_state(*m, Seen(WindowPosition{1, 2}, 900, 700));
  std::optional<WindowStateRecord> written;
  // Polls for about 5 seconds at most and leaves at the first record found, so a slow machine does
  // not fail the test. With no flush called, only the saver can have written it.
  for (int i = 0; i < 500 && !written; ++i) {
    std::this_thread::sleep_for(10ms);
    written = Written();
  }
  EXPECT_EQ(written, Saved(1, 2, 900, 700));

  // A change still waiting for its delay is written when the saver stops.
  observe_window_state(*m, Seen(WindowPosition{3, 4}, 900, 700));
  stop_window_state_saver(*m);
  // Checked without waiting, so the stop must have finished the write before it returned.
  EXPECT_EQ(Written(), Saved(3, 4, 900, 700));
  // After the stop only an explicit flush writes.
  observe_window_state(*m, Seen(WindowPosition{5, 6}, 900, 700));
  // Leaves time for an unwanted write to show up. The reading itself is still taken after the
  // stop, as the flush below proves.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Written(), std::nullopt);
  flush_window_state(*m);
  EXPECT_EQ(Written(), Saved(5, 6, 900, 700));
}

}  // namespace
}  // namespace brindlex::shell
