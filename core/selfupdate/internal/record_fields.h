// One key list per self-update record drives both reading and writing: a
// record's Fields function calls the visitor once per member, in key order,
// with the key, the member and whether an empty member is left out when
// written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace brindlex::selfupdate::internal {

enum class Omit { kNever, kEmpty };

// Reads each member with the record's reader; a nested record behind a
// pointer (a rollout's candidate) is decoded into a new value.
class FieldReader {
 public:
  explicit FieldReader(json::ObjectReader& reader) : reader_(reader) {}

  template <typename T>
  void operator()(std::string_view key, T& out, Omit = Omit::kNever) {
    reader_.Field(key, out);
  }
  template <typename T>
  void operator()(std::string_view key, std::shared_ptr<const T>& out, Omit = Omit::kNever) {
    std::optional<T> value;
    reader_.Field(key, value);
    out = value ? std::make_shared<const T>(std::move(*value)) : nullptr;
  }

 private:
  json::ObjectReader& reader_;
};

class FieldWriter {
 public:
  explicit FieldWriter(json::Writer& writer) : w_(writer) {}

  template <typename T>
  void operator()(std::string_view key, const T& value, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && IsEmpty(value)) return;
    w_.Key(key);
    Put(value);
  }

 private:
  // A nested record is never left out.
  template <typename T>
  static bool IsEmpty(const T&) {
    return false;
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static bool IsEmpty(bool v) { return !v; }
  static bool IsEmpty(int64_t v) { return v == 0; }
  static bool IsEmpty(uint64_t v) { return v == 0; }
  template <typename T>
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
  template <typename T>
  static bool IsEmpty(const std::shared_ptr<const T>& v) { return v == nullptr; }

  void Put(const std::string& v) { w_.String(v); }
  void Put(bool v) { w_.Bool(v); }
  void Put(int64_t v) { w_.Int(v); }
  void Put(uint64_t v) { w_.Uint(v); }
  template <typename T>
  void Put(const std::optional<T>& v) {
    if (v) {
      Put(*v);
    } else {
      w_.Null();
    }
  }
  template <typename T>
  void Put(const std::shared_ptr<const T>& v) {
    if (v) {
      Put(*v);
    } else {
      w_.Null();
    }
  }
  template <typename T>
  void Put(const T& record) {
    WriteJson(w_, record);
  }

  json::Writer& w_;
};

}  // namespace brindlex::selfupdate::internal
