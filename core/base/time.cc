/*
 * Converts durations and wall-clock times to and from text. ParseDuration adds up number and unit
 * pairs as an unsigned magnitude and applies the sign last; FormatDuration takes the magnitude
 * apart again, filling a buffer from its end. A WallTime holds UTC seconds, nanoseconds and a zone
 * offset. The RFC 3339 functions map it to calendar fields through a day count, adding the offset
 * when formatting and subtracting it when parsing.
 */
#include "core/base/time.h"

#include <array>
#include <limits>

namespace brindlex {

namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// One more than the largest int64, so that the magnitude of the smallest one can be held while
// parsing.
constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;  // |min int64|

// Quotes text the way duration errors show it: printable ASCII kept (quote
// and backslash escaped), every other byte as \xNN.
std::string QuoteForError(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return NewError("time: invalid duration " + QuoteForError(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false when the value passes 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before the multiplication so that x * 10 cannot wrap. The largest x let through,
    // 922337203685477580, gives at most 9223372036854775809 with a 9 added, which fits in uint64
    // and is caught by the second test.
    if (x > kMagnitudeLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMagnitudeLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; digits past the precision of uint64 are
// skipped rather than refused.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // After an overflow the remaining digits are consumed but change neither x nor scale, so x /
    // scale stays a correct, slightly shortened fraction.
    if (overflow) continue;
    if (x > (kMagnitudeLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMagnitudeLimit) {
      overflow = true;
      continue;
    }
    x = y;
    // Grows with each digit kept, leading zeros included: "05" gives x = 5 and scale = 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitNanos(std::string_view unit) {
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", kNanosecond}, {"us", kMicrosecond},
      {"\xC2\xB5s", kMicrosecond},  // U+00B5 micro sign
      {"\xCE\xBCs", kMicrosecond},  // U+03BC Greek small letter mu
      {"ms", kMillisecond}, {"s", kSecond},  {"m", kMinute}, {"h", kHour},
  };
  for (const Unit& u : kUnits) {
    if (u.name == unit) return u.nanos;
  }
  // No unit is 0 ns long, so 0 can mean an unknown name.
  return 0;
}

// Writes the fraction v / 10^prec without trailing zeros (and without the
// point when it is zero) in front of buf[w]; returns v / 10^prec.
uint64_t FormatFraction(char* buf, size_t& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits come lowest first. Printing starts at the first nonzero one and then stays on, which
    // drops trailing zeros but keeps inner ones: v = 1050 with prec = 3 writes ".05" and returns
    // 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatInt(char* buf, size_t& w, uint64_t v) {
  // The loop below would write no digit at all for zero.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 has y = -1 here, which gives era -1 and
  // yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0 for
  // March, 31 for April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days. For 1970-01-01 era is 4 and doe is 135080, and 4 * 146097 + 135080
  // = 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil, with the same eras of 400 years and years that begin in March.
CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, doe = 146096, this
  // is (146096 - 100 + 4 - 1) / 365 = 399; a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp 0 to 9 are March to December; 10 and 11 are January and February, which belong to the next
  // calendar year, hence the year added below.
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Rounds towards minus infinity where / rounds towards zero, so times before 1970 fall on the
// right day: -1 / 86400 gives -1, not 0. b must not be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1 to 12, since it indexes the table.
int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

// width counts the digits without the sign, so -5 with width 4 becomes -0005. Longer numbers are
// not cut.
void AppendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (digits.size() < static_cast<size_t>(width)) out.append(width - digits.size(), '0');
  out += digits;
}

Error TimeError(const char* what) { return NewError(std::string("parsing time: ") + what); }

// Reads exactly text.size() digits; false when any is not a digit.
bool ReadDigits(std::string_view text, int& value) {
  value = 0;
  // There is no overflow check: callers pass fields of at most four digits.
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

// Takes an optional sign and then one or more pairs, in any order of units. For "1.5s", v is 1, f
// is 5 and scale is 10, so the pair adds 1000000000 + 5 * (1000000000 / 10) = 1500000000 ns.
Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone zero, with or without a sign, is the one number that needs no unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(InvalidDuration(orig));
    const size_t before_int = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return Fail(InvalidDuration(orig));
    const bool pre = before_int != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    // Digits may be missing on one side of the point but not on both: ".5s" and "5.s" pass, ".s"
    // does not.
    if (!pre && !post) return Fail(InvalidDuration(orig));

    // The unit reaches up to the next digit or point, so "1h30m" is split into 1 h and 30 m
    // without a separator.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Fail(NewError("time: missing unit in duration " + QuoteForError(orig)));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail(NewError("time: unknown unit " + QuoteForError(unit_text) + " in duration " +
                           QuoteForError(orig)));
    }
    // Compares by division because v * unit could wrap. For hours the quotient is 2562047, so
    // 2562048h is refused here.
    if (v > kMagnitudeLimit / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // A double keeps nanosecond accuracy here: the fraction of the largest
      // unit is below 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMagnitudeLimit) return Fail(InvalidDuration(orig));
    }
    d += v;
    if (d > kMagnitudeLimit) return Fail(InvalidDuration(orig));
  }
  // A magnitude of 2^63 is valid only with a minus sign, where 0 - d has the bits of the smallest
  // int64. Without one the next check refuses it.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMagnitudeLimit - 1) return Fail(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(d));
}

