/*
 * Turns the window record into JSON text and back, and moves that text to and from disk. A read
 * passes through the size-limited file read, the UTF-8 check, the JSON parse and the usability
 * check in that order, and the first step to fail decides the error text. Both directions walk the
 * table kFields, so its row order is at once the order of the written keys and the meaning of each
 * array position. A save builds its text first and then replaces the file under one process-wide
 * mutex.
 */
#include "shell/window_state_file.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/base/file.h"
#include "core/base/json.h"
#include "core/base/utf8.h"

namespace brindlex::shell {

namespace {

// A state file is a few hundred bytes; anything far larger is not ours.
constexpr size_t kMaxStateFileBytes = 1 << 20;

// Returned without a prefix when the JSON was read but window_state_usable refuses the record;
// JSON failures get the "parse Desktop window state" prefix instead.
constexpr const char* kOutOfRange = "Desktop window state file contains out-of-range values; falling back to defaults";

Error FieldError(std::string_view key, std::string_view detail) {
  return NewError("field \"" + std::string(key) + "\": " + std::string(detail));
}

// A JSON integer written without fraction or exponent, within T's range.
template <typename T>
Error ReadInteger(const json::Value& v, std::string_view key, T& out) {
  if (v.kind() != json::Kind::kNumber) return FieldError(key, "expected an integer, found " + std::string(json::KindName(v.kind())));
  std::string_view text = v.number_text();
  // Must come before from_chars, which would stop at the "." of 1.0 and leave the end check to
  // report "out of range" for what is really a wrong notation.
  if (text.find_first_of(".eE") != std::string_view::npos) return FieldError(key, "expected an integer, found a fraction or exponent");
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // For an unsigned T from_chars takes no minus sign, so version -1 ends here just as x 2147483648
  // does for int32_t. out is written only after this check.
  if (ec != std::errc() || end != text.data() + text.size()) return FieldError(key, "integer out of range");
  out = value;
  return {};
}

// An explicit null clears the value, which gives the same record as leaving the key out of an
// object.
Error ReadOptionalInteger(const json::Value& v, std::string_view key, std::optional<int32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  int32_t value = 0;
  if (Error err = ReadInteger(v, key, value)) return err;
  out = value;
  return {};
}

// Any JSON number; one beyond the 64-bit float range is an error.
Error ReadNumber(const json::Value& v, std::string_view key, double& out) {
  if (v.kind() != json::Kind::kNumber) return FieldError(key, "expected a number, found " + std::string(json::KindName(v.kind())));
  std::string_view text = v.number_text();
  double value = 0;
  // Fractions and exponents are accepted here, so 6e2 becomes 600; from_chars does not depend on
  // the locale.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return FieldError(key, "number out of range");
  out = value;
  return {};
}

// The match is exact and case-sensitive: "Normal" finds nothing. A new mode has to be added to
// this list as well as to window_mode_name, or it can be written but not read back.
std::optional<WindowMode> ModeNamed(std::string_view name) {
  for (WindowMode mode : {WindowMode::kNormal, WindowMode::kMaximized, WindowMode::kFullscreen}) {
    if (window_mode_name(mode) == name) return mode;
  }
  return std::nullopt;
}

// A mode string, or an object whose only member is a mode name with null.
Error ReadMode(const json::Value& v, WindowMode& out) {
  std::optional<WindowMode> mode;
  if (v.kind() == json::Kind::kString) {
    mode = ModeNamed(v.string_value());
  } else if (v.kind() == json::Kind::kObject && v.members().size() == 1 && v.members()[0].value.is_null()) {
    // {"fullscreen":null} gives kFullscreen. An object with two members or a non-null value takes
    // the last branch and is reported as a wrong kind, not as an unknown mode.
    mode = ModeNamed(v.members()[0].name);
  } else {
    return FieldError("mode", "expected a mode, found " + std::string(json::KindName(v.kind())));
  }
  if (!mode) return FieldError("mode", "unknown mode, expected one of \"normal\", \"maximized\", \"fullscreen\"");
  out = *mode;
  return {};
}

void AppendFloat(std::string& out, double v) {
  Result<std::string> text = json::FormatFloat(v);
  if (!text) {
    // JSON has no form for NaN or infinity. ReadNumber refuses null, so a record written this way
    // does not parse again.
    out += "null";
    return;
  }
  out += *text;
  // Only a text made of digits and a minus sign gets the suffix: 800 becomes 800.0, while 0.1 and
  // 1e+21 stay as they are.
  if (text->find_first_not_of("-0123456789") == std::string::npos) out += ".0";
}

void AppendOptionalInteger(std::string& out, const std::optional<int32_t>& v) {
  out += v ? std::to_string(*v) : "null";
}

// The record's members in file order: one list drives both reading and
// writing.
struct Field {
  std::string_view key;
  // Looked at by ReadObject only; ReadArray decides by the number of elements.
  bool required;
  Error (*read)(const json::Value&, WindowStateRecord&);
  void (*write)(std::string&, const WindowStateRecord&);
};

// Array elements are matched by row index, so in [1,"normal",10,-20,800,600] element 4 is the
// width; inserting or moving a row changes what existing arrays mean. The key in each reader call
// must repeat the row's own key, since error texts use it.
constexpr Field kFields[] = {
    {"version", true, [](const json::Value& v, WindowStateRecord& r) { return ReadInteger(v, "version", r.version); },
     [](std::string& out, const WindowStateRecord& r) { out += std::to_string(r.version); }},
    {"mode", true, [](const json::Value& v, WindowStateRecord& r) { return ReadMode(v, r.mode); },
     [](std::string& out, const WindowStateRecord& r) { json::AppendQuoted(out, window_mode_name(r.mode)); }},
    {"x", false, [](const json::Value& v, WindowStateRecord& r) { return ReadOptionalInteger(v, "x", r.x); },
     [](std::string& out, const WindowStateRecord& r) { AppendOptionalInteger(out, r.x); }},
    {"y", false, [](const json::Value& v, WindowStateRecord& r) { return ReadOptionalInteger(v, "y", r.y); },
     [](std::string& out, const WindowStateRecord& r) { AppendOptionalInteger(out, r.y); }},
    {"width", true, [](const json::Value& v, WindowStateRecord& r) { return ReadNumber(v, "width", r.width); },
     [](std::string& out, const WindowStateRecord& r) { AppendFloat(out, r.width); }},
    {"height", true, [](const json::Value& v, WindowStateRecord& r) { return ReadNumber(v, "height", r.height); },
     [](std::string& out, const WindowStateRecord& r) { AppendFloat(out, r.height); }},
    {"scale_factor", false,
     [](const json::Value& v, WindowStateRecord& r) { return ReadNumber(v, "scale_factor", r.scale_factor); },
     [](std::string& out, const WindowStateRecord& r) { AppendFloat(out, r.scale_factor); }},
};
constexpr size_t kFieldCount = std::size(kFields);
// The array form may leave out the last field (scale_factor).
constexpr size_t kMinArrayFields = kFieldCount - 1;

// The record starts from the defaults, so a missing scale_factor stays 1.0 and missing positions
// stay empty.
Result<WindowStateRecord> ReadObject(const json::Value& root) {
  WindowStateRecord record;
  bool seen[kFieldCount] = {};
  for (size_t i = 0; i < root.members().size(); ++i) {
    const json::Member& member = root.members()[i];
    // Repeated unknown keys are refused too, because this runs before the table lookup. The
    // reported offset is that of the later value.
    for (size_t j = 0; j < i; ++j) {
      if (root.members()[j].name == member.name) {
        return Fail(NewError("duplicate key at offset " + std::to_string(member.value.offset())));
      }
    }
    for (size_t f = 0; f < kFieldCount; ++f) {
      if (kFields[f].key != member.name) continue;
      if (Error err = kFields[f].read(member.value, record)) return Fail(err);
      seen[f] = true;
    }
  }
  // Runs after all members are read, so a bad value is reported ahead of a missing key; of several
  // missing keys the first in table order is named.
  for (size_t f = 0; f < kFieldCount; ++f) {
    if (kFields[f].required && !seen[f]) return Fail(FieldError(kFields[f].key, "missing"));
  }
  return record;
}

Result<WindowStateRecord> ReadArray(const json::Value& root) {
  const std::vector<json::Value>& items = root.items();
  // This bound keeps both items[f] and kFields[f] in range in the loop below.
  if (items.size() < kMinArrayFields || items.size() > kFieldCount) {
    return Fail(NewError("expected an array of " + std::to_string(kMinArrayFields) + " or " +
                         std::to_string(kFieldCount) + " elements, found " + std::to_string(items.size())));
  }
  WindowStateRecord record;
  for (size_t f = 0; f < items.size(); ++f) {
    if (Error err = kFields[f].read(items[f], record)) return Fail(err);
  }
  return record;
}

// The mutex is never destroyed, so a thread still saving while static objects are torn down at
// exit can lock it.
std::mutex& SaveMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

}  // namespace

std::string_view window_mode_name(WindowMode mode) {
  switch (mode) {
    case WindowMode::kMaximized:
      return "maximized";
    case WindowMode::kFullscreen:
      return "fullscreen";
    case WindowMode::kNormal:
      break;
  }
  return "normal";
}

bool window_state_usable(const WindowStateRecord& r) {
  // The isfinite tests on the sizes are needed for infinity, which would pass the lower bounds;
  // NaN fails those by itself.
  return r.version == 1 && std::isfinite(r.width) && r.width >= 480 && std::isfinite(r.height) && r.height >= 360 &&
         std::isfinite(r.scale_factor) && r.scale_factor > 0 && r.x.has_value() == r.y.has_value();
}

std::optional<std::string> window_state_path(std::string_view config_path) {
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env ? home_env : "";
  const std::string name = kWindowStateFileName;
  if (config_path.empty()) {
    if (home.empty()) return std::nullopt;
    return home + "/.brindlex/" + name;
  }
  std::string expanded(config_path);
  if (config_path == "~" || config_path.starts_with("~/")) {
    if (home.empty()) return std::nullopt;
    // A bare "~" stands for the home directory as if it were the configuration file, so with
    // HOME=/Users/a the result lies in /Users. "~user/..." is not expanded.
    expanded = config_path == "~" ? home : home + "/" + std::string(config_path.substr(2));
  }
  // Trailing separators name the same file ("a/b/" is "a/b").
  while (expanded.size() > 1 && expanded.back() == '/') expanded.pop_back();
  const size_t slash = expanded.rfind('/');
  // A path of slashes alone has been trimmed to "/" by now and is treated like a bare file name.
  if (slash == std::string::npos || expanded == "/") return "./" + name;
  if (slash == 0) return "/" + name;
  return expanded.substr(0, slash) + "/" + name;
}

Result<WindowStateRecord> parse_window_state(std::string_view text) {
  Result<json::Document> doc = json::Document::Parse(text);
  if (!doc) return Fail(doc.error());
  // root refers into doc, which therefore has to live until the reader returns; the record holds
  // no references to it.
  const json::Value& root = doc->root();
  if (root.kind() == json::Kind::kObject) return ReadObject(root);
  if (root.kind() == json::Kind::kArray) return ReadArray(root);
  return Fail(NewError("expected an object or an array, found " + std::string(json::KindName(root.kind()))));
}

std::string format_window_state(const WindowStateRecord& record) {
  std::string out = "{\n";
  for (size_t f = 0; f < kFieldCount; ++f) {
    out += "  ";
    json::AppendQuoted(out, kFields[f].key);
    out += ": ";
    kFields[f].write(out, record);
    out += f + 1 < kFieldCount ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

Result<std::optional<WindowStateRecord>> read_window_state_file(const std::string& path) {
  Result<std::string> text = ReadFileLimited(path, kMaxStateFileBytes, /*follow_symlinks=*/true);
  if (!text) {
    // Absence is a success holding an empty optional, so callers can tell a first start from a
    // damaged file.
    if (Is(text.error(), ErrNotExist())) return std::optional<WindowStateRecord>();
    return Fail(Wrap("read Desktop window state", text.error()));
  }
  if (!utf8::Valid(*text)) return Fail(NewError("read Desktop window state: file is not valid UTF-8"));
  Result<WindowStateRecord> record = parse_window_state(*text);
  if (!record) return Fail(Wrap("parse Desktop window state; falling back to defaults", record.error()));
  if (!window_state_usable(*record)) return Fail(NewError(kOutOfRange));
  return std::optional<WindowStateRecord>(*record);
}

Error write_window_state_file(const std::string& path, const WindowStateRecord& record) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::error_code ec;
    // Existing directories are no error, and the overload with ec reports failures without
    // throwing.
    std::filesystem::create_directories(path.substr(0, slash), ec);
    if (ec) return NewError("save Desktop window state: create state directory: " + ec.message());
  }
  const std::string text = format_window_state(record);
  // One save at a time in the whole process, so no thread renames a file
  // that another is still writing.
  std::lock_guard lock(SaveMutex());
  Error err = WriteFileAtomic(path, text, 0666);
  if (!err) return {};
  const ErrnoError* sys = As<ErrnoError>(err);
  // Only a failed rename is called a replace; any other failure counts as writing the temporary
  // file.
  const char* step = sys != nullptr && sys->op() == "rename" ? "replace window state file" : "write temp window state";
  return Wrap(std::string("save Desktop window state: ") + step, err);
}

}  // namespace brindlex::shell
