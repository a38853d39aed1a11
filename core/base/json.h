// JSON reading and writing with one rule set for the whole core.
//
// Reading: Document::Parse keeps the source text, so every Value knows its
// exact source span (raw members stay byte-exact). Decoding into records goes
// through Decode()/ObjectReader: an absent or null key leaves the zero value,
// a wrong JSON type fails the whole record, std::optional keeps "absent" apart
// from zero, unsigned integers refuse negatives, fractions and exponents, and
// when a member name repeats the last one wins. Error texts name a position
// or a field, never the input's text (it may hold credentials).
//
// Writing: Writer emits compact JSON in the order the caller gives, with
// Go-compatible string escaping (HTML escaping on request), shortest
// round-trip floats and invalid UTF-8 written as U+FFFD.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace brindlex::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// Containers nested deeper than this are refused ("exceeded max depth").
// Parsing, WriteSorted and destruction recurse once per level; at this depth
// they stay under about 200 KB of stack in an optimised build and about 1 MB
// under the address sanitizer, so no thread's stack can be exhausted by a
// hostile text. Real documents nest a handful of levels.
inline constexpr int kMaxNestingDepth = 1000;

// "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Kind kind);

struct Member;

// One parsed value. A Value lives inside the Document that parsed it and
// points into that Document's copy of the source text.
class Value {
 public:
  // User-provided, so that making a Value does not first zero all of it as
  // value-initialisation would; every member has its own initialiser.
  // Defined below Member, which its vector needs whole.
  Value();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool bool_value() const { return bool_; }
  // The number's exact source text ("1.50", "-0", "1e3").
  std::string_view number_text() const { return raw_; }
  // The decoded string: escapes resolved, invalid UTF-8 and lone surrogates
  // as U+FFFD.
  const std::string& string_value() const { return string_; }
  const std::vector<Value>& items() const { return items_; }
  // Members in source order, repeated names included.
  const std::vector<Member>& members() const { return members_; }
  // The last member named exactly name, or null.
  const Value* Find(std::string_view name) const;
  // Like Find, but when no member has exactly that name, the last member
  // whose name equals it ignoring ASCII letter case.
  const Value* FindFold(std::string_view name) const;
  // The value's exact source text, white space inside it included.
  std::string_view raw() const { return raw_; }
  // Byte offset of the value in the source text (0-based).
  size_t offset() const { return offset_; }

 private:
  friend class Parser;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string_view raw_;
  size_t offset_ = 0;
  std::string string_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string name;
  Value value;
};

inline Value::Value() {}

// A parsed text and its root value. Values stay valid across moves; copies
// share the same immutable parse. A default-constructed Document holds an
// empty text and a null root.
class Document {
 public:
  // Parses one JSON value; white space may surround it, nothing else may
  // follow. Errors read like "unexpected end of JSON input" or
  // "invalid character at offset 12 looking for beginning of value" (the
  // 0-based offset of the offending byte; the byte itself is never shown).
  static Result<Document> Parse(std::string_view text);

  const Value& root() const;
  std::string_view text() const;

 private:
  struct Storage;
  std::shared_ptr<const Storage> storage_;
};

// A member kept as its exact source text for a later decode. Empty when the
// key was absent; "null" when it was null.
struct RawMessage {
  std::string text;
  bool empty() const { return text.empty(); }
};

// Decoding of one value into a C++ value. Records provide
//   Error DecodeJson(const json::Value& v, MyRecord& out);
// in their own namespace, usually built on ObjectReader. Failures read
//   "json: cannot decode <kind> into <path> of type <type>"
// and name the field path (e.g. "command.request.url"), not the value.
Error Decode(const Value& v, bool& out, std::string_view path = {});
Error Decode(const Value& v, std::string& out, std::string_view path = {});
Error Decode(const Value& v, int64_t& out, std::string_view path = {});
Error Decode(const Value& v, int32_t& out, std::string_view path = {});
Error Decode(const Value& v, int16_t& out, std::string_view path = {});
Error Decode(const Value& v, uint64_t& out, std::string_view path = {});
Error Decode(const Value& v, uint32_t& out, std::string_view path = {});
Error Decode(const Value& v, uint16_t& out, std::string_view path = {});
Error Decode(const Value& v, double& out, std::string_view path = {});
Error Decode(const Value& v, RawMessage& out, std::string_view path = {});

