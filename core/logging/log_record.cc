/*
 * Turns the bytes of one submitted JSON log record into a structured record and a sorted JSON
 * line, or into an error for the first rule it breaks. decodeLogRecord runs the steps over one
 * value tree: ToValue builds it, validateLogFields checks the top level, cleanLogValue refuses or
 * redacts in place, Encode writes the line, and the attributes then move out into the record. The
 * order matters. Find relies on the sorting done by ToValue, later lookups rely on the checks, and
 * encoding has to come after redaction but before the moves empty the tree.
 */
#include "core/logging/log_record.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/strings.h"
#include "core/ids/registry.h"
#include "core/ids/trace.h"
#include "core/logging/internal/vocabulary.h"
#include "core/redaction/private_value.h"
#include "core/redaction/redact.h"

namespace brindlex::desktopclient {
namespace {

using logging::Attr;
using logging::Value;
using logging::internal::OneOf;

// Deepest level a value may stand at, with the record at level 0 and its members at level 1. A
// number inside eight containers, the record included, passes; inside nine it is refused.
constexpr int kMaxNesting = 8;
// The three text limits count bytes of the decoded string, not characters, and a text of exactly
// the limit is admitted.
constexpr size_t kMaxMessageBytes = 2048;
constexpr size_t kMaxIdBytes = 128;
constexpr size_t kMaxTimeBytes = 64;

// Entries must be lower case: forbiddenLogKey lowers only the key it is given, so an entry with a
// capital would never match.
constexpr std::array<std::string_view, 22> kForbiddenKeys = {
    "body",          "title",        "token",         "cause",        "error",          "cookie",
    "prompt",        "passwd",       "secret",        "api_key",      "content",        "cookies",
    "password",      "reasoning",    "tool_input",    "tool_output",  "access_token",   "request_body",
    "authorization", "refresh_token", "response_body", "redaction_values"};

// Index i here and in kLevelNumbers means the same level; decodeLogRecord carries the index from
// one to the other, so both must change together.
constexpr std::array<std::string_view, 4> kLevelNames = {"debug", "info", "warn", "error"};
constexpr std::array<logging::Level, 4> kLevelNumbers = {logging::kLevelDebug, logging::kLevelInfo,
                                                         logging::kLevelWarn, logging::kLevelError};

// The parsed object as a value tree: objects are groups with their members
// in ascending byte order of their names (of a repeated name the last one),
// numbers are 64-bit floats.
Result<Value> ToValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return Value();
    case json::Kind::kBool:
      return Value::Bool(v.bool_value());
    case json::Kind::kNumber: {
      double d = 0;
      // A number outside the range of a 64-bit float, such as 1e400, fails the whole record here.
      if (Error err = json::Decode(v, d)) return Fail(err);
      return Value::Float64(d);
    }
    case json::Kind::kString:
      return Value::String(v.string_value());
    case json::Kind::kArray: {
      std::vector<Value> items;
      items.reserve(v.items().size());
      for (const json::Value& item : v.items()) {
        Result<Value> converted = ToValue(item);
        if (!converted) return converted;
        items.push_back(std::move(*converted));
      }
      return Value::List(std::move(items));
    }
    case json::Kind::kObject:
      break;
  }
  // Sorts pointers into the parsed document, so no member is copied before it is known to be kept.
  std::vector<const json::Member*> order;
  order.reserve(v.members().size());
  for (const json::Member& m : v.members()) order.push_back(&m);
  // Stable, so of a repeated name the last in source order comes last.
  std::stable_sort(order.begin(), order.end(),
                   [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
  std::vector<Attr> members;
  members.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    // Skips a member when the next one has the same name: {"dup":1,"dup":2} keeps only the 2. A
    // skipped value is not converted, so nothing inside it is checked or written.
    if (i + 1 < order.size() && order[i + 1]->name == order[i]->name) continue;
    Result<Value> converted = ToValue(order[i]->value);
    if (!converted) return converted;
    members.push_back(Attr{order[i]->name, std::move(*converted)});
  }
  return Value::Group(std::move(members));
}

// Binary search, correct only on members in the ascending, duplicate-free order ToValue leaves.
// The pointer refers into members and dies with them; null means the name is absent, while a JSON
// null is found as a value.
const Value* Find(const std::vector<Attr>& members, std::string_view name) {
  auto it = std::lower_bound(members.begin(), members.end(), name,
                             [](const Attr& a, std::string_view n) { return a.key < n; });
  if (it == members.end() || it->key != name) return nullptr;
  return &it->value;
}

// Spaces inside an id are allowed, but not an id of white space alone, nor a carriage return,
// newline or tab at any position.
bool ValidEventId(std::string_view id) {
  return id.size() <= kMaxIdBytes && !TrimSpace(id).empty() && id.find_first_of("\r\n\t") == std::string_view::npos;
}

// Each required name has its own rule, and "level" takes the last line. A name added to kRequired
// without a branch here would be checked against the level names.
bool RequiredValid(std::string_view name, std::string_view v) {
  if (name == "component") return v == "h5" || v == "desktop";
  if (name == "event") return observability::IsRegisteredEvent(v);
  if (name == "phase") return OneOf(logging::internal::kPhases, v);
  if (name == "outcome") return OneOf(logging::internal::kOutcomes, v);
  if (name == "direction") return OneOf(logging::internal::kDirections, v);
  if (name == "trace_id") return observability::ValidTraceValue(v);
  if (name == "event_id") return ValidEventId(v);
  if (name == "message") return !v.empty() && v.size() <= kMaxMessageBytes;
  // Only the length is judged here; decodeLogRecord parses the time after cleaning, so a forbidden
  // key is reported before a malformed time.
  if (name == "time") return v.size() <= kMaxTimeBytes;
  return OneOf(kLevelNames, v);  // level
}

// Checked in this order, and the first failure is the one reported: an empty object is refused for
// "component".
constexpr std::array<std::string_view, 10> kRequired = {"component", "event",    "phase",   "outcome", "direction",
                                                         "trace_id",  "event_id", "message", "time",    "level"};

Error validateLogFields(const std::vector<Attr>& members) {
  for (std::string_view name : kRequired) {
    const Value* v = Find(members, name);
    if (v == nullptr || v->kind() != Value::Kind::kString || !RequiredValid(name, v->string_value())) {
      return NewError("Desktop structured log has invalid " + std::string(name));
    }
  }
  if (const Value* transport = Find(members, "transport")) {
    if (transport->kind() != Value::Kind::kString || !OneOf(logging::internal::kTransports, transport->string_value())) {
      return NewError("Desktop structured log has invalid transport");
    }
  }
  // Mere presence counts, whatever the value. Only the top-level member is tied to the outcome; a
  // nested error_summary may sit in a successful record. The outcome lookup needs no null check
  // because the loop above has proved it a string.
  if (Find(members, "error_summary") != nullptr) {
    const std::string_view outcome = Find(members, "outcome")->string_value();
    if (outcome != "failure" && outcome != "partial") {
      return NewError("Desktop error evidence requires failure or partial outcome");
    }
  }
  return {};
}

// Cleans v in place: payload keys refused at any depth, nesting bounded,
// every error_summary redacted.
Error cleanLogValue(Value& v, int depth) {
  // Tested on entry for scalars and containers alike, so an empty list one level too deep is
  // refused as well.
  if (depth > kMaxNesting) return NewError("Desktop structured log nesting exceeds limit");
  if (v.kind() == Value::Kind::kGroup) {
    for (Attr& member : v.mutable_group()) {
      if (forbiddenLogKey(member.key)) return NewError("Desktop structured log contains a forbidden payload field");
      if (member.key == "error_summary") {
        if (member.value.kind() != Value::Kind::kString || member.value.string_value().empty()) {
          return NewError("Desktop error summary must contain diagnostic text");
        }
        // Replaced in the tree itself, so both the encoded line and the structured record carry
        // the redacted text.
        member.value = Value::String(redaction::ErrorTextSummary(member.value.string_value(), ""));
      }
      if (Error err = cleanLogValue(member.value, depth + 1)) return err;
    }
    return {};
  }
  if (v.kind() == Value::Kind::kList) {
    for (Value& item : v.mutable_list()) {
      if (Error err = cleanLogValue(item, depth + 1)) return err;
    }
  }
  return {};
}

// Writes members in the order they stand and sorts nothing; the sorted output comes from ToValue.
// Write failures are not returned here but read from the writer afterwards.
void Encode(json::Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kGroup:
      w.BeginObject();
      for (const Attr& a : v.group()) {
        w.Key(a.key);
        Encode(w, a.value);
      }
      w.EndObject();
      return;
    case Value::Kind::kList:
      w.BeginArray();
      for (const Value& item : v.list()) Encode(w, item);
      w.EndArray();
      return;
    case Value::Kind::kString:
      w.String(v.string_value());
      return;
    case Value::Kind::kFloat64:
      w.Double(v.float64_value());
      return;
    case Value::Kind::kBool:
      w.Bool(v.bool_value());
      return;
    default:
      // Admission builds no other kinds; null stands for anything else.
      w.Null();
      return;
  }
}

}  // namespace

