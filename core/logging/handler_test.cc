/*
 * These tests build loggers through NewWithOptions, or a JSONFormatter directly, over a writer
 * that keeps lines in memory, then compare the exact text of what was written. For the handler, a
 * record is made from a full set of contract attributes with chosen changes, passed to Handle, and
 * looked for either in the main output or in the emergency output. The formatter tests skip the
 * contract and check bytes against literals or against the general JSON and time functions. The
 * last tests cover level names, the settings NewWithOptions accepts or refuses, and the pairing of
 * log file and stream.
 */
#include "core/logging/handler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/base/json.h"

namespace brindlex::logging {
namespace {

// Keeps every line it is given; can be told to fail.
class CaptureWriter : public LogWriter {
 public:
  // One call adds one entry, so the size of lines() also tells how many writes were made. In
  // failing mode nothing is kept and zero bytes are reported; the error text holds <, > and & so
  // that its escaping can be checked in the emergency line.
  WriteResult Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_) return {0, NewError("disk <full> & gone")};
    lines_.emplace_back(bytes);
    return {bytes.size(), {}};
  }
  // Returns a copy made under the lock, so later writes don't change what a test is looking at.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void set_fail(bool fail) { fail_ = fail; }

 private:
  std::mutex mu_;
  bool fail_ = false;
  std::vector<std::string> lines_;
};

// Shorthand for a text attribute; G below does the same for a group of attributes.
Attr S(std::string key, std::string value) { return Attr{std::move(key), Value::String(std::move(value))}; }
// Members keep the order given, which the expected lines rely on.
Attr G(std::string key, std::vector<Attr> members) { return Attr{std::move(key), Value::Group(std::move(members))}; }

// The seven contract keys with valid values, then extra.
std::vector<Attr> Complete(std::vector<Attr> extra = {}, std::vector<Attr> overrides = {}) {
  // This order is also the order of the members in kContractJson; change both together.
  std::vector<Attr> attrs = {S("component", "desktop"),  S("event", "application.diagnostic"),
                             S("phase", "progressed"),    S("outcome", "success"),
                             S("trace_id", "trace_abc"),  S("event_id", "log_abc"),
                             S("direction", "internal")};
  // An override replaces the value where it stands, so the order of keys stays the same. An
  // override whose key is not among the seven has no effect; such attributes belong in extra.
  for (Attr& o : overrides) {
    for (Attr& a : attrs) {
      if (a.key == o.key) a = o;
    }
  }
  // Extras are appended after the overrides have been applied, so an extra named like a contract
  // key becomes a second, later occurrence. Complete({S("phase", "PROGRESSED")}) therefore carries
  // "progressed" first and "PROGRESSED" second.
  attrs.insert(attrs.end(), extra.begin(), extra.end());
  return attrs;
}

// The default message is the one AttrsOf searches for. Time and level are fixed, so the start of a
// written line can be compared literally.
Record MakeRecord(std::vector<Attr> attrs, std::string message = "window shown") {
  Record r;
  r.time = *ParseRFC3339("2024-05-01T10:00:00.25Z");
  r.level = kLevelInfo;
  r.message = std::move(message);
  r.attrs = std::move(attrs);
  return r;
}

// A logger whose two outputs are held in memory. The output setting "stdout" selects a single
// stream, and options.writer takes the place of the process's own, so no log file is involved.
struct Fixture {
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  std::shared_ptr<CaptureWriter> emergency = std::make_shared<CaptureWriter>();
  Logger logger;

  // Without the flag the emergency writer still exists but is not given to the logger, so a test
  // can assert that it stayed empty.
  explicit Fixture(bool with_emergency = true) {
    Config cfg;
    cfg.output = "stdout";
    LoggerOptions options;
    options.writer = out;
    if (with_emergency) options.emergency_writer = emergency;
    logger = *NewWithOptions("desktop", cfg, options);
  }
};