template <typename T>
Error Decode(const Value& v, std::optional<T>& out, std::string_view path = {});
template <typename T>
Error Decode(const Value& v, std::vector<T>& out, std::string_view path = {});
template <typename T>
Error Decode(const Value& v, std::map<std::string, T>& out, std::string_view path = {});
// Records: anything with an ADL-visible DecodeJson(const Value&, T&). The
// path given here reaches the first ObjectReader that DecodeJson makes, so
// a nested record's failures name the whole path ("command.request.url")
// whatever path its own DecodeJson passes.
template <typename T>
  requires requires(const Value& v, T& t) {
    { DecodeJson(v, t) } -> std::same_as<Error>;
  }
Error Decode(const Value& v, T& out, std::string_view path = {});

// Reads the members of one record:
//
//   json::ObjectReader r(v, "command");
//   r.Field("operation", cmd.operation).Field("document_epoch", cmd.document_epoch);
//   if (Error err = r.Finish()) return err;
//
// v must be an object or null (null leaves every field at its zero value);
// anything else fails the record. The first failure is kept and later calls
// do nothing.
class ObjectReader {
 public:
  struct Options {
    // Match member names ignoring ASCII letter case (an exact match wins).
    bool fold_case = false;
    // Fail on members that no Field() call named: json: unknown field "x".
    bool strict = false;
  };

  ObjectReader(const Value& v, std::string_view path);
  ObjectReader(const Value& v, std::string_view path, Options options);

  template <typename T>
  ObjectReader& Field(std::string_view name, T& out);

  // Whether the record has a member of that name (null counts as present).
  // Field, Has and Get all mark the name as known for the strict check.
  bool Has(std::string_view name) const;
  // The member's value, or null when absent.
  const Value* Get(std::string_view name) const;
  // The first failure, or the strict check's failure.
  Error Finish();

 private:
  const Value* Lookup(std::string_view name) const;
  // path_ + "." + name, built in path_'s spare room (no allocation per field).
  std::string_view FieldPath(std::string_view name);

  const Value* value_;
  std::string path_;
  size_t path_size_ = 0;  // path_[0, path_size_) is this record's own path
  Options options_;
  Error error_;
  // Per member of the object, whether a Field/Has/Get named it; only kept
  // when strict.
  mutable std::vector<bool> known_;
};

struct WriteOptions {
  // Write <, > and & as \u003c, \u003e and \u0026.
  bool escape_html = false;
};

// Compact JSON output in the caller's order. Commas and colons are placed by
// the writer. A value JSON cannot hold (NaN, infinities) makes error() fail;
// the text is then not to be used.
class Writer {
 public:
  explicit Writer(WriteOptions options = {});

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view name);
  Writer& String(std::string_view text);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Pre-encoded JSON text, placed as it is.
  Writer& Raw(std::string_view json_text);
  // A string value holding bytes in standard base64 with padding, encoded
  // straight into the output (base64 never needs escaping).
  Writer& Base64(std::string_view bytes);
  // Room for this many more bytes of output.
  void Reserve(size_t more) { out_.reserve(out_.size() + more); }

  Error error() const { return error_; }
  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  WriteOptions options_;
  std::string out_;
  // One byte per open container: '1' once it holds a value (a comma is due).
  std::string open_;
  bool after_key_ = false;
  Error error_;
};

// Appends text as a JSON string literal (with the quotes).
void AppendQuoted(std::string& out, std::string_view text, WriteOptions options = {});
// text as a JSON string literal (with the quotes).
std::string Quoted(std::string_view text);

// The shortest decimal text that reads back as v: plain between 1e-6 and
// 1e21 ("3", "0.5", "123456"), exponent form outside ("1e+21", "1e-7").
// Fails for NaN and infinities.
Result<std::string> FormatFloat(double v);

// Writes a parsed value again: compact, object members in ascending byte
// order of their names (the last of a repeated name wins), numbers as 64-bit
// floats in the shortest form (1.0 becomes 1).
void WriteSorted(Writer& w, const Value& v);

}  // namespace brindlex::json

#include "core/base/internal/json_decode_inl.h"
