// Decoding of parsed values into C++ values, and the record reader.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "core/base/json.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"

namespace brindlex::json {

namespace {

// floor(log10(|v|)) of the nonzero number text, saturated; only its sign
// matters to the caller.
int64_t DecimalMagnitude(std::string_view text) {
  // ParseNumber has already checked the grammar, so text is never empty here. Traced on
  // "0.00123e2": one integer digit, first nonzero digit at index 3, exponent 2, giving 1 - 1 - 3 +
  // 2 = -1, which fits 0.123.
  size_t i = text[0] == '-' ? 1 : 0;
  int64_t integer_digits = 0;
  int64_t first_nonzero = -1;  // index among all mantissa digits
  int64_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits, ++integer_digits) {
    if (first_nonzero < 0 && text[i] != '0') first_nonzero = digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      if (first_nonzero < 0 && text[i] != '0') first_nonzero = digits;
    }
  }
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    constexpr int64_t kCap = int64_t{1} << 40;
    // Digits past the cap are read but not added. The last step taken from below 2^40 stays under
    // about 1.1e13, so a very long exponent cannot overflow int64_t.
    for (; i < text.size(); ++i) {
      if (exponent < kCap) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // An all-zero mantissa is zero whatever its exponent, so "0e999" must not count as large.
  if (first_nonzero < 0) return std::numeric_limits<int64_t>::min();
  return integer_digits - 1 - first_nonzero + exponent;
}

// Shared by the integer overloads below. A null returns success without touching out, so the zero
// value promised for null is whatever the caller initialised.
template <typename Int>
Error DecodeInteger(const Value& v, Int& out, std::string_view path) {
  if (v.is_null()) return {};
  if (v.kind() != Kind::kNumber) return internal::TypeError(v.kind(), path, internal::TypeNameOf<Int>::Get());
  // from_chars takes the whole text only for an in-range integer: a
  // fraction or exponent stops it early, a minus sign stops it at once for
  // unsigned types.
  const std::string_view text = v.number_text();
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "12.5" parses as 12 without an error but stops at the point, while
  // "70000" for a uint16_t is consumed whole and reports out of range.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return internal::TypeError(Kind::kNumber, path, internal::TypeNameOf<Int>::Get());
  }
  out = value;
  return {};
}

}  // namespace

Error internal::TypeError(Kind kind, std::string_view path, std::string_view type) {
  std::string text = "json: cannot decode ";
  text += KindName(kind);
  text += " into ";
  text += path.empty() ? std::string_view("value") : path;
  text += " of type ";
  text += type;
  return NewError(std::move(text));
}

// True only if the whole text was read. When just a prefix parses, out is already written although
// the result is false, so callers check the result first.
bool internal::ParseDouble(std::string_view number_text, double& out) {
  const char* first = number_text.data();
  const char* last = first + number_text.size();
  double value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc()) {
    out = value;
    return end == last;
  }
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range either way; only a value below the smallest double is
  // readable (as zero).
  if (DecimalMagnitude(number_text) >= 0) return false;
  out = number_text[0] == '-' ? -0.0 : 0.0;
  return true;
}

// One slot per thread, so decodes on different threads cannot mix their paths. It holds only a
// view: the text behind it must live until an ObjectReader copies it.
std::string_view& internal::PendingRecordPath() {
  thread_local std::string_view pending;
  return pending;
}

Error Decode(const Value& v, bool& out, std::string_view path) {
  if (v.is_null()) return {};
  if (v.kind() != Kind::kBool) return internal::TypeError(v.kind(), path, "bool");
  out = v.bool_value();
  return {};
}

Error Decode(const Value& v, std::string& out, std::string_view path) {
  if (v.is_null()) return {};
  if (v.kind() != Kind::kString) return internal::TypeError(v.kind(), path, "string");
  out = v.string_value();
  return {};
}

Error Decode(const Value& v, int64_t& out, std::string_view path) { return DecodeInteger(v, out, path); }
Error Decode(const Value& v, int32_t& out, std::string_view path) { return DecodeInteger(v, out, path); }
Error Decode(const Value& v, int16_t& out, std::string_view path) { return DecodeInteger(v, out, path); }
Error Decode(const Value& v, uint64_t& out, std::string_view path) { return DecodeInteger(v, out, path); }
Error Decode(const Value& v, uint32_t& out, std::string_view path) { return DecodeInteger(v, out, path); }
Error Decode(const Value& v, uint16_t& out, std::string_view path) { return DecodeInteger(v, out, path); }

Error Decode(const Value& v, double& out, std::string_view path) {
  if (v.is_null()) return {};
  if (v.kind() != Kind::kNumber) return internal::TypeError(v.kind(), path, "float64");
  double value = 0;
  if (!internal::ParseDouble(v.number_text(), value)) return internal::TypeError(Kind::kNumber, path, "float64");
  out = value;
  return {};
}

Error Decode(const Value& v, RawMessage& out, std::string_view /*path*/) {
  // There is no null check, so a null is kept as the text "null". The copy lets the result outlive
  // the Document.
  out.text.assign(v.raw());
  return {};
}

ObjectReader::ObjectReader(const Value& v, std::string_view path) : ObjectReader(v, path, Options{}) {}

// Keeps a pointer to v, which must outlive the reader.
ObjectReader::ObjectReader(const Value& v, std::string_view path, Options options)
    : value_(&v), options_(options) {
  std::string_view& pending = internal::PendingRecordPath();
  path_.assign(pending.empty() ? path : pending);
  // Cleared once taken; otherwise the next reader on this thread would report its failures under
  // this record's path.
  pending = {};
  path_size_ = path_.size();
  if (!v.is_null() && v.kind() != Kind::kObject) error_ = internal::TypeError(v.kind(), path_, "object");
}

const Value* ObjectReader::Lookup(std::string_view name) const {
  if (value_->kind() != Kind::kObject) return nullptr;
  const std::vector<Member>& members = value_->members();
  if (options_.strict) {
    known_.resize(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      // Marks each matching member, not just the one returned, so a repeated name's earlier
      // entries do not fail the strict check.
      if (members[i].name == name || (options_.fold_case && internal::EqualFoldAscii(members[i].name, name))) {
        known_[i] = true;
      }
    }
  }
  return options_.fold_case ? value_->FindFold(name) : value_->Find(name);
}

// The view points into path_ and holds until the next call, which cuts back to the record's own
// path first: "command.operation" shrinks to "command" before the next name is added. An empty
// record path gets no leading dot.
std::string_view ObjectReader::FieldPath(std::string_view name) {
  path_.resize(path_size_);
  if (path_size_ != 0) path_ += '.';
  path_ += name;
  return path_;
}

bool ObjectReader::Has(std::string_view name) const { return Lookup(name) != nullptr; }

const Value* ObjectReader::Get(std::string_view name) const { return Lookup(name); }

Error ObjectReader::Finish() {
  // An earlier failure goes first: Field calls after it do nothing, so their names may be unmarked
  // and would look unknown.
  if (error_ || !options_.strict || value_->kind() != Kind::kObject) return error_;
  const std::vector<Member>& members = value_->members();
  // Without any earlier lookup known_ is still empty; this sizes it for the loop, with each member
  // unmarked.
  known_.resize(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (!known_[i]) {
      error_ = NewError("json: unknown field " + GoQuote(members[i].name));
      return error_;
    }
  }
  return {};
}

}  // namespace brindlex::json