// The line's text after the built-in time, level and message members.
std::string AttrsOf(const std::string& line) {
  // The marker ends in a comma, so it matches only when at least one attribute follows the
  // message. Without a match the whole line is returned, which makes the comparison fail and shows
  // the line in full.
  const std::string marker = R"("message":"window shown",)";
  const size_t at = line.find(marker);
  if (at == std::string::npos) return line;
  return line.substr(at + marker.size());
}

// Has neither a closing brace nor a trailing comma, so a case can end the line with "}\n" or go on
// with ",...".
const std::string kContractJson =
    R"("component":"desktop","event":"application.diagnostic","phase":"progressed","outcome":"success",)"
    R"("trace_id":"trace_abc","event_id":"log_abc","direction":"internal")";

// Runs one record per case through a complete handler. Most cases start from Complete(), so that
// the defaults for incomplete records stay out of the way and only the named deviation decides the
// result.
TEST(ContractHandlerTest, WritesOrRefusesRecords) {
  struct Case {
    const char* name;
    std::vector<Attr> attrs;
    std::string message;
    std::string want_error;   // empty: written
    std::string want_attrs;   // the line after the message member, when written
  };
  // Several rules show only by comparing rows. An "error" demands outcome failure or partial, even
  // inside a group, while "error_summary" alone does not. A summary gets the message in front
  // unless it already holds it: "dial tcp: refused" becomes "window shown: dial tcp: refused", but
  // "WINDOW SHOWN late" stays. Of a repeated contract key only the first value is checked, yet
  // both are written. The rows about missing evidence use an empty message, because a message
  // would itself be put into the summary.
  const Case cases[] = {
      {"complete record as it came", Complete(), "window shown", "", kContractJson + "}\n"},
      {"phase in upper case", Complete({}, {S("phase", "PROGRESSED")}), "window shown",
       "structured log record has invalid phase", ""},
      {"trace id with a space", Complete({}, {S("trace_id", "trace abc")}), "window shown",
       "structured log record has invalid trace id", ""},
      {"blank event id", Complete({}, {S("event_id", " \t")}), "window shown",
       "structured log record has invalid event id", ""},
      {"event id of Unicode spaces", Complete({}, {S("event_id", "\xc2\xa0\xe2\x80\x83")}), "window shown",
       "structured log record has invalid event id", ""},
      {"empty event id", Complete({}, {S("event_id", "")}), "window shown",
       "structured log record has invalid event id", ""},
      {"component that is not text", Complete({}, {Attr{"component", Value::Int64(1)}}), "window shown",
       "structured log record has invalid component", ""},
      {"error with outcome success", Complete({S("error", "dial tcp: refused")}), "window shown",
       "structured log record with error requires failure or partial outcome", ""},
      {"error_summary alone with outcome success", Complete({S("error_summary", "dial tcp: refused")}),
       "window shown", "", kContractJson + R"(,"error_summary":"window shown: dial tcp: refused"})" "\n"},
      {"error and cause each become a summary in place",
       Complete({S("error", "dial failed"), S("step", "x"), Attr{"cause", Value::OfError(NewError("timeout"))}},
                {S("outcome", "failure")}),
       "window shown", "",
       R"("component":"desktop","event":"application.diagnostic","phase":"progressed","outcome":"failure",)"
       R"("trace_id":"trace_abc","event_id":"log_abc","direction":"internal",)"
       R"("error_summary":"window shown: dial failed","step":"x","error_summary":"window shown: timeout"})" "\n"},
      {"summary that already holds the message in another case",
       Complete({S("error_summary", "WINDOW SHOWN late")}), "window shown", "",
       kContractJson + R"(,"error_summary":"WINDOW SHOWN late"})" "\n"},
      {"error inside a group sets the evidence", Complete({G("ctx", {S("error", "x failed")})}), "window shown",
       "structured log record with error requires failure or partial outcome", ""},
      {"error with nothing left after redaction", Complete({S("error", "unknown")}, {S("outcome", "failure")}), "",
       "log error has no diagnostic evidence after redaction", ""},
      {"error_summary with nothing left after redaction", Complete({S("error_summary", "[redacted]")}), "",
       "log error summary has no diagnostic evidence after redaction", ""},
      {"payload keys dropped at any depth",
       Complete({S("body", "b"), G("ctx", {S("prompt", "p"), S("kept", "k")}), G("secret", {S("token", "t")}),
                 Attr{"", Value()}}),
       "window shown", "", kContractJson + R"(,"ctx":{"kept":"k"}})" "\n"},
      {"repeated contract key whose first value is valid", Complete({S("phase", "PROGRESSED")}), "window shown", "",
       kContractJson + R"(,"phase":"PROGRESSED"})" "\n"},
      {"repeated contract key whose first value is invalid",
       Complete({S("phase", "progressed")}, {S("phase", "PROGRESSED")}), "window shown",
       "structured log record has invalid phase", ""},
      {"invalid phase reported before invalid trace id and transport",
       Complete({S("transport", "carrier")}, {S("trace_id", "trace abc"), S("phase", "x")}), "window shown",
       "structured log record has invalid phase", ""},
      {"transport that is a number passes", Complete({Attr{"transport", Value::Int64(7)}}), "window shown", "",
       kContractJson + R"(,"transport":7})" "\n"},
      {"transport outside its set", Complete({S("transport", "carrier")}), "window shown",
       "structured log record has invalid transport", ""},
      {"built-in names repeated at the top level",
       Complete({S("msg", "m"), S("level", "WARN"), S("time", "t"), S("message", "x"),
                 G("g", {S("msg", "inner"), S("level", "INNER")})}),
       "window shown", "",
       kContractJson + R"(,"message":"m","level":"warn","time":"t","message":"x","g":{"msg":"inner","level":"INNER"}})"
                       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new logger for each case, so the line counts below start from zero.
    Fixture f;
    Error err = f.logger.handler->Handle(MakeRecord(c.attrs, c.message));
    // A refused record must leave the main output untouched and produce exactly one emergency
    // line, besides the returned error.
    if (!c.want_error.empty()) {
      EXPECT_EQ(err.text(), c.want_error);
      EXPECT_TRUE(f.out->lines().empty());
      EXPECT_EQ(f.emergency->lines().size(), 1u);
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    // Must stop the test on a mismatch, since the next line indexes the first entry.
    ASSERT_EQ(f.out->lines().size(), 1u);
    EXPECT_EQ(AttrsOf(f.out->lines()[0]), c.want_attrs);
    EXPECT_TRUE(f.emergency->lines().empty());
  }
}

// Removing one contract key switches the handler from checking the record to filling it in. Values
// the record did carry are then not all kept: transport "p2p" becomes "local", event id "log_abc"
// gives way to a new one, and outcome "success" becomes "failure" because an error is present.
TEST(ContractHandlerTest, FillsDefaultsForAnIncompleteRecord) {
  Fixture f;
  std::vector<Attr> attrs = Complete({S("transport", "p2p"), S("peer", "p1"), S("error", "ice failed")});
  // One missing key is enough for the record to count as incomplete.
  std::erase_if(attrs, [](const Attr& a) { return a.key == "trace_id"; });
  // Supplies the trace id for the filled record; a complete record would keep its own.
  observability::TraceContext trace{"trace_ctx"};
  ASSERT_FALSE(f.logger.handler->Handle(MakeRecord(attrs), &trace));
  ASSERT_EQ(f.out->lines().size(), 1u);
  const std::string line = f.out->lines()[0];
  const std::string prefix =
      R"({"time":"2024-05-01T10:00:00.25Z","level":"info","message":"window shown","component":"desktop",)"
      R"("event":"application.diagnostic","phase":"progressed","outcome":"failure","event_id":"log_)";
  ASSERT_EQ(line.substr(0, prefix.size()), prefix) << line;
  // The generated part of the event id differs between runs, so only its length is checked. The
  // search starts just after "log_" and finds the closing quote.
  const size_t id_end = line.find('"', prefix.size());
  EXPECT_EQ(id_end - prefix.size(), 26u) << line;
  // Comparing from that quote to the end of the line fixes the order of the remaining members:
  // defaults first, then the trace id, then the record's own attributes.
  EXPECT_EQ(line.substr(id_end),
            R"(","direction":"internal","transport":"local","trace_id":"trace_ctx","peer":"p1",)"
            R"("error_summary":"window shown: ice failed"})"
            "\n");
}