std::string FormatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  std::array<char, 32> buf;
  size_t w = buf.size();
  const int64_t count = d.count();
  const bool neg = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  // Negated as unsigned, because the smallest int64 has no positive counterpart.
  if (neg) u = 0 - u;

  // Below one second a single smaller unit is used: 1500 ns has prec 3, so FormatFraction writes
  // ".5" and leaves 1, giving 1.5 with the micro unit.
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign, written back to front
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFraction(buf.data(), w, u, prec);
    FormatInt(buf.data(), w, u);
  } else {
    buf[--w] = 's';
    u = FormatFraction(buf.data(), w, u, 9);
    FormatInt(buf.data(), w, u % 60);
    // Larger units are added only while something is left, but the smaller ones stay even when
    // zero: 90.5 s becomes 1m30.5s, and 3600 s becomes 1h0m0s.
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf.data(), w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf.data(), w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

WallTime NowUTC() { return FromSystemClock(std::chrono::system_clock::now()); }

WallTime FromSystemClock(std::chrono::system_clock::time_point t, int32_t offset_seconds) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  WallTime w;
  // Rounding down keeps nanos between 0 and 999999999 before 1970 as well: -1 ns becomes second -1
  // with nanos 999999999.
  w.unix_seconds = FloorDiv(ns, 1'000'000'000);
  w.nanos = static_cast<int32_t>(ns - w.unix_seconds * 1'000'000'000);
  w.offset_seconds = offset_seconds;
  return w;
}

std::chrono::system_clock::time_point ToSystemClock(const WallTime& t) {
  using std::chrono::system_clock;
  using Ticks = system_clock::duration;
  constexpr int64_t kTicksPerSecond = Ticks::period::den / Ticks::period::num;
  constexpr int64_t kMaxSeconds = std::numeric_limits<Ticks::rep>::max() / kTicksPerSecond;
  // Times the clock cannot hold become its largest or smallest value. The bound itself is
  // included, because the part below a second could still pass the limit.
  if (t.unix_seconds >= kMaxSeconds) return system_clock::time_point::max();
  if (t.unix_seconds <= -kMaxSeconds) return system_clock::time_point::min();
  const auto sub = std::chrono::duration_cast<Ticks>(std::chrono::nanoseconds(t.nanos));
  return system_clock::time_point(Ticks(t.unix_seconds * kTicksPerSecond) + sub);
}

std::string FormatRFC3339Nano(const WallTime& t) {
  // Shifts the instant to the zone's local time, so the UTC date functions give local fields.
  // Because days is rounded down, secs is always 0 to 86399.
  const int64_t local = t.unix_seconds + t.offset_seconds;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const CivilDate date = CivilFromDays(days);

  std::string out;
  out.reserve(35);
  AppendPadded(out, date.year, 4);
  out.push_back('-');
  AppendPadded(out, date.month, 2);
  out.push_back('-');
  AppendPadded(out, date.day, 2);
  out.push_back('T');
  AppendPadded(out, secs / 3600, 2);
  out.push_back(':');
  AppendPadded(out, secs / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(out, secs % 60, 2);
  if (t.nanos != 0) {
    std::string frac = std::to_string(t.nanos);
    // Restores the leading zeros lost by to_string before the trailing ones are cut: 5000000
    // becomes 005000000 and then 005.
    frac.insert(0, 9 - frac.size(), '0');
    frac.erase(frac.find_last_not_of('0') + 1);
    out.push_back('.');
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    int32_t minutes = t.offset_seconds / 60;
    // The sign is written first and removed, so that hours and minutes are split from a positive
    // number: -19800 s is -330 minutes and becomes -05:30.
    out.push_back(minutes < 0 ? '-' : '+');
    if (minutes < 0) minutes = -minutes;
    AppendPadded(out, minutes / 60, 2);
    out.push_back(':');
    AppendPadded(out, minutes % 60, 2);
  }
  return out;
}

Result<WallTime> ParseRFC3339(std::string_view text) {
  // "2006-01-02T15:04:05" is the fixed-width head.
  if (text.size() < 19) return Fail(TimeError("text too short for an RFC 3339 date-time"));
  // These positions exist because shorter text was refused above.
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return Fail(TimeError("expected the form YYYY-MM-DDThh:mm:ss"));
  }
  int year, month, day, hour, minute, second;
  if (!ReadDigits(text.substr(0, 4), year) || !ReadDigits(text.substr(5, 2), month) ||
      !ReadDigits(text.substr(8, 2), day) || !ReadDigits(text.substr(11, 2), hour) ||
      !ReadDigits(text.substr(14, 2), minute) || !ReadDigits(text.substr(17, 2), second)) {
    return Fail(TimeError("expected digits in date or time fields"));
  }
  if (month < 1 || month > 12) return Fail(TimeError("month out of range"));
  // Must follow the month check, as DaysInMonth indexes its table by month.
  if (day < 1 || day > DaysInMonth(year, month)) return Fail(TimeError("day out of range"));
  if (hour > 23) return Fail(TimeError("hour out of range"));
  if (minute > 59) return Fail(TimeError("minute out of range"));
  // A leap second written as 60 is refused as well.
  if (second > 59) return Fail(TimeError("second out of range"));

  std::string_view rest = text.substr(19);
  int32_t nanos = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t n = 1;
    while (n < rest.size() && IsDigit(rest[n])) ++n;
    const size_t digits = n - 1;
    if (digits < 1 || digits > 9) return Fail(TimeError("fractional second must have 1 to 9 digits"));
    for (size_t i = 1; i < n; ++i) nanos = nanos * 10 + (rest[i] - '0');
    // Scales the fraction to nanoseconds: ".25" reads as 25 and is multiplied by ten seven times,
    // giving 250000000. Nine digits at most keep it within int32.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
    rest.remove_prefix(n);
  }

  int32_t offset = 0;
  if (rest.empty()) return Fail(TimeError("missing time zone offset"));
  if (rest == "Z") {
    offset = 0;
  } else {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') {
      return Fail(TimeError("expected time zone offset Z, +hh:mm or -hh:mm"));
    }
    int oh, om;
    if (!ReadDigits(rest.substr(1, 2), oh) || !ReadDigits(rest.substr(4, 2), om)) {
      return Fail(TimeError("expected digits in time zone offset"));
    }
    if (oh > 23 || om > 59) return Fail(TimeError("time zone offset out of range"));
    offset = (oh * 60 + om) * 60;
    if (rest[0] == '-') offset = -offset;
  }

  WallTime t;
  // The fields are local time, so the offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00
  // UTC. It is also stored, so formatting the value shows the same local time again.
  t.unix_seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

}  // namespace brindlex
