/*
 * Turns untrusted text into typed records, or refuses it with an error that names the first broken
 * rule. Text goes through size limits, then parsing, then field rules, so later checks can rely on
 * what earlier ones settled, and the order also decides which message a caller sees. The attribute
 * and signal readers take their word lists from the shared phase schema, while the byte, URL and
 * node limits are constants here. Absence of a phase attribute or record is a success holding an
 * empty optional, not an error. The functions keep no state between calls.
 */
#include "core/protocol/p2p_phase_readers.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "core/protocol/contracts.h"
#include "core/protocol/p2p_service_hints.h"

namespace brindlex::protocol {

namespace {

// Inclusive limit: a signal of exactly 65536 bytes is still parsed, and 65537 is refused.
constexpr size_t kSignalBudgetBytes = 65536;
constexpr size_t kMaxTurnURLs = 32;
// Shared by the configuration snapshot and the RTT summary, so a change here moves both limits.
constexpr size_t kMaxTurnNodes = 8;
constexpr size_t kMaxNodeURLs = 4;
constexpr size_t kMaxSummaryBytes = 4096;
constexpr int64_t kMaxRTTMillis = 3000;

bool PhaseListContains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Splits on every single blank and keeps empty pieces, so stray blanks stay visible to the caller.
// "1 offer v4-first " gives four tokens, the last one empty, and an empty text gives one empty
// token.
std::vector<std::string_view> SplitBlanks(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t blank = text.find(' ', start);
    out.push_back(text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) return out;
    start = blank + 1;
  }
}

// Accepts exactly 32 lowercase hex digits. Refusing uppercase gives each key one spelling, which
// the duplicate checks on plain strings below depend on.
bool ServerKey(std::string_view key) {
  return key.size() == 32 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Only maps members to fields. An absent member leaves its default, so absent and explicit zero
// look the same in the result; ReadP2PICEPhaseSignal settles presence and meaning itself.
Error DecodeJson(const json::Value& v, P2PICEPhaseRecord& out) {
  json::ObjectReader r(v, "P2PICEPhaseRecord");
  r.Field("v", out.version)
      .Field("op", out.operation)
      .Field("family", out.family)
      .Field("seq", out.sequence)
      .Field("last_seq", out.last_sequence)
      .Field("reason", out.reason)
      .Field("result", out.result);
  return r.Finish();
}

// Consumes tokens left to right: version, direction, mode, then a reason for v6-fallback, then a
// result for an answer. "1 answer v6-fallback exhausted no-family" uses all five, while "1 offer
// v4-first" stops after three.
Result<P2PICEPhaseDescription> parseICEPhaseValue(std::string_view value) {
  const p2pICEPhaseSchema& schema = P2PICEPhaseSchema();
  if (static_cast<int64_t>(value.size()) > schema.AttributeValueMaxBytes) {
    return Fail(NewError("ICE phase attribute exceeds its size limit"));
  }
  // Only printable ASCII and the blank pass. Bytes above 127 fail whether char is signed
  // (negative, so below 32) or unsigned (above 126).
  if (std::any_of(value.begin(), value.end(), [](char c) { return c < 32 || c > 126; })) {
    return Fail(NewError("ICE phase attribute must use ASCII tokens"));
  }
  const std::vector<std::string_view> tokens = SplitBlanks(value);
  // The count is tested first because tokens[0] and tokens[2] are read in the same condition. The
  // direction is judged further down, so an unknown mode is reported ahead of an unknown
  // direction.
  if (tokens.size() < 3 || tokens[0] != "1" || !PhaseListContains(schema.Modes, tokens[2])) {
    return Fail(NewError("unsupported ICE phase attribute"));
  }
  P2PICEPhaseDescription out{std::string(tokens[1]), std::string(tokens[2]), "", ""};
  // Index of the first token not yet consumed; each optional field advances it by one.
  size_t next = 3;
  if (out.mode == "v6-fallback") {
    if (next >= tokens.size() || !PhaseListContains(schema.FallbackReasons, tokens[next])) {
      return Fail(NewError("invalid ICE phase fallback reason"));
    }
    out.reason = tokens[next++];
  }
  if (out.direction == "answer") {
    if (next >= tokens.size() || !PhaseListContains(schema.Results, tokens[next])) {
      return Fail(NewError("invalid ICE phase answer"));
    }
    out.result = tokens[next++];
  } else if (out.direction != "offer") {
    return Fail(NewError("invalid ICE phase direction"));
  }
  // Leftover tokens mean a field that this mode or direction does not take, or a stray blank. "1
  // offer v4-first accept" ends here with next at 3 and four tokens.
  if (next != tokens.size()) return Fail(NewError("invalid ICE phase attribute fields"));
  return out;
}

// Scans the whole description even after a match, since a second attribute must turn the result
// into an error.
Result<std::optional<P2PICEPhaseDescription>> ReadP2PICEPhaseSDP(std::string_view sdp) {
  const std::string attribute = "a=" + P2PICEPhaseSchema().Attribute;
  std::optional<P2PICEPhaseDescription> found;
  bool media = false;
  size_t start = 0;
  // The last line needs no newline: its end becomes sdp.size(), start moves one past that and the
  // loop stops. Text ending in a newline, or empty text, yields one harmless empty line.
  while (start <= sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(start, end - start);
    // Lines may end in CRLF or in a bare LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.size() >= 2 && line.starts_with("m=")) media = true;
    // The name must be followed by a colon or by nothing, so a longer name that merely begins the
    // same way is skipped as another attribute.
    const bool is_attribute =
        line == attribute || (line.starts_with(attribute) && line.size() > attribute.size() && line[attribute.size()] == ':');
    if (!is_attribute) continue;
    // The bare name has to be refused before the substr below, whose start would lie past the end
    // of the line and throw.
    if (found || media || line.size() == attribute.size()) {
      return Fail(NewError("invalid or duplicate ICE phase session attribute"));
    }
    auto parsed = parseICEPhaseValue(line.substr(attribute.size() + 1));
    if (!parsed) return Fail(parsed.error());
    found = *parsed;
  }
  return found;
}

// Renders the fields and parses them again, so the rules live in parseICEPhaseValue alone. The
// final comparison catches blanks inside a field: the reason "timeout accept" with no result
// parses as two fields and differs from the input.
bool Valid(const P2PICEPhaseDescription& description) {
  std::string value = "1 " + description.direction + " " + description.mode;
  if (!description.reason.empty()) value += " " + description.reason;
  if (!description.result.empty()) value += " " + description.result;
  auto parsed = parseICEPhaseValue(value);
  return parsed && *parsed == description;
}

// Leading zeros are allowed, so "007" passes as 7.
bool validP2PPhaseSequence(std::string_view text, bool positive) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow shows up in ec: 18446744073709551615 passes and 18446744073709551616 does not.
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  return !positive || value != 0;
}

// Decodes the message twice: into typed fields for the values, and into raw member maps to learn
// which keys were present. The operation then selects the fields that are required, and the rest
// are forbidden.
Result<std::optional<P2PICEPhaseSignal>> ReadP2PICEPhaseSignal(std::string_view text) {
  const p2pICEPhaseSchema& schema = P2PICEPhaseSchema();
  if (text.size() > kSignalBudgetBytes) return Fail(NewError("ICE phase signal exceeds signaling budget"));
  auto doc = json::Document::Parse(text);
  std::map<std::string, json::RawMessage> members;
  Error err = doc ? json::Decode(doc->root(), members) : doc.error();
  // The document is touched only when err is empty, which implies that the parse succeeded.
  if (!err && doc->root().kind() != json::Kind::kObject) err = NewError("not a JSON object");
  if (err) return Fail(Wrap("decode ICE signal", err));
  // An ordinary signal without a phase record leaves here as an empty optional, and its other
  // members are not judged.
  if (!members.contains(schema.RecordField)) return std::optional<P2PICEPhaseSignal>{};

  P2PICEPhaseSignal signal;
  {
    json::ObjectReader r(doc->root(), "P2PICEPhaseSignal");
    r.Field(schema.RecordField, signal.phase)
        .Field("candidate", signal.candidate)
        .Field("sdpMid", signal.sdp_mid)
        .Field("sdpMLineIndex", signal.sdp_mline_index);
    if (Error e = r.Finish()) return Fail(Wrap("decode ICE phase signal", e));
  }
  // The typed record cannot tell "family":0 from no family, so presence is read from the raw
  // members.
  std::map<std::string, json::RawMessage> record;
  const json::Value* record_value = doc->root().Find(schema.RecordField);
  Error record_err = json::Decode(*record_value, record);
  if (!record_err && record_value->kind() != json::Kind::kObject) record_err = NewError("not a JSON object");
  if (record_err) return Fail(Wrap("decode ICE phase record", record_err));

  const P2PICEPhaseRecord& phase = signal.phase;
  auto op = schema.Operations.find(phase.operation);
  if (phase.version != 1 || op == schema.Operations.end()) return Fail(NewError("unsupported ICE phase record"));
  const std::vector<std::string>& required = op->second;
  // Required fields come before values, so a missing seq is named as such and not reported as an
  // invalid sequence.
  for (const std::string& field : required) {
    if (!record.contains(field)) return Fail(NewError("ICE phase record requires " + field));
  }
  // Forbids by presence, even for a default value: switch6 with "family":0 is refused. The members
  // v and op are not listed because every record is tested for them above.
  for (const char* field : {"family", "seq", "last_seq", "reason", "result"}) {
    if (record.contains(field) && !PhaseListContains(required, field)) {
      return Fail(NewError(std::string("ICE phase record forbids ") + field));
    }
  }
  if (phase.family != 0 && phase.family != 4 && phase.family != 6) {
    return Fail(NewError("invalid ICE phase address family"));
  }
  // Zero passed the range check because it also stands for an absent family; an operation that
  // requires one must say 4 or 6.
  if (PhaseListContains(required, "family") && phase.family == 0)
    return Fail(NewError("ICE phase address family is required"));
  // Key presence counts here too, so an empty candidate string is still a candidate field.
  const bool candidate_fields =
      members.contains("candidate") || members.contains("sdpMid") || members.contains("sdpMLineIndex");
  if (phase.operation != "candidate" && candidate_fields) {
    return Fail(NewError("ICE phase record contains candidate fields"));
  }
  // Candidate numbers exclude 0, whereas last_seq of gather-done may be 0.
  if (phase.operation == "candidate" && (signal.candidate.empty() || !validP2PPhaseSequence(phase.sequence, true))) {
    return Fail(NewError("invalid numbered ICE candidate"));
  }
  if (phase.operation == "gather-done" && !validP2PPhaseSequence(phase.last_sequence, false)) {
    return Fail(NewError("invalid ICE phase completion sequence"));
  }
  if (PhaseListContains(required, "reason") && !PhaseListContains(schema.StageReasons, phase.reason)) {
    return Fail(NewError("invalid ICE phase transition reason"));
  }
  if (phase.operation == "switch6-ack" && !PhaseListContains(schema.SwitchResults, phase.result)) {
    return Fail(NewError("invalid ICE phase transition result"));
  }
  // phase refers into signal, so it must not be read after this move.
  return std::optional<P2PICEPhaseSignal>{std::move(signal)};
}

// All three counters must be positive, and unlike a phase record the family cannot be 0.
bool Valid(const P2PNativePath& path) {
  return validP2PPhaseSequence(path.owner, true) && validP2PPhaseSequence(path.revision, true) &&
         validP2PPhaseSequence(path.generation, true) && (path.family == 4 || path.family == 6);
}

bool Valid(const P2PPathConfirmation& confirmation) {
  return !confirmation.connection_id.empty() && validP2PPhaseSequence(confirmation.sequence, true) &&
         Valid(confirmation.path);
}

// Checks the scalars first, then the URL list, then the nodes, which are compared against that
// list. An empty URL list or node list passes, and expires_at is only required to be positive, not
// compared with a clock.
Error ValidateP2PTurnConfigSnapshot(bool independent_node, std::string_view cloud_instance, int64_t revision,
                                    int64_t expires_at, const std::vector<std::string>& urls,
                                    const std::vector<P2PTurnNodeAddresses>& nodes) {
  if (Error err = RequireP2PIdentity("cloud_instance_id", cloud_instance)) return err;
  if (revision <= 0) return NewError("p2p TURN config revision must be at least 1");
  if (expires_at <= 0) return NewError("p2p TURN config expiry is required");
  if (urls.size() > kMaxTurnURLs) {
    return NewError("p2p TURN config carries " + std::to_string(urls.size()) + " URLs, max " +
                    std::to_string(kMaxTurnURLs));
  }
  for (const std::string& url : urls) {
    if (Error err = RequireP2PIdentity("turn_url", url)) return err;
  }
  // Nodes may be listed only when independent_node is set.
  if (nodes.size() > kMaxTurnNodes || (!nodes.empty() && !independent_node)) {
    return NewError("invalid independent TURN node inventory");
  }
  std::set<std::string> seen;
  for (const P2PTurnNodeAddresses& node : nodes) {
    // The insert both records the key and detects a repeat; it runs only for a well-formed key.
    if (!ServerKey(node.server_key) || !seen.insert(node.server_key).second || node.urls.empty() ||
        node.urls.size() > kMaxNodeURLs) {
      return NewError("invalid independent TURN node");
    }
    for (const std::string& url : node.urls) {
      if (!PhaseListContains(urls, url)) return NewError("independent TURN node address is outside the inventory");
    }
  }
  return {};
}

// Shape and fields are checked for all entries before any value is judged. "[]" is valid and gives
// an empty summary.
Result<P2PTurnRTTSummary> DecodeP2PTurnRTTSummary(std::string_view text) {
  // The first byte must be the bracket itself, so leading blanks are refused as well.
  if (text.empty() || text.size() > kMaxSummaryBytes || text.front() != '[') {
    return Fail(NewError("invalid TURN RTT summary size or shape"));
  }
  // Keeps the message fixed and attaches the decoder's error as its cause.
  auto fields_error = [](const Error& cause) {
    return Fail(WithCause("invalid TURN RTT summary fields", cause));
  };
  auto doc = json::Document::Parse(text);
  if (!doc) return fields_error(doc.error());
  if (doc->root().kind() != json::Kind::kArray) return fields_error(NewError("not a JSON array"));
  const auto& items = doc->root().items();
  P2PTurnRTTSummary summary;
  std::vector<bool> complete;
  for (const json::Value& item : items) {
    P2PTurnRTTSample sample;
    json::ObjectReader r(item, "P2PTurnRTTSample", {.strict = true});
    r.Field("server_key", sample.server_key)
        .Field("rtt_ms", sample.rtt_ms)
        .Field("reachable", sample.reachable)
        .Field("age_seconds", sample.age_seconds);
    if (Error err = r.Finish()) return fields_error(err);
    // Notes presence now and reports it after the node limit, so an oversized list gets the limit
    // error first. A missing server_key is not noted, because its empty default fails ServerKey
    // below.
    complete.push_back(r.Has("rtt_ms") && r.Has("reachable") && r.Has("age_seconds"));
    summary.push_back(std::move(sample));
  }
  if (summary.size() > kMaxTurnNodes) return Fail(NewError("TURN RTT summary exceeds the node limit"));
  if (std::find(complete.begin(), complete.end(), false) != complete.end()) {
    return Fail(NewError("TURN RTT summary is missing a required field"));
  }
  std::set<std::string> seen;
  for (const P2PTurnRTTSample& sample : summary) {
    // An RTT of 0 is accepted only for an unreachable node; 3000 is the highest value accepted.
    if (!ServerKey(sample.server_key) || !seen.insert(sample.server_key).second || sample.rtt_ms < 0 ||
        sample.rtt_ms > kMaxRTTMillis || (sample.reachable && sample.rtt_ms == 0)) {
      return Fail(NewError("invalid TURN RTT summary entry"));
    }
  }
  return summary;
}

}  // namespace brindlex::protocol