// With no trace passed, the key is left out instead of being written empty. With no error and no
// outcome given, the outcome is "unknown"; compare the "failure" of the test above.
TEST(ContractHandlerTest, DefaultFilledRecordWithoutTraceHasNoTraceId) {
  Fixture f;
  ASSERT_FALSE(f.logger.handler->Handle(MakeRecord({S("peer", "p1")})));
  const std::string line = f.out->lines().at(0);
  EXPECT_EQ(line.find("trace_id"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("outcome":"unknown")"), std::string::npos) << line;
}

// The record itself is valid and the output refuses it, so this covers the write failure path. The
// caller gets the writer's error text unchanged, while the emergency line carries it as a summary.
TEST(ContractHandlerTest, EmergencyLineIsSortedAndEscaped) {
  Fixture f;
  f.out->set_fail(true);
  Error err = f.logger.handler->Handle(MakeRecord(Complete()));
  EXPECT_EQ(err.text(), "disk <full> & gone");
  ASSERT_EQ(f.emergency->lines().size(), 1u);
  const std::string line = f.emergency->lines()[0];
  // The line is parsed to read names and values. The members are collected in the order they are
  // met, so the comparison below also checks that they are sorted by name.
  Result<json::Document> doc = json::Document::Parse(line);
  ASSERT_TRUE(doc.has_value()) << line;
  std::vector<std::string> keys;
  for (const json::Member& m : doc->root().members()) keys.push_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"component", "error_code", "error_summary", "level", "message", "time"}));
  EXPECT_EQ(doc->root().Find("error_code")->string_value(), "handler_write_failed");
  EXPECT_EQ(doc->root().Find("error_summary")->string_value(), "logging subsystem failure: disk <full> & gone");
  // Looks at the raw line because parsing has already turned the escapes back into plain
  // characters, as the value compared just above shows.
  EXPECT_NE(line.find(R"(disk \u003cfull\u003e \u0026 gone)"), std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');
}

