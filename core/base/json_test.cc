/*
 * Fixes the observable behaviour of JSON parsing, record decoding and writing through tables of
 * inputs and exact expected results. Parsing cases call Document::Parse directly when failure is
 * expected and go through MustParse otherwise. Decoding cases turn a parsed root into the local
 * records below, whose DecodeJson overloads chain Field calls on an ObjectReader and end with
 * Finish. Writing cases drive a Writer directly or parse a text and hand its root to WriteSorted.
 * Error messages are mostly compared whole, so rewording one breaks cases here. Tests share no
 * state, but raw spans point into their Document, which must stay alive while they are read.
 */
#include "core/base/json.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace brindlex::json {
namespace {

// A parse failure is recorded without stopping the test, because the fatal ASSERT macros cannot be
// used in a function that returns a value. The caller then goes on with a default Document, whose
// root is null, so its own checks usually fail as well.
Document MustParse(std::string_view text) {
  Result<Document> doc = Document::Parse(text);
  EXPECT_TRUE(doc.has_value()) << text << ": " << (doc ? "" : doc.error().text());
  return doc ? std::move(*doc) : Document();
}

// ---------------------------------------------------------------------------
// Parsing

TEST(JsonParseTest, ErrorTexts) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // Offsets are zero-based byte positions of the first byte that cannot continue the text: in "{}
  // x" the x is at 3. Input that merely stops early gets one message with no offset. A leading
  // zero is already a complete number, so in "01" the 1 counts as trailing data, while in "[01]"
  // the same digit is reported as following an array element.
  const std::vector<Case> cases = {
      {"empty", "", "unexpected end of JSON input"},
      {"only white space", " \n\t ", "unexpected end of JSON input"},
      {"truncated object", R"({"a":)", "unexpected end of JSON input"},
      {"truncated string", R"(["abc)", "unexpected end of JSON input"},
      {"truncated escape", R"("\u12)", "unexpected end of JSON input"},
      {"truncated literal", "tru", "unexpected end of JSON input"},
      {"truncated exponent", "1e+", "unexpected end of JSON input"},
      {"trailing data", "{} x", "invalid character at offset 3 after top-level value"},
      {"second value", "1 2", "invalid character at offset 2 after top-level value"},
      {"leading zero", "01", "invalid character at offset 1 after top-level value"},
      {"leading zero in array", "[01]", "invalid character at offset 2 after array element"},
      {"trailing comma in array", "[1,]", "invalid character at offset 3 looking for beginning of value"},
      {"trailing comma in object", R"({"a":1,})",
       "invalid character at offset 7 looking for beginning of object key string"},
      {"unquoted key", "{a:1}", "invalid character at offset 1 looking for beginning of object key string"},
      {"missing colon", R"({"a" 1})", "invalid character at offset 5 after object key"},
      {"missing comma in object", R"({"a":1 "b":2})", "invalid character at offset 7 after object key:value pair"},
      {"missing comma in array", "[1 2]", "invalid character at offset 3 after array element"},
      {"NaN", "NaN", "invalid character at offset 0 looking for beginning of value"},
      {"plus sign", "+1", "invalid character at offset 0 looking for beginning of value"},
      {"minus without digits", "-x", "invalid character at offset 1 in numeric literal"},
      {"point without digits", "1.e5", "invalid character at offset 2 after decimal point in numeric literal"},
      {"exponent without digits", "1e+x", "invalid character at offset 3 in exponent of numeric literal"},
      {"bad literal", "trux", "invalid character at offset 3 in literal true (expecting 'e')"},
      {"bad escape", R"("ab\x")", "invalid character at offset 4 in string escape code"},
      {"bad hex escape", R"("\u12g4")", "invalid character at offset 5 in \\u hexadecimal character escape"},
      {"raw control character", "\"a\nb\"", "invalid character at offset 2 in string literal"},
      {"invalid UTF-8 outside a string", "\xff", "invalid character at offset 0 looking for beginning of value"},
  };
  for (const Case& c : cases) {
    Result<Document> doc = Document::Parse(c.input);
    // Fatal on purpose: a successful result holds no error, so the next line must not run after
    // one.
    ASSERT_FALSE(doc.has_value()) << c.name;
    EXPECT_EQ(doc.error().text(), c.want) << c.name;
  }
}

