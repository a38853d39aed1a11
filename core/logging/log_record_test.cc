/*
 * Checks decodeLogRecord and forbiddenLogKey through their public results: which records are
 * admitted, the error text of refused ones, the encoded line and the structured record. Most
 * inputs come from RecordJson, which starts from a valid record and changes a few members, so a
 * refusal can be traced to that change. Quoted, Nested, RecordPaddedTo and RecordOfSize build the
 * texts, depths and sizes that sit right on a limit or one step past it.
 */
#include "core/logging/log_record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "core/redaction/core_summary.h"

namespace brindlex::desktopclient {
namespace {

using logging::Value;

// A valid record; each override replaces a member's raw JSON text, or
// removes the member when it is nullopt.
std::string RecordJson(const std::map<std::string, std::optional<std::string>>& overrides = {}) {
  // Values are raw JSON, so a string carries its own quotes and an override can supply a number,
  // null or object just as well.
  std::map<std::string, std::optional<std::string>> members = {
      {"component", R"("desktop")"},     {"event", R"("application.diagnostic")"},
      {"phase", R"("progressed")"},      {"outcome", R"("success")"},
      {"direction", R"("internal")"},    {"trace_id", R"("trace_abc")"},
      {"event_id", R"("log_abc")"},      {"message", R"("window shown")"},
      {"time", R"("2024-05-01T10:00:00.5+02:00")"}, {"level", R"("info")"},
  };
  // A name not in the table adds a member. The map holds each name once and in ascending order, so
  // repeated or unsorted members need JSON written by hand.
  for (const auto& [name, value] : overrides) members[name] = value;
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (!value) continue;
    // A size above 1 means a member already follows the opening brace. Testing the loop position
    // would go wrong when the first member is removed.
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":" + *value;
  }
  return out + "}";
}

// Adds quotes but escapes nothing, so text must hold no quote, backslash or control character.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A value nested in `containers` objects, counting the record itself.
std::string Nested(int containers) {
  // The loop starts at 1 because the record is the first container: Nested(8) opens seven objects
  // around the 1, which puts it at depth 8, the deepest admitted.
  std::string open, close;
  for (int i = 1; i < containers; ++i) {
    open += R"({"n":)";
    close += "}";
  }
  return open + "1" + close;
}

// A record of exactly size bytes: a valid record padded with white space.
std::string RecordPaddedTo(size_t size) {
  // Trailing white space counts toward the input limit but is gone from the encoded line, so these
  // records test the input limit alone. size must not be below the plain record's, or the unsigned
  // subtraction wraps.
  const std::string record = RecordJson();
  return record + std::string(size - record.size(), ' ');
}

// A record of exactly size bytes whose "note" member is made of fill.
std::string RecordOfSize(size_t size, char fill) {
  // The base already holds an empty note, so each fill character adds exactly one byte to it.
  const std::string base = RecordJson({{"note", R"("")"}});
  return RecordJson({{"note", Quoted(std::string(size - base.size(), fill))}});
}

// Error texts are compared in full where this code words them, and by prefix where another layer
// supplies the rest, so rewording a message in decodeLogRecord means updating the table.
TEST(DecodeLogRecordTest, AdmitsOrRefusesByTheContract) {
  struct Case {
    const char* name;
    std::string input;
    std::string want_error;  // empty: admitted; a trailing '*' compares the prefix
  };
  // Limits come in pairs, the last admitted value and the first refused. With 'x' as fill the
  // encoded line is the input plus a newline, so 65535 bytes give 65536 and pass, while 65536 give
  // 65537 and fail although the input itself is within bounds. The '<' row has an admissible input
  // size too, but grows sixfold per fill character. The row with both a forbidden key and a bad
  // component fixes the order of the checks: the component is reported.
  const Case cases[] = {
      {"valid record", RecordJson(), ""},
      {"record of exactly 65536 bytes", RecordPaddedTo(65536), ""},
      {"record of 65537 bytes", RecordPaddedTo(65537), "Desktop log record exceeds record byte limit"},
      {"compact record whose line with its newline is 65536 bytes", RecordOfSize(65535, 'x'), ""},
      {"compact record whose line with its newline is 65537 bytes", RecordOfSize(65536, 'x'),
       "encoded Desktop log record exceeds byte limit"},
      {"empty input", "", "Desktop log record exceeds record byte limit"},
      {"65536 bytes that grow past the limit when < is escaped", RecordOfSize(65536, '<'),
       "encoded Desktop log record exceeds byte limit"},
      {"not JSON", "{\"component\":", "decode Desktop structured log: *"},
      {"trailing data", RecordJson() + "{}", "decode Desktop structured log: *"},
      {"an array, not an object", "[1]", "decode Desktop structured log: *"},
      {"JSON null lacks every member", "null", "Desktop structured log has invalid component"},
      {"number beyond a 64-bit float", RecordJson({{"n", "1e400"}}), "decode Desktop structured log: *"},
      {"component agent", RecordJson({{"component", R"("agent")"}}), "Desktop structured log has invalid component"},
      {"component h5", RecordJson({{"component", R"("h5")"}}), ""},
      {"level in capitals", RecordJson({{"level", R"("WARN")"}}), "Desktop structured log has invalid level"},
      {"phase timed_out", RecordJson({{"phase", R"("timed_out")"}}), ""},
      {"phase without its underscore", RecordJson({{"phase", R"("timedout")"}}),
       "Desktop structured log has invalid phase"},
      {"unregistered event", RecordJson({{"event", R"("no.such.event")"}}), "Desktop structured log has invalid event"},
      {"direction outside the set", RecordJson({{"direction", R"("h5_to_h5")"}}),
       "Desktop structured log has invalid direction"},
      {"outcome outside the set", RecordJson({{"outcome", R"("ok")"}}), "Desktop structured log has invalid outcome"},
      {"missing member", RecordJson({{"direction", std::nullopt}}), "Desktop structured log has invalid direction"},
      {"null member", RecordJson({{"outcome", "null"}}), "Desktop structured log has invalid outcome"},
      {"member of another type", RecordJson({{"message", "7"}}), "Desktop structured log has invalid message"},
      {"trace_id with a space", RecordJson({{"trace_id", R"("trace abc")"}}),
       "Desktop structured log has invalid trace_id"},
      {"trace_id of 129 bytes", RecordJson({{"trace_id", Quoted(std::string(129, 't'))}}),
       "Desktop structured log has invalid trace_id"},
      {"event_id of 128 bytes", RecordJson({{"event_id", Quoted(std::string(128, 'e'))}}), ""},
      {"event_id of 129 bytes", RecordJson({{"event_id", Quoted(std::string(129, 'e'))}}),
       "Desktop structured log has invalid event_id"},
      {"event_id of three spaces", RecordJson({{"event_id", R"("   ")"}}),
       "Desktop structured log has invalid event_id"},
      {"event_id with a tab", RecordJson({{"event_id", R"("log\tabc")"}}),
       "Desktop structured log has invalid event_id"},
      {"message of 2048 bytes", RecordJson({{"message", Quoted(std::string(2048, 'm'))}}), ""},
      {"message of 2049 bytes", RecordJson({{"message", Quoted(std::string(2049, 'm'))}}),
       "Desktop structured log has invalid message"},
      {"empty message", RecordJson({{"message", R"("")"}}), "Desktop structured log has invalid message"},
      {"time of 65 bytes", RecordJson({{"time", Quoted(std::string(65, '1'))}}),
       "Desktop structured log has invalid time"},
      {"time without a zone offset", RecordJson({{"time", R"("2024-05-01T10:00:00")"}}),
       "parse Desktop log RFC3339Nano time: *"},
      {"time with a lower-case t", RecordJson({{"time", R"("2024-05-01t10:00:00Z")"}}),
       "parse Desktop log RFC3339Nano time: *"},
      {"transport websocket in capitals", RecordJson({{"transport", R"("WebSocket")"}}),
       "Desktop structured log has invalid transport"},
      {"transport of another type", RecordJson({{"transport", "1"}}), "Desktop structured log has invalid transport"},
      {"transport websocket", RecordJson({{"transport", R"("websocket")"}}), ""},
      {"error_summary beside outcome success", RecordJson({{"error_summary", R"("dial failed")"}}),
       "Desktop error evidence requires failure or partial outcome"},
      {"empty error_summary", RecordJson({{"outcome", R"("failure")"}, {"error_summary", R"("")"}}),
       "Desktop error summary must contain diagnostic text"},
      {"error_summary that is not text", RecordJson({{"outcome", R"("partial")"}, {"error_summary", "3"}}),
       "Desktop error summary must contain diagnostic text"},
      {"nested empty error_summary", RecordJson({{"detail", R"({"error_summary":""})"}}),
       "Desktop error summary must contain diagnostic text"},
      {"nested Authorization", RecordJson({{"detail", R"({"list":[{"req":{"Authorization":"x"}}]})"}}),
       "Desktop structured log contains a forbidden payload field"},
      {"error as a text", RecordJson({{"error", R"("dial failed")"}}),
       "Desktop structured log contains a forbidden payload field"},
      {"payload key beside an invalid contract member",
       RecordJson({{"error", R"("x")"}, {"component", R"("agent")"}}), "Desktop structured log has invalid component"},
      {"key that only contains a payload key", RecordJson({{"body_bytes", "12"}, {"tokens_used", "3"}}), ""},
      {"value inside eight containers", RecordJson({{"deep", Nested(8)}}), ""},
      {"value inside nine containers", RecordJson({{"deep", Nested(9)}}), "Desktop structured log nesting exceeds limit"},
      {"empty list inside nine containers", RecordJson({{"deep", R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":[[]]}}}}}}})"}}),
       "Desktop structured log nesting exceeds limit"},
  };
  for (const Case& c : cases) {
    // Adds the case name to each failure below, since all rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    Result<logRecord> got = decodeLogRecord(c.input);
    if (c.want_error.empty()) {
      // The streamed error is evaluated only when the expectation fails, so a successful result is
      // never asked for its error.
      EXPECT_TRUE(got.has_value()) << got.error().text();
      continue;
    }
    // Stops the whole test on an unexpected admission, because the next line reads an error that
    // would not exist.
    ASSERT_FALSE(got.has_value());
    const std::string text = got.error().text();
    if (c.want_error.back() == '*') {
      // Drops the star and compares that many leading characters; the full text is streamed so
      // that a mismatch also shows the tail.
      EXPECT_EQ(text.substr(0, c.want_error.size() - 1), c.want_error.substr(0, c.want_error.size() - 1)) << text;
    } else {
      EXPECT_EQ(text, c.want_error);
    }
  }
}

TEST(DecodeLogRecordTest, RefusesEveryForbiddenKeyAtTopLevelAndDeepInside) {
  // Written out again because the list in the code has internal linkage and can't be reached from
  // here. A key added to or removed from the one needs the same change in the other.
  const char* const kForbidden[] = {
      "body",     "title",     "token",      "cause",       "error",         "cookie",        "prompt",
      "passwd",   "secret",    "api_key",    "content",     "cookies",       "password",      "reasoning",
      "tool_input", "tool_output", "access_token", "request_body", "authorization", "refresh_token",
      "response_body", "redaction_values"};
  // Guards this list against a lost entry; without it, a dropped key would just go untested.
  ASSERT_EQ(std::size(kForbidden), 22u);
  for (const char* key : kForbidden) {
    const std::string member = Quoted(key) + R"(:"x")";
    // Each key is tried as a top-level member and inside an object within a list, which proves
    // that cleaning descends through both kinds of container. The deep value stands at depth 5,
    // well inside the nesting limit, so only the key can cause the refusal.
    for (const std::string& record :
         {RecordJson({{key, R"("x")"}}), RecordJson({{"detail", R"({"list":[{"req":{)" + member + "}}]}"}})}) {
      Result<logRecord> got = decodeLogRecord(record);
      ASSERT_FALSE(got.has_value()) << key << " in " << record;
      EXPECT_EQ(got.error().text(), "Desktop structured log contains a forbidden payload field") << key;
    }
  }
}

TEST(DecodeLogRecordTest, TimeFailureSummaryHidesTheSubmittedText) {
  // The zone offset is missing, so the text passes the length check and fails only in the time
  // parser. The year 2031 differs from the one in the default record, so finding it in the summary
  // could only mean that the submitted text leaked.
  Result<logRecord> got = decodeLogRecord(RecordJson({{"time", R"("2031-07-19T08:09:10")"}}));
  ASSERT_FALSE(got.has_value());
  const std::string summary = ErrorSummary(got.error());
  // The step that failed must stay visible; only the value is hidden.
  EXPECT_NE(summary.find("parse Desktop log RFC3339Nano time"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("2031"), std::string::npos) << summary;
}

TEST(DecodeLogRecordTest, EncodesSortedCompactJsonWithHtmlEscapes) {
  // Written by hand because RecordJson can neither repeat a name nor leave members unsorted.
  // "zeta" comes first, "y" stands before "x" in the nested object, and "dup" appears twice.
  Result<logRecord> got = decodeLogRecord(
      R"({"zeta":1.0,"level":"warn","message":"a<b & c>d","time":"2024-05-01T10:00:00Z","component":"h5",)"
      R"("event":"application.diagnostic","phase":"failed","outcome":"failure","direction":"internal",)"
      R"("trace_id":"t","event_id":"e","detail":{"y":[1e21,0.5,true,null],"x":"1e-7"},"n":1e-7,"dup":1,"dup":2})");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Members are sorted at both levels while the list keeps its order, and the later "dup" wins.
  // Numbers are rewritten from their float value, so 1.0 becomes 1 and 1e21 becomes 1e+21, but the
  // string "1e-7" stays a string. The last piece is the single closing newline.
  EXPECT_EQ(got->encoded,
            R"({"component":"h5","detail":{"x":"1e-7","y":[1e+21,0.5,true,null]},"direction":"internal","dup":2,)"
            R"("event":"application.diagnostic","event_id":"e","level":"warn",)"
            R"("message":"a\u003cb \u0026 c\u003ed","n":1e-7,"outcome":"failure","phase":"failed",)"
            R"("time":"2024-05-01T10:00:00Z","trace_id":"t","zeta":1})"
            "\n");
}

TEST(DecodeLogRecordTest, BuildsTheStructuredRecord) {
  // The outcome is set to failure because a top-level error_summary is refused beside the default
  // success. One summary sits at the top and one two objects down, so redaction is checked at both
  // places.
  Result<logRecord> got = decodeLogRecord(RecordJson(
      {{"outcome", R"("failure")"},
       {"error_summary", R"("refresh failed: Authorization: Bearer abc.def.ghi")"},
       {"detail", R"({"count":2,"inner":{"error_summary":"cookie=sid=1"}})"}}));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const logging::Record& r = got->record;
  EXPECT_EQ(r.level, logging::kLevelInfo);
  EXPECT_EQ(r.message, "window shown");
  // Both the half second and the submitted +02:00 offset survive; the time is not converted to
  // UTC.
  EXPECT_EQ(FormatRFC3339Nano(r.time), "2024-05-01T10:00:00.5+02:00");

  // Holds pointers into the record's attributes, valid as long as got is alive and unchanged.
  std::map<std::string, const Value*> attrs;
  for (const logging::Attr& a : r.attrs) attrs[a.key] = &a.value;
  // These three have fields of their own in the record, so leaving them among the attributes would
  // write them twice.
  EXPECT_EQ(attrs.count("time") + attrs.count("level") + attrs.count("message"), 0u);
  // Ends the test if the key is missing, since operator[] would insert a null pointer and the next
  // line would follow it.
  ASSERT_EQ(attrs.count("error_summary"), 1u);
  EXPECT_EQ(attrs["error_summary"]->string_value(), "refresh failed: Authorization: [redacted]");
  ASSERT_EQ(attrs["detail"]->kind(), Value::Kind::kGroup);
  const auto& detail = attrs["detail"]->group();
  ASSERT_EQ(detail.size(), 2u);
  // Index 0 is "count" and index 1 "inner" because members are sorted by name.
  EXPECT_EQ(detail[0].key, "count");
  // A whole number such as 2 arrives as a float too; there is no integer kind in an admitted
  // record.
  EXPECT_EQ(detail[0].value.kind(), Value::Kind::kFloat64);
  EXPECT_EQ(detail[1].value.group()[0].value.string_value(), "cookie=[redacted]");
  // The line is checked apart from the attributes, as it is encoded in a step of its own: the
  // redacted form must be in it and the raw token must not.
  EXPECT_NE(got->encoded.find(R"("error_summary":"cookie=[redacted]")"), std::string::npos) << got->encoded;
  EXPECT_EQ(got->encoded.find("abc.def"), std::string::npos) << got->encoded;
}

// Would catch the name and number tables in the code drifting out of step, for instance after a
// level is inserted in only one of them.
TEST(DecodeLogRecordTest, MapsEveryLevelName) {
  const std::pair<const char*, logging::Level> levels[] = {
      {"debug", logging::kLevelDebug}, {"info", logging::kLevelInfo},
      {"warn", logging::kLevelWarn},   {"error", logging::kLevelError}};
  for (const auto& [name, level] : levels) {
    Result<logRecord> got = decodeLogRecord(RecordJson({{"level", Quoted(name)}}));
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(got->record.level, level) << name;
  }
}

// Matches ignore case but need the whole key: "error_summary" begins with the forbidden "error"
// and "tokens" with "token", yet both must pass. The first is a member that records are meant to
// carry.
TEST(ForbiddenLogKeyTest, WholeKeysInAnyCase) {
  EXPECT_TRUE(forbiddenLogKey("Authorization"));
  EXPECT_TRUE(forbiddenLogKey("REDACTION_VALUES"));
  EXPECT_TRUE(forbiddenLogKey("cause"));
  EXPECT_FALSE(forbiddenLogKey("error_summary"));
  EXPECT_FALSE(forbiddenLogKey("tokens"));
  EXPECT_FALSE(forbiddenLogKey(""));
}

}  // namespace
}  // namespace brindlex::desktopclient