TEST(ContractHandlerTest, WithoutEmergencyWriterFailuresAreOnlyReturned) {
  Fixture f(/*with_emergency=*/false);
  // The invalid phase makes Handle fail before anything is written, and the returned error is then
  // the sole sign of it.
  EXPECT_TRUE(f.logger.handler->Handle(MakeRecord(Complete({}, {S("phase", "nope")}))));
  EXPECT_TRUE(f.out->lines().empty());
  EXPECT_TRUE(f.emergency->lines().empty());
}

// Attributes bound before WithGroup stay outside the group, and the record's own attributes go
// inside it. The filled defaults remain at the top level, ahead of both. Payload keys are dropped
// from either source: "token" is bound, "password" comes with the record.
TEST(ContractHandlerTest, BoundAttributesAndGroupsWrapInOrder) {
  Fixture f;
  auto derived = f.logger.handler->WithAttrs({S("session", "s1"), S("token", "t")})->WithGroup("req");
  ASSERT_FALSE(derived->Handle(MakeRecord({S("path", "/a"), S("password", "p")})));
  const std::string line = f.out->lines().at(0);
  EXPECT_NE(line.find(R"("transport":"local","session":"s1","req":{"path":"/a"}})"), std::string::npos) << line;
}

TEST(JSONFormatterTest, WritesEveryValueKind) {
  auto out = std::make_shared<CaptureWriter>();
  JSONFormatter formatter(out, FormatterOptions{});
  WallTime offset_time = *ParseRFC3339("2024-05-01T12:00:00.120+02:00");
  Record r;  // zero time: no time member
  // Level 2 has no name of its own and is written as a distance from INFO.
  r.level = 2;
  r.message = "m";
  r.attrs = {
      Attr{"s", Value::String("<a&b> \"q\" \n \xff")},
      Attr{"i", Value::Int64(-3)},
      Attr{"u", Value::Uint64(18446744073709551615ull)},
      Attr{"f", Value::Float64(3)},
      Attr{"big", Value::Float64(1e21)},
      Attr{"small", Value::Float64(1e-7)},
      Attr{"nan", Value::Float64(std::nan(""))},
      Attr{"b", Value::Bool(true)},
      Attr{"n", Value()},
      Attr{"d", Value::OfDuration(std::chrono::milliseconds(1500))},
      Attr{"t", Value::Time(offset_time)},
      Attr{"e", Value::OfError(Wrap("open", NewError("gone")))},
      Attr{"empty", Value::Group({})},
      Attr{"g", Value::Group({Attr{"x", Value::Int64(1)}, Attr{"h", Value::Group({Attr{"y", Value()}})}})},
      Attr{"l", Value::List({Value::String("a"), Value::Group({}), Value::List({Value::Float64(0.5)})})},
  };
  ASSERT_FALSE(formatter.Handle(r));
  EXPECT_EQ(out->lines().at(0),
            R"({"level":"INFO+2","msg":"m","s":"<a&b> \"q\" \n \ufffd","i":-3,"u":18446744073709551615,"f":3,)"
            R"("big":1e+21,"small":1e-7,"nan":"NaN","b":true,"n":null,"d":1500000000,)"
            R"("t":"2024-05-01T12:00:00.12+02:00","e":"open: gone","g":{"x":1,"h":{"y":null}},)"
            R"("l":["a",{},[0.5]]})"
            "\n");
}