TEST(JsonParseTest, ErrorsNeverQuoteTheInput) {
  // The marker word appears after a value, at top level, as a key with no colon, before a bad
  // escape, in a truncated array and as an array element. None of the inputs is a misspelled
  // literal, because that message does contain a single-quoted letter, the expected one.
  const std::vector<std::string> inputs = {
      R"({"token":"s3cr3t" s3cr3t})", "s3cr3t", R"({"s3cr3t"})", R"("s3cr3t\q")", R"(["s3cr3t",)",
      "[1,s3cr3t]",
  };
  for (const std::string& input : inputs) {
    Result<Document> doc = Document::Parse(input);
    ASSERT_FALSE(doc.has_value()) << input;
    // Searching for the first two characters of the marker also catches a message that quotes a
    // shortened piece of the input.
    EXPECT_EQ(doc.error().text().find("s3"), std::string::npos) << doc.error().text();
    EXPECT_EQ(doc.error().text().find('\''), std::string::npos) << doc.error().text();
  }
}

TEST(JsonParseTest, NestingDepthIsLimited) {
  struct Case {
    std::string name;
    std::string input;
    bool ok;
  };
  // Wraps a single 0 in the given number of levels, so nested(2, "[", "]") gives "[[0]]". With the
  // object opener each level is an object with one member.
  const auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "0";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // The first two rows pin the limit from both sides: exactly kMaxNestingDepth containers parse,
  // one more does not, and the number inside adds no level. The last row never closes its million
  // brackets, so the depth error has to come before the end of input is noticed, and a parser
  // recursing without a limit could exhaust the stack.
  const std::vector<Case> cases = {
      {"arrays at the limit", nested(kMaxNestingDepth, "[", "]"), true},
      {"arrays past the limit", nested(kMaxNestingDepth + 1, "[", "]"), false},
      {"objects past the limit", nested(kMaxNestingDepth + 1, R"({"a":)", "}"), false},
      {"unclosed, far past the limit", std::string(1000000, '['), false},
  };
  for (const Case& c : cases) {
    Result<Document> doc = Document::Parse(c.input);
    EXPECT_EQ(doc.has_value(), c.ok) << c.name;
    // The check above does not stop the test, so the error is read only when the parse really
    // failed.
    if (!c.ok && !doc) {
      EXPECT_EQ(doc.error().text(), "exceeded max depth") << c.name;
    }
  }
}

TEST(JsonParseTest, RawSpansAreByteExact) {
  // The blanks at both ends lie outside the root value, which therefore starts at offset 1 and
  // ends at its closing brace.
  const Document doc = MustParse(R"( { "a" : [1, 2 ] , "s" : "x\u0041\n" , "n" : 1.50 , "z" : -0 , "e" : 1E+3 } )");
  const Value& root = doc.root();
  EXPECT_EQ(root.raw(), R"({ "a" : [1, 2 ] , "s" : "x\u0041\n" , "n" : 1.50 , "z" : -0 , "e" : 1E+3 })");
  EXPECT_EQ(root.offset(), 1u);
  ASSERT_NE(root.Find("a"), nullptr);
  EXPECT_EQ(root.Find("a")->raw(), "[1, 2 ]");
  // Offsets count from the start of the whole text, not from the enclosing value: the bracket is
  // byte 9 of the document but byte 8 of the root.
  EXPECT_EQ(root.Find("a")->offset(), 9u);
  EXPECT_EQ(root.Find("a")->items()[1].raw(), "2");
  // The raw span keeps the quotes and escapes as written, while string_value gives the decoded
  // characters.
  EXPECT_EQ(root.Find("s")->raw(), R"("x\u0041\n")");
  EXPECT_EQ(root.Find("s")->string_value(), "xA\n");
  // Number text keeps the trailing zero, the sign of zero and the exponent's spelling, which a
  // conversion to double and back would lose.
  EXPECT_EQ(root.Find("n")->number_text(), "1.50");
  EXPECT_EQ(root.Find("z")->number_text(), "-0");
  EXPECT_EQ(root.Find("e")->number_text(), "1E+3");
}

