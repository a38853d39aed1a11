// The structured log record: a time, a level, a message and attributes, where
// an attribute's value may be a group of further attributes. Records are
// plain values; the handler and the formatter never change the one they get.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"

namespace brindlex::logging {

// Levels are plain integers so that levels between the named ones stay
// representable (they print as "info+2" and the like).
using Level = int;
inline constexpr Level kLevelDebug = -4;
inline constexpr Level kLevelInfo = 0;
inline constexpr Level kLevelWarn = 4;
inline constexpr Level kLevelError = 8;

// "DEBUG", "INFO", "WARN" or "ERROR" for the named levels; any other level is
// the nearest name at or below it (DEBUG below debug) followed by the signed
// distance: "INFO+2", "DEBUG-1".
std::string LevelText(Level level);

struct Attr;

// One attribute value. Strings, numbers, booleans, null, durations, times,
// error values, groups (ordered attributes, written as a nested object) and
// lists (written as a JSON array).
class Value {
 public:
  enum class Kind { kNull, kString, kInt64, kUint64, kFloat64, kBool, kDuration, kTime, kError, kGroup, kList };

  Value() = default;  // null

  static Value String(std::string text);
  static Value Int64(int64_t v);
  static Value Uint64(uint64_t v);
  static Value Float64(double v);
  static Value Bool(bool v);
  static Value OfDuration(Duration d);
  static Value Time(WallTime t);
  static Value OfError(Error err);
  static Value Group(std::vector<Attr> attrs);
  static Value List(std::vector<Value> items);

  Kind kind() const { return kind_; }
  const std::string& string_value() const { return text_; }
  int64_t int64_value() const { return int_; }
  uint64_t uint64_value() const { return uint_; }
  double float64_value() const { return float_; }
  bool bool_value() const { return int_ != 0; }
  Duration duration_value() const { return Duration(int_); }
  const WallTime& time_value() const { return time_; }
  const Error& error_value() const { return error_; }
  const std::vector<Attr>& group() const { return attrs_; }
  const std::vector<Value>& list() const { return items_; }
  // For building a value in place; the kind stays as it is.
  std::string& mutable_string() { return text_; }
  std::vector<Attr>& mutable_group() { return attrs_; }
  std::vector<Value>& mutable_list() { return items_; }

 private:
  Kind kind_ = Kind::kNull;
  std::string text_;
  int64_t int_ = 0;  // int64, bool, duration
  uint64_t uint_ = 0;
  double float_ = 0;
  WallTime time_;
  Error error_;
  std::vector<Attr> attrs_;
  std::vector<Value> items_;
};

struct Attr {
  std::string key;
  Value value;
};

// The value printed in its default form: an error's message, a text as it
// is, numbers in decimal (floats in the shortest %g form, "1e+06"), "true" and
// "false", "<nil>" for null, durations as "1.5s", times as RFC 3339, groups
// as "[k=v k2=v2]" and lists as "[a b]".
std::string ValueText(const Value& v);

struct Record {
  WallTime time;  // the zero time means "no time": the line then has none
  Level level = kLevelInfo;
  std::string message;
  std::vector<Attr> attrs;
};

}  // namespace brindlex::logging
