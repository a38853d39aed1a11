#include "core/logging/handler.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/base/json.h"
#include "core/base/strings.h"
#include "core/ids/ids.h"
#include "core/ids/registry.h"
#include "core/logging/background_writer.h"
#include "core/logging/internal/emergency_line.h"
#include "core/logging/internal/same_bytes.h"
#include "core/logging/internal/vocabulary.h"
#include "core/logging/rotating_writer.h"
#include "core/redaction/redact.h"

namespace brindlex::logging {
namespace {

using internal::OneOf;

constexpr std::array<std::string_view, 6> kComponents = {"h5", "agent", "cloud", "desktop", "mock_pay", "dashboard"};

// The seven keys whose presence makes a record complete, in the order their
// values are checked, then the optional "transport".
constexpr std::array<std::string_view, 8> kContractKeys = {"component", "event",     "phase",   "trace_id",
                                                           "event_id",  "direction", "outcome", "transport"};
constexpr size_t kRequiredContractKeys = 7;
constexpr size_t kTransport = 7;

constexpr std::string_view kEmergencyContext = "logging subsystem failure";

// Whether key is the literal text (length first, then the bytes in a few
// word compares without a library call).
template <size_t N>
[[gnu::always_inline]] inline bool KeyIs(std::string_view key, const char (&text)[N]) {
  return key.size() == N - 1 && internal::SameBytes(key.data(), text, N - 1);
}

// The index of key in kContractKeys, or -1. Every record passes each of its
// keys through here, so the length is tested before any text.
[[gnu::always_inline]] inline int ContractKeyIndex(std::string_view key) {
  switch (key.size()) {
    case 5:
      if (KeyIs(key, "event")) return 1;
      if (KeyIs(key, "phase")) return 2;
      return -1;
    case 7:
      return KeyIs(key, "outcome") ? 6 : -1;
    case 8:
      if (KeyIs(key, "trace_id")) return 3;
      if (KeyIs(key, "event_id")) return 4;
      return -1;
    case 9:
      if (KeyIs(key, "component")) return 0;
      if (KeyIs(key, "direction")) return 5;
      if (KeyIs(key, "transport")) return 7;
      return -1;
    default:
      return -1;
  }
}

enum class KeyKind { kPlain, kPayload, kError, kErrorSummary };

// Payload attributes ("body", "title", "token", "prompt", "content",
// "password", "authorization") never reach a log line; "error" and "cause"
// become summaries.
[[gnu::always_inline]] inline KeyKind ClassifyKey(std::string_view key) {
  switch (key.size()) {
    case 4:
      return KeyIs(key, "body") ? KeyKind::kPayload : KeyKind::kPlain;
    case 5:
      if (KeyIs(key, "title") || KeyIs(key, "token")) return KeyKind::kPayload;
      if (KeyIs(key, "error") || KeyIs(key, "cause")) return KeyKind::kError;
      return KeyKind::kPlain;
    case 6:
      return KeyIs(key, "prompt") ? KeyKind::kPayload : KeyKind::kPlain;
    case 7:
      return KeyIs(key, "content") ? KeyKind::kPayload : KeyKind::kPlain;
    case 8:
      return KeyIs(key, "password") ? KeyKind::kPayload : KeyKind::kPlain;
    case 13:
      if (KeyIs(key, "authorization")) return KeyKind::kPayload;
      if (KeyIs(key, "error_summary")) return KeyKind::kErrorSummary;
      return KeyKind::kPlain;
    default:
      return KeyKind::kPlain;
  }
}

// The value of a top-level "level" attribute in lower case.
[[gnu::noinline]] void LowerLevel(Value& value) {
  if (value.kind() != Value::Kind::kString) {
    value = Value::String(AsciiLower(ValueText(value)));
    return;
  }
  const std::string_view text = value.string_value();
  if (text.size() > Value::kInlineText) {
    if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      value = Value::String(AsciiLower(text));
    }
    return;
  }
  // Short texts (as the level names are) are lowered on the stack.
  char lower[Value::kInlineText];
  bool changed = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      changed = true;
    }
    lower[i] = c;
  }
  if (changed) value = Value::String(std::string_view(lower, text.size()));
}

