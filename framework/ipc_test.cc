/*
 * Checks how a page call's JSON payload turns into typed C++ values and which exact error text
 * comes back when it can't. Each test parses a literal object with Args::Parse, mostly through
 * MustParse, then asks for keys with Get<T>; Outcome flattens a result to "ok" or its error so
 * both can be compared as strings. Point stands in for a handler's own record type, decoded
 * through its DecodeJson overload. The error strings are compared whole, so a change of wording in
 * the decoders fails here.
 */
#include "framework/ipc.h"

#include <gtest/gtest.h>

namespace brindlex::framework {

struct Point {
  int64_t x = 0;
  int64_t y = 0;
  static constexpr std::string_view kArgName = "Point";
  static constexpr std::array kArgFields{"x", "y"};
};

// Reads members by name only. The array form needs no branch here, since Args maps [3,4] onto
// kArgFields as object text first.
Error DecodeJson(const json::Value& v, Point& out) {
  json::ObjectReader r(v, "point");
  r.Field("x", out.x).Field("y", out.y);
  return r.Finish();
}

namespace {

// No test in these cases asks for a Channel, so the call carries no window and document 0. The
// command is fixed to "cmd", which the expected errors repeat.
Args MustParse(std::string_view payload) {
  Result<Args> args = Args::Parse("cmd", payload, std::nullopt, 0);
  EXPECT_TRUE(args.has_value()) << (args ? "" : args.error().text());
  return std::move(*args);
}

// The error text of a failed decode, or "ok".
template <typename T>
std::string Outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().text();
}

TEST(Args, ScalarDecoders) {
  // The numbers sit on the edges of their types: u is 2^64-1, i is -2^63, small is the lowest
  // int16_t, and big is one above the highest, 32767.
  Args args = MustParse(
      R"({"u":18446744073709551615,"neg":-1,"frac":1.0,"exp":1e3,"i":-9223372036854775808,)"
      R"("big":32768,"small":-32768,"b":true,"s":"x","n":null,"str1":"1"})");
  EXPECT_EQ(*args.Get<uint64_t>("u"), 18446744073709551615u);
  EXPECT_EQ(Outcome(args.Get<uint64_t>("neg")), "invalid args `neg` for command `cmd`: invalid value: negative integer, expected u64");
  EXPECT_EQ(Outcome(args.Get<uint64_t>("frac")), "invalid args `frac` for command `cmd`: invalid type: floating point, expected u64");
  // 1e3 equals 1000 but is still refused: the way a number is written decides, not its value.
  EXPECT_EQ(Outcome(args.Get<int64_t>("exp")), "invalid args `exp` for command `cmd`: invalid type: floating point, expected i64");
  EXPECT_EQ(*args.Get<int64_t>("i"), INT64_MIN);
  EXPECT_EQ(Outcome(args.Get<int16_t>("big")), "invalid args `big` for command `cmd`: invalid value: integer out of range, expected i16");
  EXPECT_EQ(*args.Get<int16_t>("small"), -32768);
  EXPECT_EQ(*args.Get<bool>("b"), true);
  EXPECT_EQ(*args.Get<std::string>("s"), "x");
  // An absent key and a null give different errors, so a caller can tell a forgotten argument from
  // an empty one.
  EXPECT_EQ(Outcome(args.Get<std::string>("missing")), "invalid args `missing` for command `cmd`: missing required key");
  EXPECT_EQ(Outcome(args.Get<std::string>("n")), "invalid args `n` for command `cmd`: invalid type: null, expected a string");
  EXPECT_EQ(Outcome(args.Get<int64_t>("str1")), "invalid args `str1` for command `cmd`: invalid type: string, expected i64");
  EXPECT_EQ(Outcome(args.Get<bool>("u")), "invalid args `u` for command `cmd`: invalid type: number, expected a boolean");
}

TEST(Args, OptionalAndAnyJson) {
  Args args = MustParse(R"({"n":null,"v":{"a":[1, 2]},"s":"t"})");
  // The result itself succeeds and holds an empty optional; the arrow looks inside the result, not
  // at whether decoding worked.
  EXPECT_FALSE(args.Get<std::optional<std::string>>("n")->has_value());
  EXPECT_FALSE(args.Get<std::optional<std::string>>("absent")->has_value());
  EXPECT_EQ(**args.Get<std::optional<std::string>>("s"), "t");
  // Optional forgives only absence and null. A present value of the wrong type still fails instead
  // of becoming nullopt.
  EXPECT_FALSE(args.Get<std::optional<int16_t>>("s").has_value());
  // The space after the comma survives, which shows that the source text is kept and not written
  // out again.
  EXPECT_EQ(args.Get<RawJson>("v")->text, R"({"a":[1, 2]})");
  EXPECT_EQ(args.Get<RawJson>("n")->text, "null");
  EXPECT_FALSE(args.Get<RawJson>("absent").has_value());
}

TEST(Args, RecordAsObjectOrArray) {
  Args args = MustParse(R"({"o":{"y":2,"x":1},"a":[3,4],"short":[1],"s":"no"})");
  // The payload lists y before x, so this passes only if members are matched by name.
  Result<Point> o = args.Get<Point>("o");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->x, 1);
  EXPECT_EQ(o->y, 2);
  // Here position decides: 3 goes to the first name in kArgFields, x, and 4 to the second, y.
  Result<Point> a = args.Get<Point>("a");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->x, 3);
  EXPECT_EQ(a->y, 4);
}

TEST(Args, RecordRefusals) {
  Args args = MustParse(R"({"short":[1],"long":[1,2,3],"s":"no","twice":{"x":1,"y":2,"x":3},)"
                        R"("other_twice":{"x":1,"y":2,"z":0,"z":0}})");
  struct Case {
    const char* key;
    const char* error;  // after "invalid args `key` for command `cmd`: "
  };
  // Too few and too many elements have separate wordings. In "twice" the second x is refused, so
  // neither 1 nor 3 silently wins.
  const Case cases[] = {
      {"short", "invalid length 1, expected struct Point with 2 elements"},
      {"long", "invalid length 3, expected fewer elements in array"},
      {"s", "invalid type: string, expected struct Point"},
      {"twice", "duplicate field `x`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(args.Get<Point>(c.key)), "invalid args `" + std::string(c.key) + "` for command `cmd`: " + c.error)
        << c.key;
  }
  // A key the record does not name may repeat.
  EXPECT_EQ(Outcome(args.Get<Point>("other_twice")), "ok");
}

TEST(Args, AnyJsonValuesKeepRepeatedKeys) {
  Args args = MustParse(R"({"v":{"b":1,"b":2,"c":[{"d":0,"d":1}]}})");
  EXPECT_EQ(args.Get<RawJson>("v")->text, R"({"b":1,"b":2,"c":[{"d":0,"d":1}]})");
}

TEST(Args, ParseRefusals) {
  struct Case {
    const char* name;
    const char* payload;
    const char* error;
  };
  const Case cases[] = {
      {"duplicate top-level key", R"({"a":1,"a":2})", "invalid args for command `cmd`: duplicate key `a`"},

      {"not an object", "[1]", "invalid args for command `cmd`: invalid type: array, expected an object"},
  };
  // ASSERT stops the test if a payload parses after all, because the next line reads error(),
  // which only a failed result has.
  for (const Case& c : cases) {
    Result<Args> args = Args::Parse("cmd", c.payload, std::nullopt, 0);
    ASSERT_FALSE(args.has_value()) << c.name;
    EXPECT_EQ(args.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace brindlex::framework
