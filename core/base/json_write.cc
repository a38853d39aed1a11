// JSON output with the escaping and number forms of Go's encoder, so that
// texts read the same byte for byte wherever the system writes them.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/base/utf8.h"

namespace brindlex::json {

namespace {

// Bytes that AppendQuoted cannot copy as they are: control characters, the
// quote, the backslash, and every non-ASCII byte (checked as UTF-8), plus
// <, > and & when HTML escaping is on. DEL passes as it is, as in Go.
constexpr std::array<bool, 256> MakeEscapeTable(bool html) {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c >= 0x80;
  table['"'] = true;
  table['\\'] = true;
  if (html) {
    table['<'] = true;
    table['>'] = true;
    table['&'] = true;
  }
  return table;
}

constexpr std::array<bool, 256> kEscapePlain = MakeEscapeTable(false);
constexpr std::array<bool, 256> kEscapeHtml = MakeEscapeTable(true);
constexpr char kHex[] = "0123456789abcdef";

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(escape, sizeof escape);
    }
  }
}

// Go's float64 form: shortest round-trip digits, plain notation from 1e-6
// up to 1e21, exponent notation outside with a one-digit exponent kept one
// digit ("1e-7", not "1e-07"). The plain form is laid out from the shortest
// digits, because std::to_chars in fixed notation prints a large value's
// exact digits (999999999999999868928 where Go writes 999999999999999900000).
bool AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[40];
  const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t n = static_cast<size_t>(result.ptr - buf);
  const double magnitude = std::fabs(v);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return true;
  }
  // buf is "[-]d[.ddd]e(+|-)xx": collect the digits and the exponent.
  const std::string_view text(buf, n);
  const size_t e = text.find('e');
  const bool negative = text[0] == '-';
  char digits[24];
  size_t digit_count = 0;
  for (size_t i = negative ? 1 : 0; i < e; ++i) {
    if (text[i] != '.') digits[digit_count++] = text[i];
  }
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + n, exponent);
  if (negative) out.push_back('-');
  const int integer_digits = exponent + 1;  // at most 21 here
  if (integer_digits <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-integer_digits), '0');
    out.append(digits, digit_count);
  } else if (static_cast<size_t>(integer_digits) >= digit_count) {
    out.append(digits, digit_count);
    out.append(static_cast<size_t>(integer_digits) - digit_count, '0');
  } else {
    out.append(digits, static_cast<size_t>(integer_digits));
    out.push_back('.');
    out.append(digits + integer_digits, digit_count - static_cast<size_t>(integer_digits));
  }
  return true;
}

std::string UnsupportedFloatText(double v) {
  if (std::isnan(v)) return "json: unsupported value: NaN";
  return v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text, WriteOptions options) {
  const std::array<bool, 256>& escape = options.escape_html ? kEscapeHtml : kEscapePlain;
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!escape[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(text.data() + run, i - run);
      AppendAsciiEscape(out, c);
      run = ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(text, i);
    if (r.value == utf8::kReplacement && r.size == 1) {
      out.append(text.data() + run, i - run);
      out += "\\ufffd";
      run = ++i;
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      // Valid JSON, but they end a line in JavaScript source.
      out.append(text.data() + run, i - run);
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      run = i;
    } else {
      i += r.size;
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

Result<std::string> FormatFloat(double v) {
  std::string out;
  if (!AppendFloat(out, v)) return Fail(NewError(UnsupportedFloatText(v)));
  return out;
}

Writer::Writer(WriteOptions options) : options_(options) { out_.reserve(256); }

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back() == '1') {
    out_.push_back(',');
  } else {
    open_.back() = '1';
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  open_.push_back('0');
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  if (!open_.empty()) open_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  open_.push_back('0');
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  if (!open_.empty()) open_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  BeforeValue();
  AppendQuoted(out_, name, options_);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

Writer& Writer::String(std::string_view text) {
  BeforeValue();
  AppendQuoted(out_, text, options_);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, result.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, result.ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  if (!AppendFloat(out_, v)) {
    // Keeps the text well formed; error() says it must not be used.
    out_ += "null";
    if (!error_) error_ = NewError(UnsupportedFloatText(v));
  }
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json_text) {
  BeforeValue();
  out_ += json_text;
  return *this;
}

Writer& Writer::Base64(std::string_view bytes) {
  BeforeValue();
  const size_t text_size = encoding::Base64EncodedSize(bytes.size());
  // Room for the closing members too, so that they need no second copy.
  out_.reserve(out_.size() + text_size + 64);
  const size_t start = out_.size();
  const size_t size = start + text_size + 2;
  // The size handed to the callback is not always the size asked for (g++
  // 12), so only the sizes computed here are used.
  out_.resize_and_overwrite(size, [&](char* data, size_t) {
    data[start] = '"';
    encoding::Base64EncodeTo(bytes, data + start + 1);
    data[size - 1] = '"';
    return size;
  });
  return *this;
}

void WriteSorted(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      w.Null();
      return;
    case Kind::kBool:
      w.Bool(v.bool_value());
      return;
    case Kind::kNumber: {
      // A number beyond a double's range becomes an infinity, which the
      // writer refuses.
      double d = 0;
      if (!internal::ParseDouble(v.number_text(), d)) d = v.number_text()[0] == '-' ? -HUGE_VAL : HUGE_VAL;
      w.Double(d);
      return;
    }
    case Kind::kString:
      w.String(v.string_value());
      return;
    case Kind::kArray:
      w.BeginArray();
      for (const Value& item : v.items()) WriteSorted(w, item);
      w.EndArray();
      return;
    case Kind::kObject:
      break;
  }
  std::vector<const Member*> order;
  order.reserve(v.members().size());
  for (const Member& m : v.members()) order.push_back(&m);
  // Stable, so of a repeated name the last in source order comes last.
  std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->name < b->name; });
  w.BeginObject();
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->name == order[i]->name) continue;
    w.Key(order[i]->name);
    WriteSorted(w, order[i]->value);
  }
  w.EndObject();
}

}  // namespace brindlex::json