// The file format's own names: "message" for the message and lower-case
// level names, at the top level only. The formatter calls it for the keys
// of kContractRewriteKeys only.
const std::vector<std::string> kContractRewriteKeys = {"msg", "level"};
void ContractRewrite(std::span<const std::string_view> groups, Attr& attr) {
  if (!groups.empty()) return;
  if (KeyIs(attr.key, "msg")) {
    attr.key = "message";
  } else if (KeyIs(attr.key, "level")) {
    LowerLevel(attr.value);
  }
}

Error SanitizeList(std::vector<Attr>& attrs, std::string_view message, bool& evidence);

// Sanitises one attribute in place; kept tells whether it stays. Sets
// evidence for an "error" or "cause" at any depth.
Error SanitizeAttr(Attr& attr, std::string_view message, bool& evidence, bool& kept) {
  kept = false;
  if (attr.key.empty() && attr.value.kind() == Value::Kind::kNull) return {};
  switch (ClassifyKey(attr.key)) {
    case KeyKind::kPayload:
      return {};
    case KeyKind::kError: {
      std::string summary = redaction::ErrorTextSummary(ValueText(attr.value), message);
      if (summary.empty()) return NewError("log error has no diagnostic evidence after redaction");
      attr = Attr{"error_summary", Value::String(std::move(summary))};
      evidence = true;
      kept = true;
      return {};
    }
    case KeyKind::kErrorSummary: {
      std::string summary = redaction::ErrorTextSummary(ValueText(attr.value), message);
      if (summary.empty()) return NewError("log error summary has no diagnostic evidence after redaction");
      attr.value = Value::String(std::move(summary));
      kept = true;
      return {};
    }
    case KeyKind::kPlain:
      break;
  }
  if (attr.value.kind() == Value::Kind::kGroup) {
    if (Error err = SanitizeList(attr.value.mutable_group(), message, evidence)) return err;
    kept = !attr.value.group().empty();
    return {};
  }
  kept = true;
  return {};
}

// Whether SanitizeAttr keeps attr exactly as it is: a scalar under a key
// that no rule names.
inline bool PassesUnchanged(const Attr& attr) {
  const Value::Kind kind = attr.value.kind();
  if (kind == Value::Kind::kGroup) return false;
  if (attr.key.empty()) return kind != Value::Kind::kNull;
  return ClassifyKey(attr.key) == KeyKind::kPlain;
}

// Sanitises attrs in place, keeping the order of what stays.
Error SanitizeList(std::vector<Attr>& attrs, std::string_view message, bool& evidence) {
  // Most attributes pass unchanged and are only moved once one before them
  // was dropped.
  size_t kept_count = 0;
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (!PassesUnchanged(attrs[i])) {
      bool kept = false;
      if (Error err = SanitizeAttr(attrs[i], message, evidence, kept)) return err;
      if (!kept) continue;
    }
    if (kept_count != i) attrs[kept_count] = std::move(attrs[i]);
    ++kept_count;
  }
  if (kept_count != attrs.size()) attrs.erase(attrs.begin() + static_cast<std::ptrdiff_t>(kept_count), attrs.end());
  return {};
}

// attr inside groups (outermost first; empty names skipped).
Attr WrapInGroups(Attr attr, const std::vector<std::string>& groups) {
  for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
    if (g->empty()) continue;
    std::vector<Attr> wrapped;
    wrapped.push_back(std::move(attr));
    attr = Attr{*g, Value::Group(std::move(wrapped))};
  }
  return attr;
}

bool ContractValueValid(size_t index, std::string_view v) {
  switch (index) {
    case 0:
      return OneOf(kComponents, v);
    case 1:
      return observability::IsRegisteredEvent(v);
    case 2:
      return OneOf(internal::kPhases, v);
    case 3:
      return observability::ValidTraceValue(v);
    case 4: {
      // A first byte that is printable ASCII other than a space settles it.
      if (!v.empty() && static_cast<unsigned char>(v[0]) > ' ' && static_cast<unsigned char>(v[0]) < 0x80) return true;
      return !TrimSpace(v).empty();
    }
    case 5:
      return OneOf(internal::kDirections, v);
    default:
      return OneOf(internal::kOutcomes, v);
  }
}