TEST(JsonParseTest, StringDecoding) {
  struct Case {
    std::string name;
    std::string input;  // a JSON string literal
    std::string want;
  };
  // A surrogate pair combines as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, stored as four UTF-8
  // bytes. An unpaired half becomes U+FFFD, and a high half followed by another high half must
  // leave the second free to pair with what comes next. Malformed UTF-8 gives one U+FFFD per byte,
  // so the two bytes E2 82 give two. Some C++ literals are split because a hex escape would
  // swallow a following letter such as b, and the NUL row passes a length because the string would
  // otherwise end at the NUL.
  const std::vector<Case> cases = {
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escape", R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {"lone low surrogate", R"("\ude00")", "\xEF\xBF\xBD"},
      {"high surrogate then non-surrogate escape", R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      {"two high surrogates then a low one", R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
      {"valid UTF-8 kept", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"invalid byte", "\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"truncated sequence, one U+FFFD per byte", "\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"UTF-8 encoded surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"invalid byte after an escape", "\"\\n\xC0\"", "\n\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const Document doc = MustParse(c.input);
    EXPECT_EQ(doc.root().kind(), Kind::kString) << c.name;
    EXPECT_EQ(doc.root().string_value(), c.want) << c.name;
    // The raw span still holds the source bytes, even where string_value replaced malformed ones.
    EXPECT_EQ(doc.root().raw(), c.input) << c.name;
  }
}

TEST(JsonParseTest, MemberLookup) {
  const Document doc = MustParse(R"({"a":1,"A":2,"a":3,"Name":4,"NAME":5})");
  const Value& root = doc.root();
  // Repeated names are all kept in source order; it is the lookup that picks the last one.
  ASSERT_EQ(root.members().size(), 5u);
  EXPECT_EQ(root.members()[0].name, "a");
  EXPECT_EQ(root.Find("a")->number_text(), "3");
  // Find compares case exactly, so neither "Name" nor "NAME" answers to "name".
  EXPECT_EQ(root.Find("name"), nullptr);
  EXPECT_EQ(root.FindFold("A")->number_text(), "2");     // exact match preferred
  EXPECT_EQ(root.FindFold("name")->number_text(), "5");  // else the last folded match
  EXPECT_EQ(root.FindFold("missing"), nullptr);
}

TEST(JsonParseTest, DocumentKeepsViewsAcrossMoveAndCopy) {
  // Characters held inside the string object itself change address on a copy or move, so views
  // carried over unchanged would point into the old object.
  Document doc = MustParse("[1]");  // short enough to sit in a small-string buffer
  const Document copy = doc;
  Document moved = std::move(doc);
  // Pointers let the loop examine these two documents themselves; a list of values would make
  // further copies.
  for (const Document* d : std::vector<const Document*>{&copy, &moved}) {
    const std::string_view text = d->text();
    const std::string_view raw = d->root().items()[0].raw();
    EXPECT_EQ(raw, "1");
    // Equal characters alone would not show where the view points, so this checks that it lies
    // within the text of this very document.
    EXPECT_TRUE(raw.data() >= text.data() && raw.data() < text.data() + text.size());
  }
  EXPECT_TRUE(Document().root().is_null());
}

// ---------------------------------------------------------------------------
// Decoding

struct Inner {
  std::string url;
};

// The reader's own name, "inner", gives way to the path of the enclosing decode: a bad url in the
// second list element is reported as sample.items[1].url.
Error DecodeJson(const Value& v, Inner& out) {
  ObjectReader r(v, "inner");
  r.Field("url", out.url);
  return r.Finish();
}

// Covers the scalar types, an optional, a list, a map, a raw member and nested records. The
// initialisers matter because the tests declare a Sample without braces, which would otherwise
// leave its numbers and flag indeterminate before decoding.
struct Sample {
  bool flag = false;
  std::string name;
  int64_t count = 0;
  int16_t small = 0;
  uint64_t big = 0;
  uint16_t port = 0;
  double ratio = 0;
  std::optional<int64_t> maybe;
  std::vector<std::string> tags;
  std::map<std::string, uint64_t> counters;
  RawMessage raw;
  Inner inner;
  std::vector<Inner> items;
};

Error DecodeJson(const Value& v, Sample& out) {
  ObjectReader r(v, "sample");
  // The order of these calls decides which failure is reported. For {"name":1,"flag":"x"} both
  // members are wrong, but flag is read first and so its error wins, although name comes first in
  // the text.
  r.Field("flag", out.flag)
      .Field("name", out.name)
      .Field("count", out.count)
      .Field("small", out.small)
      .Field("big", out.big)
      .Field("port", out.port)
      .Field("ratio", out.ratio)
      .Field("maybe", out.maybe)
      .Field("tags", out.tags)
      .Field("counters", out.counters)
      .Field("raw", out.raw)
      .Field("inner", out.inner)
      .Field("items", out.items);
  return r.Finish();
}

TEST(JsonDecodeTest, FailuresNameThePathAndType) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // Integer fields judge the spelling as well as the value: 1e3 and 1.0 are whole numbers yet are
  // refused, and so is -0 for an unsigned field. The overflow rows for int64, uint64 and uint16
  // use the maximum plus one. An optional reports the type it holds, a list failure carries the
  // element's index, and a map value's failure names the map without the key.
  const std::vector<Case> cases = {
      {"string for bool", R"({"flag":"yes"})", "json: cannot decode string into sample.flag of type bool"},
      {"number for string", R"({"name":1})", "json: cannot decode number into sample.name of type string"},
      {"bool for number", R"({"count":true})", "json: cannot decode bool into sample.count of type int64"},
      {"fraction for int64", R"({"count":1.5})", "json: cannot decode number into sample.count of type int64"},
      {"exponent for int64", R"({"count":1e3})", "json: cannot decode number into sample.count of type int64"},
      {"int64 overflow", R"({"count":9223372036854775808})",
       "json: cannot decode number into sample.count of type int64"},
      {"int16 overflow", R"({"small":40000})", "json: cannot decode number into sample.small of type int16"},
      {"negative uint64", R"({"big":-1})", "json: cannot decode number into sample.big of type uint64"},
      {"negative zero uint64", R"({"big":-0})", "json: cannot decode number into sample.big of type uint64"},
      {"fraction for uint64", R"({"big":1.0})", "json: cannot decode number into sample.big of type uint64"},
      {"exponent for uint64", R"({"big":1e3})", "json: cannot decode number into sample.big of type uint64"},
      {"uint64 overflow", R"({"big":18446744073709551616})",
       "json: cannot decode number into sample.big of type uint64"},
      {"uint16 overflow", R"({"port":65536})", "json: cannot decode number into sample.port of type uint16"},
      {"float64 overflow", R"({"ratio":1e400})", "json: cannot decode number into sample.ratio of type float64"},
      {"string for optional", R"({"maybe":"1"})", "json: cannot decode string into sample.maybe of type int64"},
      {"string for list", R"({"tags":"a"})", "json: cannot decode string into sample.tags of type []string"},
      {"wrong list element", R"({"tags":["a",1]})", "json: cannot decode number into sample.tags[1] of type string"},
      {"wrong map value", R"({"counters":{"a":"x"}})",
       "json: cannot decode string into sample.counters of type uint64"},
      {"list for map", R"({"counters":[]})",
       "json: cannot decode array into sample.counters of type map[string]uint64"},
      {"nested record field", R"({"inner":{"url":5}})",
       "json: cannot decode number into sample.inner.url of type string"},
      {"array for nested record", R"({"inner":[]})", "json: cannot decode array into sample.inner of type object"},
      {"record in a list", R"({"items":[{},{"url":false}]})",
       "json: cannot decode bool into sample.items[1].url of type string"},
      {"array for the record", "[1]", "json: cannot decode array into sample of type object"},
      {"first failure wins", R"({"name":1,"flag":"x"})", "json: cannot decode string into sample.flag of type bool"},
  };
  for (const Case& c : cases) {
    const Document doc = MustParse(c.input);
    Sample sample;
    // The last argument is the root of the reported path, which is why the expected texts begin
    // with "sample".
    const Error err = Decode(doc.root(), sample, "sample");
    EXPECT_EQ(err.text(), c.want) << c.name;
  }
}

TEST(JsonDecodeTest, Values) {
  struct Case {
    std::string name;
    std::string input;
    // A fatal assertion inside one of these functions leaves only that function, not the loop that
    // calls it.
    std::function<void(const Sample&)> check;
  };
  // The two integer limits must come through exactly, which the uint64 maximum could not do by way
  // of a double. Float range is one-sided: 1e-400 is accepted as zero here, while 1e400 is an
  // error in the failure table. The value -0.25 is exact in binary, so plain equality is enough.
  const std::vector<Case> cases = {
      {"absent members give zero values", "{}",
       [](const Sample& s) {
         EXPECT_FALSE(s.flag);
         EXPECT_EQ(s.count, 0);
         EXPECT_FALSE(s.maybe.has_value());
         // A raw member tells absence from null: it is empty here, but holds the text null when
         // the member is an explicit null. An optional is empty in both cases.
         EXPECT_TRUE(s.raw.empty());
         EXPECT_TRUE(s.tags.empty());
       }},
      {"null members give zero values",
       R"({"flag":null,"name":null,"count":null,"big":null,"ratio":null,"maybe":null,"tags":null,)"
       R"("counters":null,"raw":null,"inner":null,"items":null})",
       [](const Sample& s) {
         EXPECT_FALSE(s.flag);
         EXPECT_EQ(s.name, "");
         EXPECT_EQ(s.big, 0u);
         EXPECT_FALSE(s.maybe.has_value());
         EXPECT_TRUE(s.counters.empty());
         EXPECT_EQ(s.raw.text, "null");
         EXPECT_EQ(s.inner.url, "");
       }},
      {"null record", "null", [](const Sample& s) { EXPECT_EQ(s.name, ""); }},
      {"optional zero is present", R"({"maybe":0})",
       [](const Sample& s) {
         ASSERT_TRUE(s.maybe.has_value());
         // Presence is separate from value, so a written zero must not look like a missing member.
         EXPECT_EQ(*s.maybe, 0);
       }},
      {"uint64 maximum", R"({"big":18446744073709551615})",
       [](const Sample& s) { EXPECT_EQ(s.big, std::numeric_limits<uint64_t>::max()); }},
      {"int64 minimum", R"({"count":-9223372036854775808})",
       [](const Sample& s) { EXPECT_EQ(s.count, std::numeric_limits<int64_t>::min()); }},
      {"floats", R"({"ratio":-2.5e-1})", [](const Sample& s) { EXPECT_EQ(s.ratio, -0.25); }},
      {"float underflow reads as zero", R"({"ratio":1e-400})", [](const Sample& s) { EXPECT_EQ(s.ratio, 0.0); }},
      {"last repeated member wins", R"({"name":"a","name":"b","tags":["x"],"tags":["y","z"]})",
       [](const Sample& s) {
         EXPECT_EQ(s.name, "b");
         // The later array replaces the earlier one; appending would give x, y, z.
         EXPECT_EQ(s.tags, (std::vector<std::string>{"y", "z"}));
       }},
      {"map keeps the last repeated key", R"({"counters":{"a":1,"b":2,"a":3}})",
       [](const Sample& s) { EXPECT_EQ(s.counters, (std::map<std::string, uint64_t>{{"a", 3}, {"b", 2}})); }},
      {"raw member is the exact source", R"({"raw": { "x" : [1, "\u0041" ] } })",
       [](const Sample& s) { EXPECT_EQ(s.raw.text, R"({ "x" : [1, "\u0041" ] })"); }},
      {"unknown members ignored", R"({"other":{"deep":[1]},"name":"n"})",
       [](const Sample& s) { EXPECT_EQ(s.name, "n"); }},
      {"names match exactly by default", R"({"NAME":"n"})", [](const Sample& s) { EXPECT_EQ(s.name, ""); }},
      {"nested records", R"({"inner":{"url":"u"},"items":[{"url":"a"},null,{"url":"c"}]})",
       [](const Sample& s) {
         EXPECT_EQ(s.inner.url, "u");
         ASSERT_EQ(s.items.size(), 3u);
         // A null element keeps its place as a default record, so the elements after it do not
         // shift.
         EXPECT_EQ(s.items[1].url, "");
         EXPECT_EQ(s.items[2].url, "c");
       }},
  };
  for (const Case& c : cases) {
    // The checks inside the functions do not print the case name, so the trace attaches it to
    // their failures.
    SCOPED_TRACE(c.name);
    const Document doc = MustParse(c.input);
    Sample sample;
    const Error err = Decode(doc.root(), sample, "sample");
    ASSERT_FALSE(err) << err.text();
    c.check(sample);
  }
}

TEST(JsonDecodeTest, FoldCaseAndStrict) {
  struct Case {
    std::string name;
    std::string input;
    ObjectReader::Options options;
    // The name is compared even when an error is expected: an unknown member makes Finish fail but
    // does not undo a field already filled.
    std::string want_name;
    std::string want_error;
    // The default lets the other rows leave this out. An empty string means that no extra read is
    // made.
    std::string also_get = {};  // a member read with Get before Finish
  };
  // With folding, an exact name beats a folded one wherever it stands, and among folded ones the
  // last wins. In strict mode with folding, every spelling that matches counts as known, so the
  // NAME that lost to name is not reported. The unknown name is printed in escaped form, with a
  // line feed as \n and byte 1 as \x01.
  const std::vector<Case> cases = {
      {"fold matches other case", R"({"NAME":"x"})", {.fold_case = true}, "x", ""},
      {"fold prefers the exact name", R"({"name":"exact","NAME":"fold"})", {.fold_case = true}, "exact", ""},
      {"fold takes the last folded match", R"({"NAME":"a","Name":"b"})", {.fold_case = true}, "b", ""},
      {"strict refuses unknown members", R"({"name":"x","extra":1})", {.strict = true}, "x",
       R"(json: unknown field "extra")"},
      {"strict quotes the name safely", "{\"a\\\"b\\n\\u0001\":1}", {.strict = true}, "",
       R"(json: unknown field "a\"b\n\x01")"},
      {"strict without fold refuses other case", R"({"NAME":"x"})", {.strict = true}, "",
       R"(json: unknown field "NAME")"},
      {"strict with fold knows every folded match", R"({"NAME":"x","name":"y"})",
       {.fold_case = true, .strict = true}, "y", ""},
      {"strict counts members read with Get", R"({"name":"x","extra":1})", {.strict = true}, "x", "", "extra"},
  };
  for (const Case& c : cases) {
    const Document doc = MustParse(c.input);
    std::string name;
    ObjectReader r(doc.root(), "rec", c.options);
    r.Field("name", name);
    // Get has to come before Finish, because reading a member marks it as known and Finish is
    // where leftover members are reported.
    if (!c.also_get.empty()) {
      EXPECT_NE(r.Get(c.also_get), nullptr) << c.name;
    }
    EXPECT_EQ(r.Finish().text(), c.want_error) << c.name;
    EXPECT_EQ(name, c.want_name) << c.name;
  }
}

TEST(JsonDecodeTest, ReaderPresence) {
  const Document doc = MustParse(R"({"a":null,"b":1})");
  ObjectReader r(doc.root(), "rec");
  // A member whose value is null is still present; a missing one gives a null pointer from Get,
  // which must be tested before use.
  EXPECT_TRUE(r.Has("a"));
  EXPECT_TRUE(r.Get("a")->is_null());
  EXPECT_FALSE(r.Has("c"));
  EXPECT_EQ(r.Get("c"), nullptr);
}

// ---------------------------------------------------------------------------
// Writing

TEST(JsonWriteTest, Goldens) {
  struct Case {
    std::string name;
    WriteOptions options;
    std::function<void(Writer&)> build;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short escapes", {}, [](Writer& w) { w.String("\"\\\n\r\t\b\f/"); }, R"("\"\\\n\r\t\b\f/")"},
      {"other control characters", {}, [](Writer& w) { w.String(std::string("\x00\x01\x1f\x7f", 4)); },
       "\"\\u0000\\u0001\\u001f\x7f\""},
      {"line and paragraph separators", {}, [](Writer& w) { w.String("a\xE2\x80\xA8" "b\xE2\x80\xA9"); },
       R"("a\u2028b\u2029")"},
      {"HTML characters kept by default", {}, [](Writer& w) { w.String("<a href=\"x\">&</a>"); },
       R"("<a href=\"x\">&</a>")"},
      {"HTML characters escaped on request", {.escape_html = true}, [](Writer& w) { w.String("<a>&"); },
       R"("\u003ca\u003e\u0026")"},
      {"HTML escaping applies to keys", {.escape_html = true},
       [](Writer& w) { w.BeginObject().Key("<k>").Null().EndObject(); }, R"({"\u003ck\u003e":null})"},
      {"invalid UTF-8, one U+FFFD per byte", {}, [](Writer& w) { w.String("a\xFF" "b\xE2\x82"); },
       R"("a\ufffdb\ufffd\ufffd")"},
      {"valid UTF-8 as it is", {}, [](Writer& w) { w.String("\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD"); },
       "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"commas and colons", {},
       [](Writer& w) {
         // The writer places the commas itself. Key suppresses the comma before its value, so the
         // array opens right after the colon; the first element only marks the array as non-empty,
         // and each later one puts a comma in front.
         w.BeginObject().Key("a").Int(-1).Key("b").BeginArray().Uint(18446744073709551615u).Bool(true).Null();
         // The open array is remembered in the writer, so the chain can be split between
         // statements.
         w.Double(0.5).EndArray().Key("c").Raw(R"({"x":1})").Key("d").Bool(false).EndObject();
       },
       R"({"a":-1,"b":[18446744073709551615,true,null,0.5],"c":{"x":1},"d":false})"},
      {"empty containers", {},
       [](Writer& w) { w.BeginArray().BeginObject().EndObject().BeginArray().EndArray().EndArray(); }, "[{},[]]"},
      {"int64 minimum", {}, [](Writer& w) { w.Int(std::numeric_limits<int64_t>::min()); }, "-9223372036854775808"},
      {"base64 members take their commas", {.escape_html = true},
       [](Writer& w) {
         // The three bytes FB FF 3E split into the 6-bit values 62, 63, 60 and 62, which encode as
         // +/8+. The > is encoded rather than escaped despite the HTML option. Empty input still
         // yields a pair of quotes, and the key after it shows that writing resumes at the right
         // place.
         w.BeginObject().Key("a").Base64("\xfb\xff>").Key("b").Base64("").Key("c").Int(1).EndObject();
       },
       R"({"a":"+/8+","b":"","c":1})"},
  };
  for (const Case& c : cases) {
    Writer w(c.options);
    c.build(w);
    EXPECT_FALSE(w.error()) << c.name;
    EXPECT_EQ(w.text(), c.want) << c.name;
  }
}