// The rewrite runs for the keys it names only (at any depth, and for the
// built-in members); the level member it gives a named level is kept from
// construction on, so a rewrite that drops it leaves no member and no comma.
TEST(JSONFormatterTest, RewriteRunsForItsKeysOnly) {
  // Handles "level" by renaming it to "lvl", or by returning an empty attribute for WARN, which
  // removes the member. For "a" the group path tells the top level from a nested place.
  RewriteAttr rewrite = [](std::span<const std::string_view> groups, Attr& attr) {
    if (attr.key == "level") {
      attr = attr.value.string_value() == "WARN" ? Attr{} : Attr{"lvl", Value::String(attr.value.string_value())};
    } else if (attr.key == "a") {
      attr.value = Value::String(groups.empty() ? "top" : "nested");
    } else {
      // Reached only if the formatter calls the rewrite for a key outside its list. The value
      // would then replace "kept" or 1 in the line and fail the comparison.
      attr.value = Value::String("not a rewrite key");
    }
  };
  auto out = std::make_shared<CaptureWriter>();
  // "b_longer" starts with the "b" used in the records, so a key matched by its beginning alone
  // would send "b" through the rewrite.
  JSONFormatter formatter(out, FormatterOptions{.rewrite = rewrite, .rewrite_keys = {"a", "level", "b_longer"}});
  struct Case {
    Level level;
    bool timed;
    std::string want;
  };
  // The WARN rows check the commas around the dropped level: untimed, "msg" must directly follow
  // the opening brace; timed, exactly one comma must separate "time" and "msg". INFO+2 shows that
  // a level without its own name is rewritten too.
  const Case cases[] = {
      {kLevelInfo, false, R"({"lvl":"INFO","msg":"m","a":"top","b":"kept","g":{"a":"nested","b":1}})"},
      {kLevelInfo + 2, false, R"({"lvl":"INFO+2","msg":"m","a":"top","b":"kept","g":{"a":"nested","b":1}})"},
      {kLevelWarn, false, R"({"msg":"m","a":"top","b":"kept","g":{"a":"nested","b":1}})"},
      {kLevelWarn, true, R"({"time":"2024-05-01T10:00:00.25Z","msg":"m","a":"top","b":"kept","g":{"a":"nested","b":1}})"},
      {kLevelError, true, R"({"time":"2024-05-01T10:00:00.25Z","lvl":"ERROR","msg":"m","a":"top","b":"kept","g":{"a":"nested","b":1}})"},
  };
  for (const Case& c : cases) {
    Record r;
    if (c.timed) r.time = *ParseRFC3339("2024-05-01T10:00:00.25Z");
    r.level = c.level;
    r.message = "m";
    r.attrs = {S("a", "x"), S("b", "kept"), G("g", {S("a", "y"), Attr{"b", Value::Int64(1)}})};
    EXPECT_EQ(formatter.Format(r), c.want + "\n") << c.level << " " << c.timed;
  }
}

