// One-pass recursive-descent JSON parser. Strings are decoded while they are
// scanned; containers collect their children on two scratch stacks and take
// them in one exact-size allocation when they close, so a parse costs one
// allocation per container and per string too long for the small-string
// buffer. Error texts follow the wording of Go's scanner with the offending
// byte replaced by its offset.
#include <array>
#include <cstdint>
#include <iterator>
#include <string>

#include "core/base/json.h"
#include "core/base/utf8.h"

namespace brindlex::json {

namespace {

// What a byte inside a string literal asks of the scanner.
enum ByteClass : uint8_t { kPlain, kQuote, kBackslash, kControl, kNonAscii };

constexpr std::array<uint8_t, 256> MakeStringClasses() {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20) {
      table[c] = kControl;
    } else if (c >= 0x80) {
      table[c] = kNonAscii;
    } else {
      table[c] = kPlain;
    }
  }
  table['"'] = kQuote;
  table['\\'] = kBackslash;
  return table;
}

constexpr std::array<uint8_t, 256> kStringClass = MakeStringClasses();

bool IsJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p as a code unit, or -1 when one is not a digit.
// The caller has checked that four bytes are there.
int32_t Hex4(const char* p) {
  int32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexValue(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Children of the containers being parsed: values of arrays and objects on
// one stack, member names on another. Kept per thread between parses so
// that a parse does not grow them again; Parse never re-enters itself, so
// one set per thread is enough.
struct Scratch {
  std::vector<Value> values;
  std::vector<std::string> names;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Beyond this many entries a stack is given back after the parse instead of
// holding a large document's worth of memory for the life of the thread.
constexpr size_t kScratchKeep = 256;

const Value& NullValue() {
  static const Value* const null_value = new Value();
  return *null_value;
}

}  // namespace

bool internal::EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Document::Storage {
  std::string text;
  Value root;
};

class Parser {
 public:
  Parser(std::string_view text, Value& root)
      : text_(text),
        begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        root_(root),
        values_(ThreadScratch().values),
        names_(ThreadScratch().names) {}

  ~Parser() {
    values_.clear();
    names_.clear();
    if (values_.capacity() > kScratchKeep) std::vector<Value>().swap(values_);
    if (names_.capacity() > kScratchKeep) std::vector<std::string>().swap(names_);
  }

  Error Run() {
    SkipSpace();
    if (p_ == end_) return NewError("unexpected end of JSON input");
    if (ParseValue(kRootSlot)) {
      SkipSpace();
      if (p_ == end_) return {};
      FailAt(p_, "after top-level value");
    }
    if (depth_exceeded_) return NewError("exceeded max depth");
    if (error_at_ == nullptr) return NewError("unexpected end of JSON input");
    return NewError("invalid character at offset " + std::to_string(error_at_ - begin_) + " " + error_context_);
  }

 private:
  // Where a value being parsed lives: the root, or an index on the scratch
  // stack. The stack may grow (and move) while a nested container is
  // parsed, so a slot is resolved again after every nested parse instead of
  // holding a reference.
  static constexpr size_t kRootSlot = ~size_t{0};
  using Slot = size_t;

  Value& At(Slot slot) { return slot == kRootSlot ? root_ : values_[slot]; }

  void SkipSpace() {
    while (p_ != end_ && IsJsonSpace(*p_)) ++p_;
  }

  // Failures leave error_at_ null for a text that ends too early.
  bool FailEnd() { return false; }

  bool FailAt(const char* at, std::string context) {
    error_at_ = at;
    error_context_ = std::move(context);
    return false;
  }

  void SetSpan(Value& v, const char* start) {
    v.raw_ = std::string_view(start, static_cast<size_t>(p_ - start));
    v.offset_ = static_cast<size_t>(start - begin_);
  }

  // p_ is at the first byte of a value, not at the end of the text.
  bool ParseValue(Slot slot) {
    const char* start = p_;
    switch (*p_) {
      case '{':
        return ParseObject(slot);
      case '[':
        return ParseArray(slot);
      case '"': {
        Value& v = At(slot);
        v.kind_ = Kind::kString;
        if (!ParseString(v.string_)) return false;
        SetSpan(v, start);
        return true;
      }
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = *p_ == 't' ? "true" : *p_ == 'f' ? "false" : "null";
        if (!ParseLiteral(word)) return false;
        Value& v = At(slot);
        v.kind_ = word == "null" ? Kind::kNull : Kind::kBool;
        v.bool_ = word == "true";
        SetSpan(v, start);
        return true;
      }
      default:
        if (*p_ == '-' || IsDigit(*p_)) {
          if (!ParseNumber()) return false;
          Value& v = At(slot);
          v.kind_ = Kind::kNumber;
          SetSpan(v, start);
          return true;
        }
        return FailAt(p_, "looking for beginning of value");
    }
  }

  bool ParseLiteral(std::string_view word) {
    for (size_t i = 1; i < word.size(); ++i) {
      const char* at = p_ + i;
      if (at == end_) return FailEnd();
      if (*at != word[i]) {
        return FailAt(at, "in literal " + std::string(word) + " (expecting '" + word[i] + "')");
      }
    }
    p_ += word.size();
    return true;
  }

  bool ParseNumber() {
    const char* p = p_;
    if (*p == '-') {
      ++p;
      if (p == end_) return FailEnd();
      if (!IsDigit(*p)) return FailAt(p, "in numeric literal");
    }
    // A leading zero ends the integer part; a digit after it is then an
    // unexpected character for whatever follows the number.
    if (*p == '0') {
      ++p;
    } else {
      while (p != end_ && IsDigit(*p)) ++p;
    }
    if (p != end_ && *p == '.') {
      ++p;
      if (p == end_) return FailEnd();
      if (!IsDigit(*p)) return FailAt(p, "after decimal point in numeric literal");
      while (p != end_ && IsDigit(*p)) ++p;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_) return FailEnd();
      if (!IsDigit(*p)) return FailAt(p, "in exponent of numeric literal");
      while (p != end_ && IsDigit(*p)) ++p;
    }
    p_ = p;
    return true;
  }

  // p_ is at the opening quote. Most strings hold no escape and valid UTF-8:
  // they are copied in one piece.
  bool ParseString(std::string& out) {
    const char* start = p_ + 1;
    const char* p = start;
    for (;;) {
      if (p == end_) return FailEnd();
      const uint8_t cls = kStringClass[static_cast<unsigned char>(*p)];
      if (cls == kPlain) {
        ++p;
      } else if (cls == kQuote) {
        out.assign(start, p);
        p_ = p + 1;
        return true;
      } else if (cls == kNonAscii) {
        const utf8::Rune r = utf8::Decode(text_, static_cast<size_t>(p - begin_));
        if (r.value == utf8::kReplacement && r.size == 1) break;
        p += r.size;
      } else {
        break;
      }
    }
    out.assign(start, p);
    return ParseStringSlow(out, p);
  }

  // Continues a string at p, decoding escapes and replacing invalid UTF-8
  // bytes and lone surrogates with U+FFFD, as Go's decoder does.
  bool ParseStringSlow(std::string& out, const char* p) {
    for (;;) {
      const char* run = p;
      while (p != end_ && kStringClass[static_cast<unsigned char>(*p)] == kPlain) ++p;
      out.append(run, p);
      if (p == end_) return FailEnd();
      switch (kStringClass[static_cast<unsigned char>(*p)]) {
        case kQuote:
          p_ = p + 1;
          return true;
        case kControl:
          return FailAt(p, "in string literal");
        case kNonAscii: {
          const utf8::Rune r = utf8::Decode(text_, static_cast<size_t>(p - begin_));
          if (r.value == utf8::kReplacement && r.size == 1) {
            utf8::Append(out, utf8::kReplacement);
          } else {
            out.append(p, r.size);
          }
          p += r.size;
          break;
        }
        default:  // backslash
          if (!ParseEscape(out, p)) return false;
          break;
      }
    }
  }

  // p is at a backslash; on success it is moved past the escape.
  bool ParseEscape(std::string& out, const char*& p) {
    ++p;
    if (p == end_) return FailEnd();
    char simple = 0;
    switch (*p) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default:
        return FailAt(p, "in string escape code");
    }
    if (simple != 0) {
      out.push_back(simple);
      ++p;
      return true;
    }
    ++p;
    for (int i = 0; i < 4; ++i) {
      if (p + i == end_) return FailEnd();
      if (HexValue(p[i]) < 0) return FailAt(p + i, "in \\u hexadecimal character escape");
    }
    char32_t r = static_cast<char32_t>(Hex4(p));
    p += 4;
    if (r >= 0xD800 && r <= 0xDFFF) {
      // A high surrogate pairs with an immediately following \u low
      // surrogate; anything else leaves it lone (U+FFFD), and what follows
      // is read on its own.
      int32_t low = -1;
      if (r < 0xDC00 && end_ - p >= 6 && p[0] == '\\' && p[1] == 'u') low = Hex4(p + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        p += 6;
      } else {
        r = utf8::kReplacement;
      }
    }
    utf8::Append(out, r);
    return true;
  }

  bool EnterContainer() {
    if (++depth_ <= kMaxNestingDepth) return true;
    depth_exceeded_ = true;
    return false;
  }

  // After a value inside a container: white space, then a byte that must be
  // there.
  bool SkipSpaceExpectMore() {
    SkipSpace();
    return p_ != end_;
  }

  bool ParseArray(Slot slot) {
    const char* start = p_++;
    if (!EnterContainer()) return false;
    const size_t base = values_.size();
    if (!SkipSpaceExpectMore()) return FailEnd();
    if (*p_ != ']') {
      for (;;) {
        values_.emplace_back();
        if (!ParseValue(values_.size() - 1)) return false;
        if (!SkipSpaceExpectMore()) return FailEnd();
        if (*p_ == ']') break;
        if (*p_ != ',') return FailAt(p_, "after array element");
        ++p_;
        if (!SkipSpaceExpectMore()) return FailEnd();
      }
    }
    ++p_;
    --depth_;
    Value& v = At(slot);
    v.kind_ = Kind::kArray;
    v.items_.assign(std::make_move_iterator(values_.begin() + base), std::make_move_iterator(values_.end()));
    values_.erase(values_.begin() + base, values_.end());
    SetSpan(v, start);
    return true;
  }

  bool ParseObject(Slot slot) {
    const char* start = p_++;
    if (!EnterContainer()) return false;
    const size_t base = values_.size();
    const size_t names_base = names_.size();
    if (!SkipSpaceExpectMore()) return FailEnd();
    if (*p_ != '}') {
      for (;;) {
        if (*p_ != '"') return FailAt(p_, "looking for beginning of object key string");
        names_.emplace_back();
        if (!ParseString(names_.back())) return false;
        if (!SkipSpaceExpectMore()) return FailEnd();
        if (*p_ != ':') return FailAt(p_, "after object key");
        ++p_;
        if (!SkipSpaceExpectMore()) return FailEnd();
        values_.emplace_back();
        if (!ParseValue(values_.size() - 1)) return false;
        if (!SkipSpaceExpectMore()) return FailEnd();
        if (*p_ == '}') break;
        if (*p_ != ',') return FailAt(p_, "after object key:value pair");
        ++p_;
        if (!SkipSpaceExpectMore()) return FailEnd();
      }
    }
    ++p_;
    --depth_;
    Value& v = At(slot);
    v.kind_ = Kind::kObject;
    const size_t count = values_.size() - base;
    v.members_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      v.members_.emplace_back(std::move(names_[names_base + i]), std::move(values_[base + i]));
    }
    values_.erase(values_.begin() + base, values_.end());
    names_.erase(names_.begin() + names_base, names_.end());
    SetSpan(v, start);
    return true;
  }

  std::string_view text_;
  const char* begin_;
  const char* p_;
  const char* end_;
  Value& root_;
  int depth_ = 0;
  bool depth_exceeded_ = false;
  const char* error_at_ = nullptr;
  std::string error_context_;
  std::vector<Value>& values_;
  std::vector<std::string>& names_;
};

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "unknown";
}

const Value* Value::Find(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

const Value* Value::FindFold(std::string_view name) const {
  if (const Value* exact = Find(name)) return exact;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (internal::EqualFoldAscii(it->name, name)) return &it->value;
  }
  return nullptr;
}

Result<Document> Document::Parse(std::string_view text) {
  auto storage = std::make_shared<Storage>();
  storage->text.assign(text);
  if (Error err = Parser(storage->text, storage->root).Run()) return Fail(std::move(err));
  Document doc;
  doc.storage_ = std::move(storage);
  return doc;
}

const Value& Document::root() const { return storage_ ? storage_->root : NullValue(); }

std::string_view Document::text() const { return storage_ ? std::string_view(storage_->text) : std::string_view(); }

}  // namespace brindlex::json