TEST(JsonWriteTest, Floats) {
  struct Case {
    double value;
    std::string want;
  };
  // Plain notation covers magnitudes from 1e-6 up to but not including 1e21, plus zero with its
  // sign. For 123456.789 the shortest digits are 123456789 with exponent 5, so six digits go
  // before the point. For 1e20 the single digit is padded with 20 zeros, and for -1e-6 five zeros
  // follow the point. Outside the range a padded exponent such as e-07 is cut to e-7, while
  // three-digit exponents stay whole.
  const std::vector<Case> cases = {
      {3, "3"},
      {0.5, "0.5"},
      {0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {0.000001, "0.000001"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012345678.0, "123456789012345680"},
      {1.0000000000000002, "1.0000000000000002"},
      {-1e-6, "-0.000001"},
      {-2.5e25, "-2.5e+25"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    Result<std::string> text = FormatFloat(c.value);
    ASSERT_TRUE(text.has_value()) << c.want;
    EXPECT_EQ(*text, c.want);
  }
}

TEST(JsonWriteTest, UnsupportedFloats) {
  struct Case {
    double value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {HUGE_VAL, "json: unsupported value: +Inf"},
      {-HUGE_VAL, "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    Result<std::string> text = FormatFloat(c.value);
    ASSERT_FALSE(text.has_value()) << c.want;
    EXPECT_EQ(text.error().text(), c.want);
    Writer w;
    // The array is still finished after the refused number, with null in its place. The valid 1
    // that follows must not clear the recorded error.
    w.BeginArray().Double(c.value).Double(1).EndArray();
    EXPECT_EQ(w.error().text(), c.want);
  }
}

TEST(JsonWriteTest, SortedGoldens) {
  struct Case {
    std::string name;
    std::string input;
    WriteOptions options;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"members sorted", R"({"b":1,"a":2})", {}, R"({"a":2,"b":1})"},
      {"byte order of names", "{\"b\":1,\"B\":2,\"a\":3,\"\xC3\xA9\":4,\"_\":5}", {},
       "{\"B\":2,\"_\":5,\"a\":3,\"b\":1,\"\xC3\xA9\":4}"},
      {"last repeated name wins", R"({"a":1,"b":2,"a":3})", {}, R"({"a":3,"b":2})"},
      {"numbers as shortest doubles", "[1.0, 1e3, -0, 1.50, 1E21, 0.0000001, 12345678901234567890]", {},
       "[1,1000,-0,1.5,1e+21,1e-7,12345678901234567000]"},
      {"nested values sorted, white space dropped",
       R"( { "z" : { "y" : 1 , "x" : [ { "b" : true , "a" : null } ] } } )", {},
       R"({"z":{"x":[{"a":null,"b":true}],"y":1}})"},
      {"strings re-escaped", R"({"s":"\u003c\u00e9\/\u2028"})", {}, "{\"s\":\"<\xC3\xA9/\\u2028\"}"},
      {"strings re-escaped for HTML", R"({"s":"\u003c&"})", {.escape_html = true}, R"({"s":"\u003c\u0026"})"},
  };
  for (const Case& c : cases) {
    const Document doc = MustParse(c.input);
    Writer w(c.options);
    WriteSorted(w, doc.root());
    EXPECT_FALSE(w.error()) << c.name;
    EXPECT_EQ(w.text(), c.want) << c.name;
  }
}

TEST(JsonWriteTest, SortedRefusesNumbersBeyondDoubles) {
  // Parsing accepts the number because it keeps its text. The range matters once WriteSorted
  // converts it: the conversion fails, the leading minus selects negative infinity, and Double
  // refuses that with the message expected below.
  const Document doc = MustParse(R"({"a":-1e400})");
  Writer w;
  WriteSorted(w, doc.root());
  EXPECT_EQ(w.error().text(), "json: unsupported value: -Inf");
}

}  // namespace
}  // namespace brindlex::json