// One formatter handles the whole sequence, so anything it carried over from the previous record
// would show up in the next line. The times share a second with differing fractions, name the same
// instant with another offset (12:00:00.5+02:00 is 10:00:00.5Z), and return to an earlier second
// after a zero and a very distant time.
TEST(JSONFormatterTest, TimesMatchRFC3339NanoAcrossConsecutiveRecords) {
  auto out = std::make_shared<CaptureWriter>();
  JSONFormatter formatter(out, FormatterOptions{});
  WallTime far_future;
  far_future.unix_seconds = 316224000000;  // beyond the year 9999
  WallTime offset = *ParseRFC3339("2024-05-01T12:00:00.5+02:00");
  const WallTime times[] = {
      *ParseRFC3339("2024-05-01T10:00:00.5Z"), *ParseRFC3339("2024-05-01T10:00:00.000000001Z"),
      *ParseRFC3339("2024-05-01T10:00:00Z"),   offset,
      *ParseRFC3339("2024-05-01T10:00:01.12Z"), WallTime{},
      far_future,                              *ParseRFC3339("2024-05-01T10:00:01.3Z"),
  };
  for (const WallTime& t : times) {
    Record r;
    r.time = t;
    ASSERT_FALSE(formatter.Handle(r));
  }
  const std::vector<std::string> lines = out->lines();
  // Line i is compared with time i below, so the counts have to agree first.
  ASSERT_EQ(lines.size(), std::size(times));
  for (size_t i = 0; i < lines.size(); ++i) {
    // A zero time has no member at all, so that line must begin with the level.
    const std::string want = times[i].IsZero() ? "{\"level\"" : "{\"time\":\"" + FormatRFC3339Nano(times[i]) + "\",";
    EXPECT_EQ(lines[i].substr(0, want.size()), want) << i;
  }
}

