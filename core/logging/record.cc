/*
 * Builds, copies, moves and prints the tagged union that holds one attribute value. The kind tag
 * says which union member is alive, so a factory sets the tag and then starts that member's
 * lifetime, and the two ConstructFrom overloads do the same for a copy or a move. Assignment goes
 * through a temporary, which lets a value receive something stored inside itself. Printing is a
 * recursive append into one string, with groups and lists nesting in brackets.
 */
#include "core/logging/record.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

namespace brindlex::logging {

std::string LevelText(Level level) {
  auto named = [](const char* base, int distance) {
    std::string text = base;
    // std::to_string writes the minus itself, so only a positive distance needs its sign added:
    // level -1 gives "DEBUG+3" and level -6 gives "DEBUG-2".
    if (distance != 0) {
      if (distance > 0) text.push_back('+');
      text += std::to_string(distance);
    }
    return text;
  };
  if (level < kLevelInfo) return named("DEBUG", level - kLevelDebug);
  if (level < kLevelWarn) return named("INFO", level - kLevelInfo);
  if (level < kLevelError) return named("WARN", level - kLevelWarn);
  return named("ERROR", level - kLevelError);
}

// Expects storage with no live owning member: placement new starts a lifetime here and nothing
// ends an earlier one, so a caller reusing a value must run Destroy first.
void Value::ConstructFrom(const Value& other) {
  kind_ = other.kind_;
  switch (kind_) {
    case Kind::kString:
      text_size_ = other.text_size_;
      if (text_size_ == kHeapText) {
        new (&text_) std::string(other.text_);
      } else {
        // The whole array is copied whatever the text's length; string_value reads no further than
        // text_size_.
        std::memcpy(chars_, other.chars_, kInlineText);
      }
      return;
    case Kind::kError:
      new (&error_) Error(other.error_);
      return;
    case Kind::kGroup:
      new (&attrs_) std::vector<Attr>(other.attrs_);
      return;
    case Kind::kList:
      new (&items_) std::vector<Value>(other.items_);
      return;
    case Kind::kTime:
      new (&time_) WallTime(other.time_);
      return;
    default:
      uint_ = other.uint_;  // every other kind is one plain word
      return;
  }
}

// The source keeps its kind and a moved-from member, so its own destructor still has that member
// to end.
void Value::ConstructFrom(Value&& other) noexcept {
  kind_ = other.kind_;
  switch (kind_) {
    case Kind::kString:
      text_size_ = other.text_size_;
      if (text_size_ == kHeapText) {
        new (&text_) std::string(std::move(other.text_));
      } else {
        std::memcpy(chars_, other.chars_, kInlineText);
      }
      return;
    case Kind::kError:
      new (&error_) Error(std::move(other.error_));
      return;
    case Kind::kGroup:
      new (&attrs_) std::vector<Attr>(std::move(other.attrs_));
      return;
    case Kind::kList:
      new (&items_) std::vector<Value>(std::move(other.items_));
      return;
    case Kind::kTime:
      new (&time_) WallTime(other.time_);
      return;
    default:
      uint_ = other.uint_;
      return;
  }
}

// If copying throws, this value is unchanged, because the only step that touches it is the
// noexcept move.
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);  // other may live inside this value
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::MoveAssign(Value&& other) noexcept {
  if (this == &other) return *this;
  // other may live inside this value (a member of its group): take it out
  // before this value's storage goes.
  Value taken;
  // taken is a fresh null value, so it has nothing to destroy before it is constructed into.
  taken.ConstructFrom(std::move(other));
  // When other lives inside this value, this call ends it too; from here on only taken may be
  // read.
  if (!IsPlain(kind_)) Destroy();
  ConstructFrom(std::move(taken));
  return *this;
}

// The accessors return references, so their fallback for a wrong kind has to outlive the call. A
// function-local static does, and all values share it.
const Error& Value::EmptyError() {
  static const Error empty;
  return empty;
}

const std::vector<Attr>& Value::EmptyGroup() {
  static const std::vector<Attr> empty;
  return empty;
}

const std::vector<Value>& Value::EmptyList() {
  static const std::vector<Value> empty;
  return empty;
}

// A value of another kind loses its content here. The reference points into this value's own
// storage, so it must not be used after the value is assigned another kind.
std::vector<Attr>& Value::mutable_group() {
  if (kind_ != Kind::kGroup) *this = Group({});
  return attrs_;
}

std::vector<Value>& Value::mutable_list() {
  if (kind_ != Kind::kList) *this = List({});
  return items_;
}

