// Durations and wall-clock times in the textual forms the system writes and
// reads: Go-style duration texts ("1h30m", "1.5s") and RFC 3339 date-times
// with up to nine fractional digits and the zone offset kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace brindlex {

using Duration = std::chrono::nanoseconds;

// Parses a signed sequence of decimal numbers, each with an optional fraction
// and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"): "300ms", "-1.5h",
// "2h45m". A lone "0" needs no unit. Fails on syntax errors and on results
// outside the range of Duration, with texts such as
// `time: invalid duration "x"` (the text is quoted in those messages).
Result<Duration> ParseDuration(std::string_view text);

// The shortest form that ParseDuration reads back: "0s", "1.5µs", "1.2ms",
// "1m0s", "-1h0m0s"; below one second the largest unit that keeps the value
// at least 1 is used, from one second on hours, minutes and seconds.
std::string FormatDuration(Duration d);

// Unix seconds of 0001-01-01T00:00:00Z, the zero time.
inline constexpr int64_t kZeroTimeUnixSeconds = -62135596800;

// A point in time and the zone offset it was written in. A default-made
// WallTime is the zero time 0001-01-01T00:00:00Z, which stands for "no time";
// IsZero() compares the instant only, so the zero instant written in another
// offset is zero too.
struct WallTime {
  int64_t unix_seconds = kZeroTimeUnixSeconds;
  int32_t nanos = 0;           // 0 to 999999999
  int32_t offset_seconds = 0;  // east of UTC; only the form of the text depends on it
  bool IsZero() const { return unix_seconds == kZeroTimeUnixSeconds && nanos == 0; }
};

// The current time in UTC.
WallTime NowUTC();

WallTime FromSystemClock(std::chrono::system_clock::time_point t, int32_t offset_seconds = 0);

// The same instant on the system clock; instants outside the clock's range
// (about 1678 to 2262, so the zero time too) saturate to its ends.
std::chrono::system_clock::time_point ToSystemClock(const WallTime& t);

// "2006-01-02T15:04:05.999999999Z07:00": the fraction without trailing zeros
// (none when zero), "Z" for offset 0, else "+hh:mm" / "-hh:mm".
std::string FormatRFC3339Nano(const WallTime& t);

// Reads "YYYY-MM-DDThh:mm:ss[.f{1,9}](Z|±hh:mm)" with upper-case "T" and "Z",
// checking every field's range (days per month, leap years included) and
// keeping the offset, so FormatRFC3339Nano gives back the same text when the
// fraction has no trailing zeros. Error texts never repeat the input.
Result<WallTime> ParseRFC3339(std::string_view text);

}  // namespace brindlex
