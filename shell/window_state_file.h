// The main window's saved geometry and mode: the record, where its file
// lives, the strict reader, the exact pretty writer and the atomic save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::shell {

inline constexpr const char* kWindowStateFileName = "desktop-window-state.json";

enum class WindowMode { kNormal, kMaximized, kFullscreen };

// "normal", "maximized" or "fullscreen".
std::string_view window_mode_name(WindowMode mode);

// Positions are the outer frame's top-left in physical pixels; sizes the
// content area in logical units. In maximized and fullscreen modes the size
// and position are the last normal-mode geometry. The defaults are the record
// used when no usable file exists.
struct WindowStateRecord {
  uint32_t version = 1;
  WindowMode mode = WindowMode::kNormal;
  std::optional<int32_t> x;
  std::optional<int32_t> y;
  double width = 1200;
  double height = 800;
  double scale_factor = 1.0;

  bool operator==(const WindowStateRecord&) const = default;
};

// Version 1, finite width >= 480 and height >= 360, finite scale factor > 0,
// and x and y both present or both absent.
bool window_state_usable(const WindowStateRecord& record);

// The state file next to the configuration file: $HOME/.brindlex without a
// configuration path, a leading "~/" (or a bare "~") expanded with HOME, "."
// for a bare file name. None when HOME is needed and unset or empty.
std::optional<std::string> window_state_path(std::string_view config_path);

// Reads one record: an object (unknown keys skipped, a repeated key refused,
// integers written without fraction or exponent) or an array of six or seven
// values in field order. Only JSON white space may follow. Does not check
// usability.
Result<WindowStateRecord> parse_window_state(std::string_view text);

// The file's exact text: the seven keys on their own lines, two-space indent,
// floats with ".0" when whole, absent or non-finite values as null, no final
// line feed.
std::string format_window_state(const WindowStateRecord& record);

// The usable record in the file at path; none when the file does not exist.
// A failure's text is the whole emergency line ("read Desktop window state: …",
// "parse Desktop window state; falling back to defaults: …" or the
// out-of-range line).
Result<std::optional<WindowStateRecord>> read_window_state_file(const std::string& path);

// read_window_state_file with every failure sent as an emergency record; none
// means the caller uses the default record.
std::optional<WindowStateRecord> load_window_state(const std::string& path);

// Writes record (usable or not) to path all or nothing, creating missing
// directories: an exclusive temporary file in the same directory (never
// through a symbolic link) renamed over path. Saves of the whole process are
// serialised. A failure's text is the emergency line ("save Desktop window
// state: …"). Any thread; blocks on the file system.
Error write_window_state_file(const std::string& path, const WindowStateRecord& record);

// write_window_state_file with a failure sent as an emergency record; does
// nothing without a path.
void save_window_state(const std::optional<std::string>& path, const WindowStateRecord& record);

}  // namespace brindlex::shell