// A top-level key's place in kContractKeys (-1 for none) and its sanitising
// rule, from one test of its length: the record's own keys are classified
// once for both.
struct TopKey {
  int contract;
  KeyKind kind;
};

[[gnu::always_inline]] inline TopKey ClassifyTopKey(std::string_view key) {
  switch (key.size()) {
    case 4:
      return {-1, KeyIs(key, "body") ? KeyKind::kPayload : KeyKind::kPlain};
    case 5:
      if (KeyIs(key, "event")) return {1, KeyKind::kPlain};
      if (KeyIs(key, "phase")) return {2, KeyKind::kPlain};
      return {-1, ClassifyKey(key)};
    case 6:
      return {-1, KeyIs(key, "prompt") ? KeyKind::kPayload : KeyKind::kPlain};
    case 7:
      if (KeyIs(key, "outcome")) return {6, KeyKind::kPlain};
      return {-1, KeyIs(key, "content") ? KeyKind::kPayload : KeyKind::kPlain};
    case 8:
      if (KeyIs(key, "trace_id")) return {3, KeyKind::kPlain};
      if (KeyIs(key, "event_id")) return {4, KeyKind::kPlain};
      return {-1, KeyIs(key, "password") ? KeyKind::kPayload : KeyKind::kPlain};
    case 9:
      if (KeyIs(key, "component")) return {0, KeyKind::kPlain};
      if (KeyIs(key, "direction")) return {5, KeyKind::kPlain};
      if (KeyIs(key, "transport")) return {7, KeyKind::kPlain};
      return {-1, KeyKind::kPlain};
    case 13:
      return {-1, ClassifyKey(key)};
    default:
      return {-1, KeyKind::kPlain};
  }
}

// The contract check of a record's own attributes, made on the values as they
// came in (the first attribute of each contract key counts). The evidence
// rule needs the sanitised attributes, so the check is finished after
// sanitising.
struct ContractCheck {
  unsigned seen = 0;     // bit i: kContractKeys[i] was met
  unsigned invalid = 0;  // bit i: its value breaks its rule
  bool outcome_allows_error = false;

  bool complete() const {
    constexpr unsigned kRequired = (1u << kRequiredContractKeys) - 1;
    return (seen & kRequired) == kRequired;
  }

  // The first contract key whose value breaks its rule, then the evidence
  // rule, then the transport; for a complete record.
  Error Finish(bool evidence) const {
    for (size_t i = 0; i < kRequiredContractKeys; ++i) {
      if ((invalid & (1u << i)) == 0) continue;
      std::string name(kContractKeys[i]);
      std::replace(name.begin(), name.end(), '_', ' ');
      return NewError("structured log record has invalid " + name);
    }
    if (evidence && !outcome_allows_error) {
      return NewError("structured log record with error requires failure or partial outcome");
    }
    if ((invalid & (1u << kTransport)) != 0) return NewError("structured log record has invalid transport");
    return {};
  }

  void Note(int index, const Value& v) {
    const unsigned bit = 1u << index;
    if ((seen & bit) != 0) return;
    seen |= bit;
    const bool text = v.kind() == Value::Kind::kString;
    if (static_cast<size_t>(index) == kTransport) {
      // A transport that is not text passes.
      if (text && !OneOf(internal::kTransports, v.string_value())) invalid |= bit;
      return;
    }
    if (!text || !ContractValueValid(static_cast<size_t>(index), v.string_value())) {
      invalid |= bit;
      return;
    }
    if (index == 6) {
      const std::string_view outcome = v.string_value();
      outcome_allows_error = outcome == "failure" || outcome == "partial";
    }
  }
};