bool forbiddenLogKey(std::string_view key) { return OneOf(kForbiddenKeys, AsciiLower(key)); }

Result<logRecord> decodeLogRecord(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxLogRecordBytes) {
    return Fail(NewError("Desktop log record exceeds record byte limit"));
  }
  Result<json::Document> doc = json::Document::Parse(bytes);
  if (!doc) return Fail(Wrap("decode Desktop structured log", doc.error()));
  const json::Value& root = doc->root();
  if (root.kind() != json::Kind::kObject && !root.is_null()) {
    return Fail(Wrap("decode Desktop structured log",
                     NewError("json: cannot decode " + std::string(json::KindName(root.kind())) + " into an object")));
  }
  Value tree;
  // A JSON null becomes an empty record, so it is refused for its missing "component" and not as a
  // decoding failure.
  if (root.is_null()) {
    tree = Value::Group({});
  } else {
    Result<Value> converted = ToValue(root);
    if (!converted) return Fail(Wrap("decode Desktop structured log", converted.error()));
    tree = std::move(*converted);
  }

  // Validation goes first, so a record that breaks a field rule and also holds a forbidden key
  // reports the field.
  if (Error err = validateLogFields(tree.group())) return Fail(err);
  if (Error err = cleanLogValue(tree, 0)) return Fail(err);

  const std::vector<Attr>& members = tree.group();
  const std::string_view time_text = Find(members, "time")->string_value();
  Result<WallTime> time = ParseRFC3339(time_text);
  if (!time) {
    // The submitted text travels with the error as a private value, so that an error summary can
    // leave it out. It is copied because time_text points into the tree, which ends with this
    // call.
    return Fail(NewPrivateValueError(Wrap("parse Desktop log RFC3339Nano time", time.error()), std::string(time_text)));
  }
  const std::string_view level_name = Find(members, "level")->string_value();
  // The search cannot miss, since validation admitted only names from kLevelNames; the index is 0
  // to 3.
  const size_t level_index = static_cast<size_t>(
      std::find(kLevelNames.begin(), kLevelNames.end(), level_name) - kLevelNames.begin());

  json::Writer w(json::WriteOptions{.escape_html = true});
  Encode(w, tree);
  if (Error err = w.error()) return Fail(Wrap("encode Desktop structured log", err));
  logRecord out;
  out.encoded = w.Take();
  if (out.encoded.size() + 1 > kMaxEncodedLogRecordBytes) {
    return Fail(NewError("encoded Desktop log record exceeds byte limit"));
  }
  out.encoded.push_back('\n');

  out.record.time = *time;
  out.record.level = kLevelNumbers[level_index];
  out.record.message = Find(members, "message")->string_value();
  out.record.attrs.reserve(members.size() - 3);  // all but time, level and message, each there once
  // Empties the tree, so it must stay after Encode and the last Find.
  for (Attr& a : tree.mutable_group()) {
    if (a.key == "time" || a.key == "level" || a.key == "message") continue;
    out.record.attrs.push_back(std::move(a));
  }
  return out;
}

}  // namespace brindlex::desktopclient
