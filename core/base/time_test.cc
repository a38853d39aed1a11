/*
 * Checks the duration and date-time conversions with tables: a loop feeds the rows to a parser or
 * formatter and compares the outcome with an exact count, field or text. Durations are compared
 * through count(), so a failure shows plain nanoseconds. Formatted durations are also parsed back,
 * and canonical date-times are parsed and formatted again, so the two directions hold each other
 * in step. The last two tests fix the meaning of the zero time and the exchange with the system
 * clock.
 */
#include "core/base/time.h"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The ends differ by one in magnitude: kMax is 9223372036854775807 ns, while kMin is
// -9223372036854775808 ns and has no positive counterpart. The tables use both to reach the exact
// limits.
constexpr Duration kMax = Duration::max();
constexpr Duration kMin = Duration::min();

TEST(DurationTest, ParseAcceptsUnitsSignsFractionsAndSequences) {
  struct Case {
    const char* text;
    Duration want;
  };
  // Some rows fix the arithmetic. "0.3333333333333333333h" must give exactly 20 minutes, though
  // cutting off the exact product would leave 1199999999999 ns, one short. "9007199254740993ns" is
  // 2^53 + 1, which a double cannot hold, so whole numbers need integer arithmetic.
  // "9223372036s854ms775us807ns" reaches kMax only as a sum, and "10.5s4m" shows that units may
  // come in any order.
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xC2\xB5s", microseconds(12)},  // micro sign
      {"12\xCE\xBCs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"1.5h", minutes(90)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"1h15m30.918273645s", hours(1) + minutes(15) + seconds(30) + nanoseconds(918273645)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"24h", hours(24)},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    // ASSERT leaves the test at the first bad row, so the next line never reads a value that is
    // not there. The error text is evaluated only when the assertion fails.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(DurationTest, ParseErrorsQuoteTheTextLikeTheReferenceParser) {
  struct Case {
    const char* text;
    const char* want;
  };
  // An unknown unit is named on its own and then the whole text follows, as in "1h1x", where only
  // "x" is at fault. Bytes that are not valid UTF-8 appear as \x escapes and quotes get a
  // backslash. The literal "\xff" "ff" is split because a hex escape would otherwise swallow the
  // two letters. The magnitude 9223372036854775808 is refused here without a sign but accepted
  // with a minus, and "2562047h47m17s" lies less than a second past the maximum.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h1x", R"(time: unknown unit "x" in duration "1h1x")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"2562047h47m17s", R"(time: invalid duration "2562047h47m17s")"},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().text(), c.want) << c.text;
  }
}

TEST(DurationTest, FormatMatchesTheReferenceForm) {
  struct Case {
    Duration d;
    const char* want;
  };
  // From one minute on the seconds are written even when zero, and from one hour on the minutes
  // too, hence "1m0s" and "1h0m0s". Hours are not folded into days. The kMin row catches a
  // formatter that negates the value as a signed number, since that negation overflows.
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {microseconds(1200), "1.2ms"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(1500), "1.5s"},
      {minutes(1), "1m0s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1), "1h0m0s"},
      {hours(24) + seconds(1), "24h0m1s"},
      {-hours(1), "-1h0m0s"},
      {-nanoseconds(1), "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
    // Parsing the expected text, not the produced one, keeps this check meaningful even if the
    // comparison above has failed.
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->count(), c.d.count()) << c.want;
  }
}

TEST(RFC3339Test, RoundTripsKeepOffsetAndFraction) {
  // These texts are already in the form the formatter writes: no trailing zeros in the fraction
  // and "Z" for offset zero. Texts that change on the way belong in the next test.
  const char* cases[] = {
      "2006-01-02T15:04:05Z",
      "2006-01-02T15:04:05.999999999-07:00",
      "2006-01-02T15:04:05.1+05:30",
      "2006-01-02T15:04:05.12Z",
      "2006-01-02T15:04:05.000000001Z",
      "2024-02-29T23:59:59.5+14:00",
      "2000-02-29T00:00:00-12:45",
      "1970-01-01T00:00:00Z",
      "1969-12-31T23:59:59.999999999Z",
      "0001-01-01T00:00:00Z",
      "9999-12-31T23:59:59.123456789+23:59",
  };
  for (const char* text : cases) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().text();
    EXPECT_EQ(FormatRFC3339Nano(*t), text);
  }
}