// Checks and sanitises the record's own attributes in one pass, keeping the
// order of what stays; as SanitizeList, with each key's contract member noted
// before its attribute is sanitised.
Error CheckAndSanitize(std::vector<Attr>& attrs, std::string_view message, bool& evidence, ContractCheck& check) {
  size_t kept_count = 0;
  for (size_t i = 0; i < attrs.size(); ++i) {
    Attr& attr = attrs[i];
    const TopKey key = ClassifyTopKey(attr.key);
    if (key.contract >= 0) check.Note(key.contract, attr.value);
    const Value::Kind kind = attr.value.kind();
    const bool unchanged = key.kind == KeyKind::kPlain && kind != Value::Kind::kGroup &&
                           (!attr.key.empty() || kind != Value::Kind::kNull);
    if (!unchanged) {
      bool kept = false;
      if (Error err = SanitizeAttr(attr, message, evidence, kept)) return err;
      if (!kept) continue;
    }
    if (kept_count != i) attrs[kept_count] = std::move(attr);
    ++kept_count;
  }
  if (kept_count != attrs.size()) attrs.erase(attrs.begin() + static_cast<std::ptrdiff_t>(kept_count), attrs.end());
  return {};
}

class NoopCloser : public LogCloser {
 public:
  Error Close() override { return {}; }
};

struct Output {
  std::shared_ptr<LogWriter> writer;
  std::shared_ptr<LogCloser> closer;
};

std::shared_ptr<LogWriter> StreamOr(const std::shared_ptr<LogWriter>& stream, int fd, const char* name) {
  if (stream) return stream;
  return std::make_shared<FdWriter>(fd, name);
}

Result<Output> openWriter(std::string_view name, const Config& cfg, Duration rotation,
                          const MaintenanceCallback& on_maintenance_error, const std::shared_ptr<LogWriter>& stream) {
  const std::string& output = cfg.output;
  if (output == "stdout") return Output{StreamOr(stream, STDOUT_FILENO, "/dev/stdout"), std::make_shared<NoopCloser>()};
  if (output == "stderr") return Output{StreamOr(stream, STDERR_FILENO, "/dev/stderr"), std::make_shared<NoopCloser>()};
  if (output != "file" && output != "both" && !output.empty()) {
    return Fail(NewError("unsupported log output: " + output));
  }
  Result<std::shared_ptr<RotatingFileWriter>> file = openManagedLogFile(name, cfg, rotation, on_maintenance_error);
  if (!file) return Fail(file.error());
  if (output == "file") return Output{*file, *file};
  return Output{std::make_shared<FanOutWriter>(*file, StreamOr(stream, STDOUT_FILENO, "/dev/stdout")), *file};
}

}  // namespace

namespace internal {

Result<std::string> loggingEmergencyFields(std::string_view component, std::string_view error_code,
                                           const Error& failure) {
  json::Writer w(json::WriteOptions{.escape_html = true});
  w.BeginObject()
      .Key("component")
      .String(component)
      .Key("error_code")
      .String(error_code)
      .Key("error_summary")
      .String(redaction::ErrorSummary(failure, kEmergencyContext))
      .Key("level")
      .String("error")
      .Key("message")
      .String(kEmergencyContext)
      .Key("time")
      .String(FormatRFC3339Nano(NowUTC()))
      .EndObject();
  if (Error err = w.error()) return Fail(err);
  return w.Take();
}

}  // namespace internal

Result<Level> parseLevel(std::string_view text) {
  const std::string lower = AsciiLower(text);
  if (lower.empty() || lower == "debug") return kLevelDebug;
  if (lower == "info") return kLevelInfo;
  if (lower == "warn") return kLevelWarn;
  if (lower == "error") return kLevelError;
  return Fail(NewError("unsupported log level: " + std::string(text)));
}

contractHandler::contractHandler(std::string component, std::shared_ptr<const JSONFormatter> next,
                                 std::shared_ptr<LogWriter> emergency_writer)
    : component_(std::move(component)), next_(std::move(next)), emergency_writer_(std::move(emergency_writer)) {}

Error contractHandler::Emergency(std::string_view error_code, const Error& failure) const {
  if (emergency_writer_) {
    Result<std::string> line = internal::loggingEmergencyFields(component_, error_code, failure);
    if (line) {
      line->push_back('\n');
      emergency_writer_->Write(*line);
    }
  }
  return failure;
}