Value Value::String(std::string_view text) {
  Value v;
  v.kind_ = Kind::kString;
  // The limit is inclusive: 40 bytes stay inline with text_size_ 40, while 41 bytes go to text_
  // with the marker 0xff. No terminator is stored with an inline text.
  if (text.size() <= kInlineText) {
    v.text_size_ = static_cast<uint8_t>(text.size());
    std::memcpy(v.chars_, text.data(), text.size());
  } else {
    v.text_size_ = kHeapText;
    new (&v.text_) std::string(text);
  }
  return v;
}

Value Value::String(std::string&& text) {
  // A short text is copied inline and the caller's string is left as it was; only a longer one is
  // moved from.
  if (text.size() <= kInlineText) return String(std::string_view(text));
  Value v;
  v.kind_ = Kind::kString;
  v.text_size_ = kHeapText;
  new (&v.text_) std::string(std::move(text));
  return v;
}

Value Value::Int64(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt64;
  v.int_ = i;
  return v;
}

Value Value::Uint64(uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint64;
  v.uint_ = u;
  return v;
}

Value Value::Float64(double f) {
  Value v;
  v.kind_ = Kind::kFloat64;
  v.float_ = f;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  // Sharing the integer word is why int64_value gives 1 for a true value.
  v.int_ = b ? 1 : 0;
  return v;
}

Value Value::OfDuration(Duration d) {
  Value v;
  v.kind_ = Kind::kDuration;
  v.int_ = d.count();
  return v;
}

Value Value::Time(WallTime t) {
  Value v;
  v.kind_ = Kind::kTime;
  // The default constructor made int_ the live member, so the time needs its own construction
  // rather than an assignment.
  new (&v.time_) WallTime(t);
  return v;
}

Value Value::OfError(Error err) {
  Value v;
  v.kind_ = Kind::kError;
  new (&v.error_) Error(std::move(err));
  return v;
}

Value Value::Group(std::vector<Attr> attrs) {
  Value v;
  v.kind_ = Kind::kGroup;
  new (&v.attrs_) std::vector<Attr>(std::move(attrs));
  return v;
}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kList;
  new (&v.items_) std::vector<Value>(std::move(items));
  return v;
}

namespace {

// The %g form with the shortest digits that read back as v: exponent form
// when the decimal exponent is below -4 or at least 6 ("1e+06", "1e-05").
std::string ShortestG(double v) {
  // These must be answered first: their to_chars text has no exponent, so the search for 'e' would
  // fail and std::stoi would throw.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(res.ptr - sci));
  const size_t e = text.find('e');
  // std::stoi accepts the leading sign, so "+06" reads as 6 and "-05" as -5.
  const int exponent = std::stoi(std::string(text.substr(e + 1)));
  // 100000 has exponent 5 and stays "100000", while 1234567 has exponent 6 and becomes
  // "1.234567e+06". At the low end 0.0001 stays as it is and 0.00001 becomes "1e-05".
  if (exponent < -4 || exponent >= 6) {
    std::string out(text.substr(0, e));
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits: 6 is written "06", 300 stays "300".
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  char fixed[64];
  const auto fres = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, fres.ptr);
}

// Nested values append to the same string. A group of a=1 and a list b of x and y gives "[a=1 b=[x
// y]]", and an empty group or list gives "[]".
void AppendValueText(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "<nil>";
      return;
    case Value::Kind::kString:
      out += v.string_value();
      return;
    case Value::Kind::kInt64:
      out += std::to_string(v.int64_value());
      return;
    case Value::Kind::kUint64:
      out += std::to_string(v.uint64_value());
      return;
    case Value::Kind::kFloat64:
      out += ShortestG(v.float64_value());
      return;
    case Value::Kind::kBool:
      out += v.bool_value() ? "true" : "false";
      return;
    case Value::Kind::kDuration:
      out += FormatDuration(v.duration_value());
      return;
    case Value::Kind::kTime:
      out += FormatRFC3339Nano(v.time_value());
      return;
    case Value::Kind::kError:
      out += v.error_value().text();
      return;
    case Value::Kind::kGroup: {
      out.push_back('[');
      bool first = true;
      for (const Attr& a : v.group()) {
        if (!first) out.push_back(' ');
        first = false;
        out += a.key;
        out.push_back('=');
        AppendValueText(out, a.value);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.list()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendValueText(out, item);
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

std::string ValueText(const Value& v) {
  if (v.kind() == Value::Kind::kString) return std::string(v.string_value());
  std::string out;
  AppendValueText(out, v);
  return out;
}

}  // namespace brindlex::logging