// json::FormatFloat is the reference: whatever shorter route the formatter takes, its text must be
// the same, character for character.
TEST(JSONFormatterTest, FloatsMatchTheJsonWriter) {
  auto out = std::make_shared<CaptureWriter>();
  JSONFormatter formatter(out, FormatterOptions{});
  // Chosen near the edges: both signs of zero, values on either side of 1e-6 and of 1e21, and
  // 4503599627370495.5, which is 2^52 - 0.5, the largest double with a fractional part.
  std::vector<double> values = {0.1,  41.5, 1e-6, 9.99e-7, -0.0, 0, 123456789.125, 4503599627370495.5,
                                1e15, 1e16, 9007199254740993.0, 1e20, 1e21, 123e-20, -2.5, 1.0 / 3};
  // A fixed start value makes the sequence the same on each run, so a failure can be repeated. The
  // unsigned multiplication below wraps around, which is well defined.
  uint64_t bits = 0x3ff0000000000001ull;
  for (int i = 0; i < 400; ++i) {
    bits = bits * 6364136223846793005ull + 1442695040888963407ull;
    // Mostly between 2^-21 and 2^55, where the line has a shortcut; the rest
    // anywhere.
    const uint64_t exponent = i % 4 == 0 ? (bits >> 52) % 0x7ff : 1002 + (bits >> 52) % 76;
    double v;
    // Keeps the sign and the 52 fraction bits and puts in the chosen exponent. That exponent stays
    // below 0x7ff, so neither infinity nor NaN can arise.
    const uint64_t finite = (bits & 0x800fffffffffffffull) | (exponent << 52);
    // Copying the bytes is the permitted way to read an integer's bits as a double; a pointer cast
    // would break the aliasing rules.
    std::memcpy(&v, &finite, sizeof v);
    values.push_back(v);
  }
  // Numbers of few decimals (as durations and ratios are), up to beyond
  // 2^24, with both signs: the line writes most of these without the
  // general conversion.
  for (int i = 0; i < 2000; ++i) {
    bits = bits * 6364136223846793005ull + 1442695040888963407ull;
    const int decimals = 1 + static_cast<int>(bits % 8);
    // The bound grows with the decimals, from 2^29 for one to 2^50 for eight, so the quotients
    // reach about 53.7 million and 11.3 million. Staying below 2^53 keeps the conversion to double
    // exact.
    const double digits = static_cast<double>((bits >> 8) % (uint64_t{1} << (26 + decimals * 3)));
    const double v = digits / std::pow(10.0, decimals);
    values.push_back(i % 2 == 0 ? v : -v);
  }
  // Neighbours of 2^24 = 16777216 and small values with few digits. The last one is the double
  // just above 1e-5, which must not be written as if it were 1e-5.
  for (double v : {16777215.5, 16777216.5, 16777215.000001, 0.000001, 0.0000015, 2.675, 1e-5 + 1e-21}) {
    values.push_back(v);
  }
  for (double v : values) {
    Record r;
    r.attrs = {Attr{"v", Value::Float64(v)}};
    const std::string line = formatter.Format(r);
    // A default record has no time, level INFO and an empty message, so the number is the only
    // part that varies.
    const std::string want = R"({"level":"INFO","msg":"","v":)" + *json::FormatFloat(v) + "}\n";
    EXPECT_EQ(line, want) << v;
  }
}

// Puts each special text at each position of strings of 1 to 40 characters, 7380 combinations, so
// an escape missed at one particular offset or near the end of the text is found.
// json::AppendQuoted gives the expected form.
TEST(JSONFormatterTest, StringsMatchTheJsonWriterAtEveryPosition) {
  auto out = std::make_shared<CaptureWriter>();
  JSONFormatter formatter(out, FormatterOptions{});
  // Quote, backslash and control characters, an invalid byte, valid sequences of two and three
  // bytes, the characters HTML escaping would change, and \x7f, which lies above the control range
  // that JSON requires to be escaped.
  const std::string specials[] = {"\"", "\\", "\n", "\x1f", "\xff", "\xc3\xa9", "\xe2\x80\xa8", "<&>", "\x7f"};
  for (size_t length = 1; length <= 40; ++length) {
    for (size_t pos = 0; pos < length; ++pos) {
      for (const std::string& special : specials) {
        std::string text(length, 'a');
        // Replaces one character by the whole special text, so the string can grow: 40 characters
        // with a three-byte special become 42 bytes.
        text.replace(pos, 1, special);
        Record r;
        r.attrs = {Attr{"v", Value::String(text)}};
        std::string want = R"({"level":"INFO","msg":"","v":)";
        json::AppendQuoted(want, text);
        want += "}\n";
        ASSERT_EQ(formatter.Format(r), want) << length << " " << pos;
      }
    }
  }
}

// A level between names is written from the nearest name at or below it: -1 is DEBUG+3, since -4 +
// 3 = -1. Below DEBUG there is no lower name, so the distance turns negative and -6 is DEBUG-2.
TEST(LevelTextTest, NamesAndDistances) {
  const std::pair<Level, const char*> cases[] = {{-4, "DEBUG"}, {-6, "DEBUG-2"}, {-1, "DEBUG+3"}, {0, "INFO"},
                                                 {2, "INFO+2"}, {4, "WARN"},     {8, "ERROR"},    {9, "ERROR+1"}};
  for (const auto& [level, want] : cases) EXPECT_EQ(LevelText(level), want) << level;
}