Error contractHandler::Handle(Record record, const observability::TraceContext* trace) const {
  // Bound attributes first, each in the groups it was bound in, then the
  // record's own in the handler's groups.
  bool evidence = false;
  std::vector<Attr> sanitized;
  for (const boundAttr& bound : attrs_) {
    std::vector<Attr> one = {bound.attr};
    if (Error err = SanitizeList(one, record.message, evidence)) {
      return Emergency("error_evidence_sanitization_failed", err);
    }
    for (Attr& a : one) sanitized.push_back(WrapInGroups(std::move(a), bound.groups));
  }
  ContractCheck check;
  if (Error err = CheckAndSanitize(record.attrs, record.message, evidence, check)) {
    return Emergency("error_evidence_sanitization_failed", err);
  }
  if (sanitized.empty() && groups_.empty()) {
    sanitized = std::move(record.attrs);
  } else {
    sanitized.reserve(sanitized.size() + record.attrs.size());
    for (Attr& a : record.attrs) sanitized.push_back(WrapInGroups(std::move(a), groups_));
  }

  if (check.complete()) {
    if (Error err = check.Finish(evidence)) return Emergency("invalid_structured_record", err);
    record.attrs = std::move(sanitized);
  } else {
    Result<std::string> event_id = ids::New("log");
    if (!event_id) return Emergency("event_generation_failed", Wrap("generate diagnostic event id", event_id.error()));
    std::vector<Attr>& attrs = record.attrs;
    attrs.clear();
    attrs.reserve(sanitized.size() + kContractKeys.size());
    attrs.push_back(Attr{"component", Value::String(component_)});
    attrs.push_back(Attr{"event", Value::String("application.diagnostic")});
    attrs.push_back(Attr{"phase", Value::String("progressed")});
    attrs.push_back(Attr{"outcome", Value::String(evidence ? "failure" : "unknown")});
    attrs.push_back(Attr{"event_id", Value::String(std::move(*event_id))});
    attrs.push_back(Attr{"direction", Value::String("internal")});
    attrs.push_back(Attr{"transport", Value::String("local")});
    if (trace != nullptr && observability::ValidTraceValue(trace->TraceID)) {
      attrs.push_back(Attr{"trace_id", Value::String(trace->TraceID)});
    }
    for (Attr& a : sanitized) {
      if (ContractKeyIndex(a.key) < 0) attrs.push_back(std::move(a));
    }
  }

  if (Error err = next_->Handle(std::move(record))) return Emergency("handler_write_failed", err);
  return {};
}

std::shared_ptr<const contractHandler> contractHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto derived = std::make_shared<contractHandler>(*this);
  for (Attr& a : attrs) derived->attrs_.push_back(boundAttr{groups_, std::move(a)});
  return derived;
}

std::shared_ptr<const contractHandler> contractHandler::WithGroup(std::string name) const {
  auto derived = std::make_shared<contractHandler>(*this);
  if (!name.empty()) derived->groups_.push_back(std::move(name));
  return derived;
}

Result<Logger> NewWithOptions(std::string_view name, const Config& cfg, LoggerOptions options) {
  if (!cfg.format.empty() && cfg.format != "json") return Fail(NewError("unsupported log format: " + cfg.format));
  Result<Level> level = parseLevel(cfg.level);
  if (!level) return Fail(level.error());
  const Duration rotation = cfg.rotation_interval > Duration::zero() ? cfg.rotation_interval : std::chrono::hours(1);
  Result<Output> output = openWriter(name, cfg, rotation, options.on_maintenance_error, options.writer);
  if (!output) return Fail(output.error());
  std::string component = options.component.empty() ? std::string(name) : std::move(options.component);
  if (options.background) {
    BackgroundLogOutputs bg =
        backgroundLogOutputs(component, std::move(output->writer), std::move(output->closer), options.emergency_writer);
    output->writer = std::move(bg.writer);
    output->closer = std::move(bg.closer);
    options.emergency_writer = std::move(bg.emergency_writer);
  }
  auto formatter = std::make_shared<const JSONFormatter>(output->writer, FormatterOptions{*level, ContractRewrite, kContractRewriteKeys});
  auto handler = std::make_shared<const contractHandler>(std::move(component), std::move(formatter),
                                                         std::move(options.emergency_writer));
  return Logger{std::move(handler), std::move(output->closer)};
}

}  // namespace brindlex::logging
