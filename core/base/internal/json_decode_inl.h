// Templates of core/base/json.h. Include json.h, not this file.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace brindlex::json {
namespace internal {

// "json: cannot decode <kind> into <path> of type <type>".
Error TypeError(Kind kind, std::string_view path, std::string_view type);

// Reads a JSON number's text as a double; false when it is beyond the range
// of a double (a value too small to hold reads as zero, as in Go).
bool ParseDouble(std::string_view number_text, double& out);

bool EqualFoldAscii(std::string_view a, std::string_view b);

// The path of the record that Decode is about to hand to DecodeJson. The
// first ObjectReader the record makes takes it (and clears it), so records
// name their full path without DecodeJson having a path parameter.
std::string_view& PendingRecordPath();

class RecordPathScope {
 public:
  explicit RecordPathScope(std::string_view path) : saved_(PendingRecordPath()) { PendingRecordPath() = path; }
  ~RecordPathScope() { PendingRecordPath() = saved_; }
  RecordPathScope(const RecordPathScope&) = delete;
  RecordPathScope& operator=(const RecordPathScope&) = delete;

 private:
  std::string_view saved_;
};

// Type names in failures, in Go's spelling ("[]string", "map[string]uint64").
template <typename T>
struct TypeNameOf {
  static std::string Get() { return "object"; }
};
template <>
struct TypeNameOf<bool> {
  static std::string Get() { return "bool"; }
};
template <>
struct TypeNameOf<std::string> {
  static std::string Get() { return "string"; }
};
template <>
struct TypeNameOf<int64_t> {
  static std::string Get() { return "int64"; }
};
template <>
struct TypeNameOf<int32_t> {
  static std::string Get() { return "int32"; }
};
template <>
struct TypeNameOf<int16_t> {
  static std::string Get() { return "int16"; }
};
template <>
struct TypeNameOf<uint64_t> {
  static std::string Get() { return "uint64"; }
};
template <>
struct TypeNameOf<uint32_t> {
  static std::string Get() { return "uint32"; }
};
template <>
struct TypeNameOf<uint16_t> {
  static std::string Get() { return "uint16"; }
};
template <>
struct TypeNameOf<double> {
  static std::string Get() { return "float64"; }
};
template <>
struct TypeNameOf<RawMessage> {
  static std::string Get() { return "json.RawMessage"; }
};
template <typename T>
struct TypeNameOf<std::optional<T>> {
  static std::string Get() { return TypeNameOf<T>::Get(); }
};
template <typename T>
struct TypeNameOf<std::vector<T>> {
  static std::string Get() { return "[]" + TypeNameOf<T>::Get(); }
};
template <typename T>
struct TypeNameOf<std::map<std::string, T>> {
  static std::string Get() { return "map[string]" + TypeNameOf<T>::Get(); }
};

}  // namespace internal

// Decoding into a fresh value and assigning on success keeps the caller's
// value whole when an inner member fails.
template <typename T>
Error Decode(const Value& v, std::optional<T>& out, std::string_view path) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (Error err = Decode(v, value, path)) return err;
  out = std::move(value);
  return {};
}

template <typename T>
Error Decode(const Value& v, std::vector<T>& out, std::string_view path) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (v.kind() != Kind::kArray) {
    return internal::TypeError(v.kind(), path, internal::TypeNameOf<std::vector<T>>::Get());
  }
  std::vector<T> items;
  items.reserve(v.items().size());
  std::string item_path(path);
  for (size_t i = 0; i < v.items().size(); ++i) {
    item_path.resize(path.size());
    item_path += '[';
    item_path += std::to_string(i);
    item_path += ']';
    T item{};
    if (Error err = Decode(v.items()[i], item, item_path)) return err;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// Values of a map are reported under the map's own path: the member names
// are input, and failures do not quote input.
template <typename T>
Error Decode(const Value& v, std::map<std::string, T>& out, std::string_view path) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (v.kind() != Kind::kObject) {
    return internal::TypeError(v.kind(), path, internal::TypeNameOf<std::map<std::string, T>>::Get());
  }
  std::map<std::string, T> entries;
  for (const Member& member : v.members()) {
    T value{};
    if (Error err = Decode(member.value, value, path)) return err;
    entries.insert_or_assign(member.name, std::move(value));
  }
  out = std::move(entries);
  return {};
}

template <typename T>
  requires requires(const Value& v, T& t) {
    { DecodeJson(v, t) } -> std::same_as<Error>;
  }
Error Decode(const Value& v, T& out, std::string_view path) {
  internal::RecordPathScope scope(path);
  return DecodeJson(v, out);
}

template <typename T>
ObjectReader& ObjectReader::Field(std::string_view name, T& out) {
  if (error_) return *this;
  const Value* member = Lookup(name);
  if (member == nullptr) return *this;
  error_ = Decode(*member, out, FieldPath(name));
  return *this;
}

}  // namespace brindlex::json