TEST(NewWithOptionsTest, ChecksFormatLevelAndOutput) {
  struct Case {
    const char* name;
    Config cfg;
    std::string want_error;
  };
  // Letter case matters for the output but not for the level: "WARN" is accepted and "File" is
  // refused. The error repeats the text as it was given, hence "Verbose" with its capital.
  const Case cases[] = {
      {"level in upper case", Config{.level = "WARN", .output = "stdout"}, ""},
      {"format text", Config{.format = "text", .output = "stdout"}, "unsupported log format: text"},
      {"unknown level keeps its case", Config{.level = "Verbose", .output = "stdout"},
       "unsupported log level: Verbose"},
      {"output File with a capital", Config{.output = "File"}, "unsupported log output: File"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Logger> got = NewWithOptions("desktop", c.cfg, LoggerOptions{});
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want_error);
  }
}

// The configured level is a lower bound, so WARN lets through 4 and above, including 9, which has
// no name of its own.
TEST(NewWithOptionsTest, LevelDecidesEnabled) {
  Result<Logger> logger = NewWithOptions("desktop", Config{.level = "WARN", .output = "stdout"}, LoggerOptions{});
  ASSERT_TRUE(logger.has_value());
  EXPECT_FALSE(logger->handler->Enabled(kLevelInfo));
  EXPECT_TRUE(logger->handler->Enabled(kLevelWarn));
  EXPECT_TRUE(logger->handler->Enabled(kLevelError + 1));
}

// An empty output setting means "both". The file takes its name from the logger's name, while
// options.component replaces that name inside the records.
TEST(NewWithOptionsTest, EmptyOutputWritesFileThenStream) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "handler_both";
  // Lines left by an earlier run, for instance one that stopped at a failed ASSERT, would spoil
  // the comparison of the whole file with a single line.
  std::filesystem::remove_all(dir);
  auto stream = std::make_shared<CaptureWriter>();
  LoggerOptions options;
  options.writer = stream;
  options.component = "shell";
  Result<Logger> logger = NewWithOptions("desktop", Config{.dir = dir.string()}, options);
  ASSERT_TRUE(logger.has_value()) << logger.error().text();
  // The record lacks the contract keys, so its component is filled in from the handler, which lets
  // the check for "shell" below succeed.
  ASSERT_FALSE(logger->handler->Handle(MakeRecord({S("k", "v")})));
  // Closing comes before the file is read, so that nothing is still waiting to be written.
  ASSERT_FALSE(logger->closer->Close());

  std::ifstream file(dir / "desktop.log");
  std::stringstream content;
  content << file.rdbuf();
  ASSERT_EQ(stream->lines().size(), 1u);
  // Both outputs must hold the same bytes, including the final newline.
  EXPECT_EQ(content.str(), stream->lines()[0]);
  EXPECT_NE(content.str().find(R"("component":"shell")"), std::string::npos) << content.str();
  std::filesystem::remove_all(dir);
}

// Empty text selects debug. Only the whole name counts, so "warning" is refused although it begins
// with "warn".
TEST(ParseLevelTest, NamesInAnyCase) {
  EXPECT_EQ(*parseLevel(""), kLevelDebug);
  EXPECT_EQ(*parseLevel("Debug"), kLevelDebug);
  EXPECT_EQ(*parseLevel("INFO"), kLevelInfo);
  EXPECT_EQ(*parseLevel("warn"), kLevelWarn);
  EXPECT_EQ(*parseLevel("eRRor"), kLevelError);
  EXPECT_FALSE(parseLevel("warning").has_value());
}

}  // namespace
}  // namespace brindlex::logging