TEST(RFC3339Test, ParsedInstantsAndNormalisedForms) {
  struct Case {
    const char* name;
    const char* text;
    int64_t unix_seconds;
    int32_t nanos;
    int32_t offset_seconds;
    const char* formatted;
  };
  // The instant is the written local time minus the offset: 16:00 at -08:00 is 24:00 UTC, which is
  // second 0. Fractions count forward from the second below, so a quarter past 23:59:59 on the
  // last day of 1969 is -1 s plus 250000000 ns, not a negative fraction. 951868800 is 11017 days
  // of 86400 s, with 29 February 2000 counted.
  const Case cases[] = {
      {"epoch in another offset", "1970-01-01T01:00:00+01:00", 0, 0, 3600, "1970-01-01T01:00:00+01:00"},
      {"negative offset", "1969-12-31T16:00:00-08:00", 0, 0, -28800, "1969-12-31T16:00:00-08:00"},
      {"trailing zeros dropped", "2000-03-01T00:00:00.100Z", 951868800, 100000000, 0, "2000-03-01T00:00:00.1Z"},
      {"all-zero fraction dropped", "2000-03-01T00:00:00.000000000Z", 951868800, 0, 0, "2000-03-01T00:00:00Z"},
      {"zero offset written numerically", "2000-03-01T00:00:00+00:00", 951868800, 0, 0, "2000-03-01T00:00:00Z"},
      {"before 1970 with fraction", "1969-12-31T23:59:59.25Z", -1, 250000000, 0, "1969-12-31T23:59:59.25Z"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().text();
    EXPECT_EQ(t->unix_seconds, c.unix_seconds) << c.name;
    EXPECT_EQ(t->nanos, c.nanos) << c.name;
    EXPECT_EQ(t->offset_seconds, c.offset_seconds) << c.name;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.formatted) << c.name;
  }
}

TEST(RFC3339Test, RefusesBadFieldsWithoutEchoingTheText) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The rows mostly break one rule at a time, so a failure points at the check concerned. 1900 is
  // refused while 2000 is accepted above, because a century is a leap year only when 400 divides
  // it.
  const Case cases[] = {
      {"not a leap year", "2023-02-29T00:00:00Z"},
      {"century is not a leap year", "1900-02-29T00:00:00Z"},
      {"month 13", "2024-13-01T00:00:00Z"},
      {"month 0", "2024-00-01T00:00:00Z"},
      {"day 31 of a 30-day month", "2024-04-31T00:00:00Z"},
      {"day 0", "2024-04-00T00:00:00Z"},
      {"hour 24", "2024-01-01T24:00:00Z"},
      {"minute 60", "2024-01-01T23:60:00Z"},
      {"second 60", "2024-01-01T23:59:60Z"},
      {"lower-case t", "2024-01-01t00:00:00Z"},
      {"lower-case z", "2024-01-01T00:00:00z"},
      {"space separator", "2024-01-01 00:00:00Z"},
      {"missing offset", "2024-01-01T00:00:00"},
      {"missing offset after fraction", "2024-01-01T00:00:00.5"},
      {"ten fraction digits", "2024-01-01T00:00:00.1234567891Z"},
      {"point without digits", "2024-01-01T00:00:00.Z"},
      {"comma fraction", "2024-01-01T00:00:00,5Z"},
      {"offset hour 24", "2024-01-01T00:00:00+24:00"},
      {"offset minute 60", "2024-01-01T00:00:00+05:60"},
      {"offset without colon", "2024-01-01T00:00:00+0530"},
      {"offset hour only", "2024-01-01T00:00:00+05"},
      {"text after Z", "2024-01-01T00:00:00Zx"},
      {"sign in year", "+024-01-01T00:00:00Z"},
      {"short year", "24-01-01T00:00:00Z"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.name;
    const std::string text = t.error().text();
    EXPECT_TRUE(text.starts_with("parsing time: ")) << c.name << ": " << text;
    // 2024 is the year in many of the rows, so finding it in the message would show that the input
    // had been repeated.
    EXPECT_EQ(text.find("2024"), std::string::npos) << c.name << ": " << text;
  }
}

TEST(WallTimeTest, ZeroTimeIsTheDefaultAndComparesTheInstant) {
  WallTime zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  // One o'clock at +01:00 is midnight UTC, so the instant equals the default one although
  // offset_seconds is 3600.
  auto shifted = ParseRFC3339("0001-01-01T01:00:00+01:00");
  ASSERT_TRUE(shifted.has_value());
  EXPECT_TRUE(shifted->IsZero());
  auto epoch = ParseRFC3339("1970-01-01T00:00:00Z");
  ASSERT_TRUE(epoch.has_value());
  EXPECT_FALSE(epoch->IsZero());
}

TEST(WallTimeTest, SystemClockConversionsFloorAndSaturate) {
  using std::chrono::system_clock;
  // One nanosecond before the epoch tells flooring from truncation: dividing toward zero would
  // give second 0 and a negative remainder, while flooring gives -1 and 999999999. The
  // initialisation compiles only where the system clock counts in nanoseconds or finer.
  const system_clock::time_point before_epoch = system_clock::time_point() - nanoseconds(1);
  const WallTime t = FromSystemClock(before_epoch, -3600);
  EXPECT_EQ(t.unix_seconds, -1);
  EXPECT_EQ(t.nanos, 999999999);
  // Second -1 is 23:59:59 UTC, and the offset of -3600 moves only the written hour, to 22:59:59.
  EXPECT_EQ(FormatRFC3339Nano(t), "1969-12-31T22:59:59.999999999-01:00");
  EXPECT_EQ(ToSystemClock(t), before_epoch);
  // The year 1 lies far below what a 64-bit nanosecond clock can hold, so the conversion stops at
  // the clock's lower end.
  EXPECT_EQ(ToSystemClock(WallTime{}), system_clock::time_point::min());

  const WallTime now = NowUTC();
  EXPECT_EQ(now.offset_seconds, 0);
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1000000000);
  EXPECT_EQ(FromSystemClock(ToSystemClock(now)).unix_seconds, now.unix_seconds);
}

}  // namespace
}  // namespace brindlex
