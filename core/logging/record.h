// The structured log record: a time, a level, a message and attributes, where
// an attribute's value may be a group of further attributes. Records are
// plain values; the handler and the formatter never change the one they get.
#pragma once

#include <cstdint>
#include <cstring>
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
// lists (written as a JSON array). Only the member of the value's kind is
// stored; the accessors of the other kinds give their empty values. Texts of
// up to kInlineText bytes are held in the value itself, so most of a record's
// texts need no allocation of their own.
class Value {
 public:
  enum class Kind : uint8_t { kNull, kString, kInt64, kUint64, kFloat64, kBool, kDuration, kTime, kError, kGroup, kList };

  Value() : int_(0) {}  // null
  // A value that owns nothing outside itself (a scalar or a short text) is
  // copied and moved as plain bytes.
  Value(const Value& other) {
    if (other.Owns()) {
      ConstructFrom(other);
    } else {
      CopyBytes(other);
    }
  }
  Value(Value&& other) noexcept {
    if (other.Owns()) {
      ConstructFrom(std::move(other));
    } else {
      CopyBytes(other);
    }
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (!Owns() && !other.Owns()) {
      if (this != &other) CopyBytes(other);
      return *this;
    }
    return MoveAssign(std::move(other));
  }
  ~Value() {
    if (!IsPlain(kind_)) Destroy();
  }

  // As many bytes as the largest other member (a std::string) leaves room
  // for in 40: a value is 48 bytes and an attribute 80, so a record of twelve
  // attributes takes 960 bytes, within what the allocator's per-thread cache
  // keeps (up to 1032). Identifiers (38-byte trace ids) still fit.
  static constexpr size_t kInlineText = 40;

  static Value String(std::string_view text);
  static Value String(std::string&& text);
  static Value String(const char* text) { return String(std::string_view(text)); }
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
  std::string_view string_value() const {
    if (kind_ != Kind::kString) return {};
    if (text_size_ != kHeapText) return std::string_view(chars_, text_size_);
    return text_;
  }
  int64_t int64_value() const { return HoldsInt() ? int_ : 0; }
  uint64_t uint64_value() const { return kind_ == Kind::kUint64 ? uint_ : 0; }
  double float64_value() const { return kind_ == Kind::kFloat64 ? float_ : 0; }
  bool bool_value() const { return HoldsInt() && int_ != 0; }
  Duration duration_value() const { return Duration(int64_value()); }
  WallTime time_value() const { return kind_ == Kind::kTime ? time_ : WallTime{}; }
  const Error& error_value() const { return kind_ == Kind::kError ? error_ : EmptyError(); }
  const std::vector<Attr>& group() const { return kind_ == Kind::kGroup ? attrs_ : EmptyGroup(); }
  const std::vector<Value>& list() const { return kind_ == Kind::kList ? items_ : EmptyList(); }
  // For building a value in place. Each is meant for a value of its own
  // kind; any other value first becomes an empty value of that kind.
  std::vector<Attr>& mutable_group();
  std::vector<Value>& mutable_list();

 private:
  // Kinds held in plain words that need no destruction.
  static constexpr bool IsPlain(Kind k) {
    constexpr unsigned kOwning = 1u << static_cast<unsigned>(Kind::kString) | 1u << static_cast<unsigned>(Kind::kError) |
                                 1u << static_cast<unsigned>(Kind::kGroup) | 1u << static_cast<unsigned>(Kind::kList);
    return ((1u << static_cast<unsigned>(k)) & kOwning) == 0;
  }
  bool Owns() const {
    return kind_ == Kind::kString ? text_size_ == kHeapText : !IsPlain(kind_);
  }
  void CopyBytes(const Value& other) {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
  }
  Value& MoveAssign(Value&& other) noexcept;
  bool HoldsInt() const { return kind_ == Kind::kInt64 || kind_ == Kind::kBool || kind_ == Kind::kDuration; }
  static const Error& EmptyError();
  static const std::vector<Attr>& EmptyGroup();
  static const std::vector<Value>& EmptyList();
  void Destroy();
  void ConstructFrom(const Value& other);
  void ConstructFrom(Value&& other) noexcept;

  // text_size_ of a text kept in text_ rather than in chars_.
  static constexpr uint8_t kHeapText = 0xff;

  Kind kind_ = Kind::kNull;
  uint8_t text_size_ = 0;  // a text's length in chars_, or kHeapText
  union {
    char chars_[kInlineText];
    int64_t int_;  // int64, bool, duration
    uint64_t uint_;
    double float_;
    WallTime time_;
    std::string text_;
    Error error_;
    std::vector<Attr> attrs_;
    std::vector<Value> items_;
  };
};

struct Attr {
  std::string key;
  Value value;
};

static_assert(sizeof(Value) <= 8 + Value::kInlineText, "a value is its tag and its inline text");

inline void Value::Destroy() {
  switch (kind_) {
    case Kind::kString:
      if (text_size_ == kHeapText) text_.~basic_string();
      return;
    case Kind::kError:
      error_.~Error();
      return;
    case Kind::kGroup:
      attrs_.~vector();
      return;
    case Kind::kList:
      items_.~vector();
      return;
    default:
      return;
  }
}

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
